#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::testing_support {

// A fresh folder under the build tree, removed again at the end of the test.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

// The first sectors of an ISO 9660 volume as far as its descriptor, whose
// root directory is empty: what tells a disc image from any other file
// before setup looks inside, and a disc image the boot opens.
std::string volume_start();

// Runs a program (by default this test program) as a child with the given
// changes to the environment: "NAME=value" entries are set, bare "NAME"
// entries removed. Standard output and standard error go to the given files
// (the same path for both shares one descriptor). Returns the wait status.
struct ChildRun {
  std::filesystem::path program;
  std::vector<std::string> environment;
  std::filesystem::path out;
  std::filesystem::path err;
};
int run_child(const ChildRun& run);

// How start_child starts its child, besides the defaults (this process's
// signal dispositions, its process group).
struct ChildStart {
  // SIGINT set to "ignored", as a shell starts a background job.
  bool interrupt_ignored = false;
  // A process group of its own (its id is the child's pid), as a terminal's
  // job has: a signal sent to the group reaches every process the child made.
  bool own_process_group = false;
  // The folder the child starts in (empty: this process's).
  std::filesystem::path working_folder;
};

// Starts program with the words after its name and the whole environment
// given ("NAME=value" entries), standard output and standard error into the
// files (created or emptied); the child's pid, or -1 when it cannot start.
int start_child(const std::filesystem::path& program, const std::vector<std::string>& words,
                std::vector<std::string> environment, const std::filesystem::path& out,
                const std::filesystem::path& err, const ChildStart& how = {});

// What the log helper child writes, by stream and in the order written.
struct HelperOutput {
  std::string out;
  std::string err;
  std::string both;
};
HelperOutput log_helper_output(const std::string& tag);

// The variable that turns this test program into a helper child.
inline constexpr const char* kChildModeVariable = "APP_TEST_CHILD";

}  // namespace velmora::testing_support
