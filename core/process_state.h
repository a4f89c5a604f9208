#pragma once

namespace tandril {

// Puts every process-wide object of the execution core back to its start
// state: the dispatcher's hooks and the dispatch state shared with recompiled
// code, the published guest thread, the import-stub map, the overlay corpora
// and regions, the interpreter's options, statistics and code-watch hook, the
// first-use warnings, the memory diagnostics and the game-data probes. The HLE
// boot runs it first; the test programs run it before every test case.
void reset_core_state();

}  // namespace tandril
