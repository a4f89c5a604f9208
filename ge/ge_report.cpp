#include "ge/ge_report.h"

namespace velmora {

// The display-list walker does not record ignored commands yet, so the report
// is always empty.
void print_ignored_ge_commands() {}

}  // namespace velmora
