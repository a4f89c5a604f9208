#pragma once

// Small helpers of the save-data tests: a scratch folder in the build tree,
// whole-file bytes, the python3 cross-check tool, the game's own save and
// another run holding the save-data lock.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/folder_lock.h"
#include "capped_wait.h"
#include "system/save_store.h"

namespace velmora::testing_support {

// Where scratch folders go: the build tree.
inline std::filesystem::path scratch_base() { return std::filesystem::path(FARROW_TEST_BINARY_DIR) / "test-tmp"; }

// The memory file system (/dev/shm) when there is one, else the build tree:
// for tests that stop a saving process at every step, where what reached the
// disk makes no difference and the disk flushes of thousands of file writes
// would take most of their time.
inline std::filesystem::path memory_scratch_base() {
  const std::filesystem::path shm = "/dev/shm";
  std::error_code error;
  if (std::filesystem::is_directory(shm, error) && ::access(shm.c_str(), W_OK) == 0) return shm / "farrow-test-tmp";
  return scratch_base();
}

// A fresh folder under base (the build tree unless told), removed again at
// the end of the test.
struct ScratchDir {
  explicit ScratchDir(const std::filesystem::path& base = scratch_base()) {
    static std::atomic<int> counter{0};
    path = base / ("system-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::filesystem::path path;
};

inline void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  write_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs python3 with the arguments; its standard output, or no value when it
// did not end with 0.
inline std::optional<std::string> run_python(const std::vector<std::string>& arguments) {
  std::string command = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  for (const std::string& argument : arguments) {
    command += " '";
    for (char c : argument) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += "'";
  }
  ShellOutput run = run_shell_output(command);
  if (run.status != 0) return std::nullopt;
  return std::move(run.out);
}

// The game's own save (TQWZ73461, its data file DATA.BIN) under the memory
// stick ms0, holding data, written through the store.
inline const SaveRequest kGameSave{"TQWZ73461", "", "DATA.BIN"};
inline void write_game_save(const std::filesystem::path& ms0, const std::string& data) {
  SaveContent content;
  content.data.assign(data.begin(), data.end());
  content.title = "Farrow";
  content.savedata_title = "Moskel World";
  std::string error;
  ASSERT_TRUE(write_save(ms0, kGameSave, content, error)) << error;
}

// Another run holding the save-data folder's lock (a long backup, an
// import): a thread that takes the folder's lock, which keeps every other
// thread out as it keeps out another run, and holds it until the object goes.
class SaveDataHeldElsewhere {
 public:
  explicit SaveDataHeldElsewhere(const std::filesystem::path& folder) {
    std::promise<void> taken;
    std::future<void> taking = taken.get_future();
    holder_ = std::thread([this, folder, &taken, go = release_.get_future()] {
      const FolderLock lock = lock_folder_itself(folder, std::chrono::milliseconds(0));
      holds_ = lock.state == LockState::held;
      taken.set_value();
      // Past the cap it lets go itself, so a case that never does fails
      // here rather than hanging until the test runner's limit.
      if (go.wait_for(std::chrono::seconds(300)) != std::future_status::ready) {
        ADD_FAILURE() << "the other run held the save-data lock for 300 s: the case never let it go";
      }
    });
    EXPECT_TRUE(ready_within(taking, "the other run's taking of the save-data lock"));
  }
  ~SaveDataHeldElsewhere() { let_go(); }
  SaveDataHeldElsewhere(const SaveDataHeldElsewhere&) = delete;
  SaveDataHeldElsewhere& operator=(const SaveDataHeldElsewhere&) = delete;

  bool holds() const { return holds_; }
  void let_go() {
    if (!holder_.joinable()) return;
    release_.set_value();
    join_within(holder_, "the other run holding the save-data lock");
  }

 private:
  std::promise<void> release_;
  std::atomic<bool> holds_{false};
  std::thread holder_;
};

}  // namespace velmora::testing_support
