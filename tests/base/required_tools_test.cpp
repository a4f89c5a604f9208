// The tests' one way of skipping for a missing tool or guest program: under
// the test command (FARROW_TESTS_NEED_TOOLS) it fails the case with the
// Debian package to install.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "required_tools.h"
#include "test_environment.h"

namespace velmora::testing_support {
namespace {

namespace fs = std::filesystem;

// A fatal failure returns from the function it happens in, so each probe is a void function of its
// own that EXPECT_FATAL_FAILURE can call and then inspect.
void required_tools_probe_tool() { FARROW_REQUIRE_TOOL("farrow-probe-missing-tool", "farrow-probe-package"); }

void required_tools_probe_guest_program() {
  FARROW_REQUIRE_GUEST_PROGRAM(fs::path("/nonexistent-farrow-probe/probe.elf"));
}

TEST(RequiredTools, UnderTheTestCommandAMissingToolFailsNamingItsPackage) {
  // Set before the probes run, as the fatal failure is expected only under the test command; the
  // ASSERT ends the case early if the setting is not seen.
  set_environment("FARROW_TESTS_NEED_TOOLS", "1");
  ASSERT_TRUE(tools_required());
  EXPECT_FATAL_FAILURE(required_tools_probe_tool(),
                       "farrow-probe-missing-tool is missing: install Debian's package farrow-probe-package");
  EXPECT_FATAL_FAILURE(required_tools_probe_guest_program(),
                       "probe.elf of the guest test kit (/nonexistent-farrow-probe/probe.elf) is missing: install "
                       "Debian's packages gcc-mipsel-linux-gnu and binutils-mipsel-linux-gnu");
  // "0", an empty value and a null one all count as not required. Each change shows in the next
  // call, so the answer is not kept from an earlier one.
  set_environment("FARROW_TESTS_NEED_TOOLS", "0");
  EXPECT_FALSE(tools_required());
  set_environment("FARROW_TESTS_NEED_TOOLS", "");
  EXPECT_FALSE(tools_required());
  set_environment("FARROW_TESTS_NEED_TOOLS", nullptr);
  EXPECT_FALSE(tools_required());
}

TEST(RequiredTools, ToolsAreFoundOnThePathAsTheShellFindsThem) {
  // The process ID keeps test processes running at the same time out of each other's folder.
  const fs::path folder = fs::temp_directory_path() / ("farrow-required-tools-" + std::to_string(::getpid()));
  fs::create_directories(folder / "a-folder");
  std::ofstream(folder / "runnable") << "#!/bin/sh\n";
  std::ofstream(folder / "plain") << "text\n";
  ::chmod((folder / "runnable").c_str(), 0755);
  ::chmod((folder / "plain").c_str(), 0644);
  // Replaces the whole PATH. The missing first folder proves that the search goes on past a folder
  // that does not exist, and leaving out the system's folders is what makes "sh" unfindable below.
  set_environment("PATH", ("/nonexistent-farrow-probe:" + folder.string()).c_str());
  EXPECT_TRUE(have_tool("runnable")) << "in the second folder of PATH";
  EXPECT_FALSE(have_tool("plain")) << "not executable";
  // Folders normally carry execute permission too, so a check of that permission alone would
  // accept this one.
  EXPECT_FALSE(have_tool("a-folder")) << "a folder";
  EXPECT_FALSE(have_tool("sh")) << "not in PATH's folders";
  set_environment("PATH", nullptr);
  EXPECT_FALSE(have_tool("runnable"));
  restore_environment();
  fs::remove_all(folder);
}

TEST(RequiredTools, TheTextNamesEveryPackage) {
  // Package names are separated by blanks: one gives "package", two are joined by "and", and three
  // take a comma first, with none before "and".
  EXPECT_EQ(missing_tool_text("qemu-mipsel", "qemu-user"),
            "qemu-mipsel is missing: install Debian's package qemu-user");
  EXPECT_EQ(missing_tool_text("x", "a b"), "x is missing: install Debian's packages a and b");
  EXPECT_EQ(missing_tool_text("x", "a b c"), "x is missing: install Debian's packages a, b and c");
}

}  // namespace
}  // namespace velmora::testing_support
