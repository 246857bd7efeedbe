// The value conversions of the STATISTICS formulas.
#pragma once

#include "families.hpp"

namespace tablecraft2::stats {

// The host's float(v); raises its error.
double strict(PyObject* v);
// False 0, True 1 (by identity), else float(v); a failed conversion, whatever
// its error, gives 0. `failed` tells the caller which one it was.
double counting(PyObject* v, bool& failed);
// The host's statistics module function `name`, looked up at this call.
py::object statistics(const char* name);
// A list of `n` floats.
py::list float_list(const std::vector<double>& values);

}  // namespace tablecraft2::stats
