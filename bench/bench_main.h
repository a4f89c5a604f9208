#pragma once

namespace velmora {

// True when the benchmarks run once each (--farrow_run_once), to show that
// every one still sets up and runs. A benchmark whose set-up alone takes
// long (thousands of files) may make its data smaller then, built through the
// same code.
bool bench_runs_once();

}  // namespace velmora
