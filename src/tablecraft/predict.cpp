// Prediction step: placeholder until the HTTP exchange is in.
#include "tablecraft.hpp"

namespace tablecraft {

void add_predict_step(tc::ClassBuilder&) {}

}  // namespace tablecraft
