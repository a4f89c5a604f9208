// The benchmarks' main function: installs the built-in game profile, as the
// program does at start-up, then runs the benchmarks.

#include <benchmark/benchmark.h>

#include "app/builtin_profile.h"
#include "core/game_profile.h"

int main(int argc, char** argv) {
  velmora::install_game_profile(velmora::builtin_game_profile());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
