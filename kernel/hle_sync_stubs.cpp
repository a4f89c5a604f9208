// Placeholders for the mailbox, message-pipe and pool families: they bind
// nothing yet, so the game's calls to them reach logging stubs.

#include "kernel/hle_kernel_families.h"

namespace tandril {


}  // namespace tandril
