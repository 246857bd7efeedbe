// Excel export of the worksheet's frame (placeholder while the writer is built).
#include "sheetdesk.hpp"

namespace sheetdesk {
void add_excel(tc::ClassBuilder&) {}
}  // namespace sheetdesk
