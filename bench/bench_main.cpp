// The benchmarks' main function: installs the built-in game profile, as the
// program does at start-up, then runs the benchmarks. A benchmark that ends
// with an error (it could not set up what it measures, or what it measured
// went wrong) fails the run: the errors are listed again at the end, and the
// exit code is 1.
//
// --farrow_run_once runs each benchmark the filter picks once, to show that
// it sets up and runs (the test command runs every one so): one iteration,
// through the library's --benchmark_min_time=0 (Google Benchmark 1.7 takes
// only seconds there, not an iteration count such as "1x"), except that a
// benchmark which fixes its own count with Iterations(n) keeps it. A filter
// that picks no benchmark is an error then. Benchmarks read the mode through
// velmora::bench_runs_once() (bench_main.h).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/builtin_profile.h"
#include "bench/bench_main.h"
#include "core/game_profile.h"

namespace {

bool running_once = false;

// "<benchmark>: <error>" of every run that ended with an error.
std::vector<std::string> bench_failures;

// A display reporter that also notes the runs that ended with an error.
template <typename Reporter>
class NotingReporter : public Reporter {
 public:
  using Reporter::Reporter;
  void ReportRuns(const std::vector<benchmark::BenchmarkReporter::Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) bench_failures.push_back(run.benchmark_name() + ": " + run.error_message);
    }
    Reporter::ReportRuns(runs);
  }
};

// The value of --<name>=... on the command line, else of the environment
// variable the library reads for it, else fallback.
std::string bench_flag(int argc, char** argv, std::string_view name, const char* variable, const char* fallback) {
  const std::string prefix = "--" + std::string(name) + "=";
  std::string value;
  bool found = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument.starts_with(prefix)) {
      value = argument.substr(prefix.size());
      found = true;
    }
  }
  if (found) return value;
  const char* from_environment = std::getenv(variable);
  return from_environment != nullptr ? from_environment : fallback;
}

// A flag value the library takes for yes.
bool bench_truthy(const std::string& value) {
  return !(value == "0" || value == "f" || value == "F" || value == "n" || value == "N" || value == "false" ||
           value == "no" || value == "off");
}

// The display reporter the command line asks for (--benchmark_format,
// --benchmark_color, --benchmark_counters_tabular), noting errors.
std::unique_ptr<benchmark::BenchmarkReporter> noting_display_reporter(int argc, char** argv) {
  const std::string format = bench_flag(argc, argv, "benchmark_format", "BENCHMARK_FORMAT", "console");
  if (format == "json") return std::make_unique<NotingReporter<benchmark::JSONReporter>>();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // the library still offers it
  if (format == "csv") return std::make_unique<NotingReporter<benchmark::CSVReporter>>();
#pragma GCC diagnostic pop
  const std::string color = bench_flag(argc, argv, "benchmark_color", "BENCHMARK_COLOR", "auto");
  const char* term = std::getenv("TERM");
  const bool colored = color == "auto" ? ::isatty(STDOUT_FILENO) != 0 && term != nullptr &&
                                             std::string_view(term) != "dumb"
                                       : bench_truthy(color);
  const bool tabular =
      bench_truthy(bench_flag(argc, argv, "benchmark_counters_tabular", "BENCHMARK_COUNTERS_TABULAR", "false"));
  int options = benchmark::ConsoleReporter::OO_None;
  if (colored) options |= benchmark::ConsoleReporter::OO_Color;
  if (tabular) options |= benchmark::ConsoleReporter::OO_Tabular;
  return std::make_unique<NotingReporter<benchmark::ConsoleReporter>>(
      static_cast<benchmark::ConsoleReporter::OutputOptions>(options));
}

}  // namespace

bool velmora::bench_runs_once() { return running_once; }

int main(int argc, char** argv) {
  velmora::install_game_profile(velmora::builtin_game_profile());
  // --farrow_run_once becomes the library's smallest time, placed first so
  // that a --benchmark_min_time given on the command line still wins.
  std::vector<char*> arguments(argv, argv + argc);
  char zero_time[] = "--benchmark_min_time=0";
  const auto once = std::find_if(arguments.begin(), arguments.end(),
                                 [](const char* argument) { return std::string_view(argument) == "--farrow_run_once"; });
  const bool run_once = once != arguments.end();
  running_once = run_once;
  if (run_once) {
    arguments.erase(once);
    arguments.insert(arguments.begin() + 1, zero_time);
  }
  arguments.push_back(nullptr);
  argc = static_cast<int>(arguments.size()) - 1;
  argv = arguments.data();
  // Read before Initialize takes the library's flags out of argv.
  const std::unique_ptr<benchmark::BenchmarkReporter> display = noting_display_reporter(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::size_t matched = benchmark::RunSpecifiedBenchmarks(display.get());
  benchmark::Shutdown();
  if (run_once && matched == 0) {
    std::fprintf(stderr, "FAILED: --benchmark_filter=%s picks no benchmark\n", benchmark::GetBenchmarkFilter().c_str());
    return 1;
  }
  if (bench_failures.empty()) return 0;
  std::fflush(stdout);
  std::fprintf(stderr, "\nFAILED: %zu benchmark%s ended with an error:\n", bench_failures.size(),
               bench_failures.size() == 1 ? "" : "s");
  for (const std::string& failure : bench_failures) std::fprintf(stderr, "  %s\n", failure.c_str());
  return 1;
}
