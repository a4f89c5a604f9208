#pragma once

// Tests that need an outside tool (qemu-mipsel, the mipsel compiler and
// binutils, genisoimage, xdelta3, Xvfb, ...) or a program of the guest test
// kit skip themselves when it is missing, so that a machine without it still
// runs everything else. Under the project's test command (scripts/test.sh,
// which has the set-up script install every such tool and then exports
// FARROW_TESTS_NEED_TOOLS=1) a missing one fails the case instead, naming
// the Debian package that provides it: there a skip would hide the one test
// that catches some faults.
//
// Every such skip goes through FARROW_SKIP_FOR_MISSING (or the macros below
// that call it); skips for other reasons (a child-process case, a switch
// already read by this process) stay plain GTEST_SKIPs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::testing_support {

// True under the test command: FARROW_TESTS_NEED_TOOLS is set to something
// other than nothing or "0".
inline bool tools_required() {
  const char* value = std::getenv("FARROW_TESTS_NEED_TOOLS");
  return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

// True when name is an executable file in one of PATH's folders (what the
// shell's "command -v" finds for a program).
inline bool have_tool(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest = path;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    const std::string candidate = (folder.empty() ? std::string(".") : std::string(folder)) + "/" + std::string(name);
    std::error_code ec;
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate, ec)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// "<what> is missing: install Debian's package <package>"; packages holds one
// package name or several separated by blanks.
inline std::string missing_tool_text(std::string_view what, std::string_view packages) {
  std::vector<std::string_view> names;
  while (!packages.empty()) {
    const std::size_t blank = packages.find(' ');
    if (blank != 0) names.push_back(packages.substr(0, blank));
    if (blank == std::string_view::npos) break;
    packages.remove_prefix(blank + 1);
  }
  std::string text = std::string(what) + " is missing: install Debian's package";
  if (names.size() > 1) text += 's';
  for (std::size_t i = 0; i < names.size(); ++i) {
    text += i == 0 ? " " : i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

// The packages the guest test kit is built with (tests/guest: it is left out
// of the build without them).
inline constexpr std::string_view kGuestKitPackages = "gcc-mipsel-linux-gnu binutils-mipsel-linux-gnu";

// The text for a program of the guest test kit that is not there.
inline std::string missing_guest_program_text(const std::filesystem::path& program) {
  return missing_tool_text(program.filename().string() + " of the guest test kit (" + program.string() + ")",
                           kGuestKitPackages);
}

// The text for a program this project builds (FarrowNative, a host twin of a
// guest program) that is not there: the test command builds every target.
inline std::string unbuilt_program_text(const std::filesystem::path& program) {
  return program.string() + " is not built: build every target (scripts/test.sh does)";
}

}  // namespace velmora::testing_support

// In a test body or SetUp: skips the test because something it needs is
// missing, with text saying what; under the test command fails it instead.
#define FARROW_SKIP_FOR_MISSING(text)                                                \
  do {                                                                               \
    const std::string farrow_missing_text = (text);                                  \
    if (::velmora::testing_support::tools_required()) FAIL() << farrow_missing_text; \
    GTEST_SKIP() << farrow_missing_text;                                             \
  } while (0)

// Goes on only when the program name is on PATH; else skips (fails under the
// test command) naming the Debian package(s) that provide it.
#define FARROW_REQUIRE_TOOL(name, packages)                                                   \
  do {                                                                                        \
    if (!::velmora::testing_support::have_tool(name))                                         \
      FARROW_SKIP_FOR_MISSING(::velmora::testing_support::missing_tool_text(name, packages)); \
  } while (0)

// Goes on only when the guest test kit built the program (a path).
#define FARROW_REQUIRE_GUEST_PROGRAM(program)                                                                \
  do {                                                                                                       \
    const std::filesystem::path farrow_guest_program = (program);                                            \
    if (!std::filesystem::exists(farrow_guest_program))                                                      \
      FARROW_SKIP_FOR_MISSING(::velmora::testing_support::missing_guest_program_text(farrow_guest_program)); \
  } while (0)

// Goes on only when the build made the program (a path).
#define FARROW_REQUIRE_BUILT_PROGRAM(program)                                                          \
  do {                                                                                                 \
    const std::filesystem::path farrow_built_program = (program);                                      \
    if (!std::filesystem::exists(farrow_built_program))                                                \
      FARROW_SKIP_FOR_MISSING(::velmora::testing_support::unbuilt_program_text(farrow_built_program)); \
  } while (0)
