// Two runs of the program whose game folders share one memory stick (ms0 a
// link to one folder, as a player may keep one stick for two installations)
// save the same save at once: every save either side is told succeeded is
// whole, and no load ever answers a mix of the two. A second run started
// while the first is at any step of its save waits for it and then saves
// whole; one started after the first was killed at any step saves whole.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/folder_lock.h"
#include "base/part_file.h"
#include "capped_wait.h"
#include "held_step.h"
#include "save_test_support.h"
#include "system/save_management.h"
#include "system/save_store.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using testing_support::hold_at_step;
using testing_support::held_step;
using testing_support::read_byte;
using testing_support::wait_child_status;

const SaveRequest kSharedSave{"TQWZ73461", "", "DATA.BIN"};

// The save run r writes in round n: its data file, PARAM.SFO's detail and
// its icon all carry both.
SaveContent shared_save(char run, int round) {
  SaveContent content;
  std::string data = std::string("run ") + run + " round " + std::to_string(round) + " ";
  data.resize(96 * 1024, run);
  content.data.assign(data.begin(), data.end());
  content.title = "Farrow";
  content.savedata_title = "Moskel World";
  content.detail = std::string(1, run) + std::to_string(round);
  content.icon0.assign(8 * 1024, static_cast<std::uint8_t>(run + round));
  return content;
}

// Which save a load answered: "<run><round>" when the data file and
// PARAM.SFO are of one save (and, given the folder, its icon too), "mix"
// when they are not, "-" for no save.
std::string shared_save_of(const SaveResult& loaded, const fs::path& folder = {}) {
  if (loaded.status != kSaveOk) return "-";
  const std::string data(loaded.content.data.begin(), loaded.content.data.end());
  const std::size_t round_at = data.find(" round ");
  if (!data.starts_with("run ") || data.size() < 6 || round_at != 5) return "mix";
  const char run = data[4];
  const int round = std::atoi(data.c_str() + round_at + 7);
  const SaveContent expected = shared_save(run, round);
  if (loaded.content.data != expected.data || loaded.content.detail != expected.detail) return "mix";
  if (!folder.empty() && testing_support::read_bytes(folder / "ICON0.PNG") != expected.icon0) return "mix";
  return expected.detail;
}

// The two game folders' memory sticks, one folder.
struct SharedStick {
  SharedStick() {
    fs::create_directories(scratch.path / "stick");
    for (const char* game : {"game-a", "game-b"}) {
      fs::create_directories(scratch.path / game);
      fs::create_directory_symlink(scratch.path / "stick", scratch.path / game / "ms0");
    }
  }
  fs::path root(char run) const { return scratch.path / (run == 'A' ? "game-a" : "game-b") / "ms0"; }
  fs::path folder() const { return save_folder_path(scratch.path / "stick", kSharedSave); }
  testing_support::ScratchDir scratch{testing_support::memory_scratch_base()};
};

// Whether a temporary or second name or a note of a save stands there.
bool save_leftovers_in(const fs::path& saves) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(saves, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".tmp") || name.starts_with(".commit") || name.starts_with(".undo")) return true;
  }
  return false;
}

void no_rename_pause(std::chrono::milliseconds) {}

TEST(SaveRuns, TwoRunsSavingOneSaveNeverMixIt) {
  SharedStick stick;
  constexpr int kRounds = 30;
  int mixed = 0;
  int failed = 0;
  std::string kept;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int go_pipe[2];
    ASSERT_EQ(::pipe(go_pipe), 0);
    std::vector<pid_t> runs;
    for (const char run : {'A', 'B'}) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go_pipe[1]);
        set_rename_pause(no_rename_pause);
        if (!read_byte(go_pipe[0])) ::_exit(3);
        std::string error;
        if (!write_save(stick.root(run), kSharedSave, shared_save(run, round), error)) ::_exit(2);
        // What this run loads next: either run's save of this round, whole.
        for (int load = 0; load < 3; ++load) {
          const std::string loaded = shared_save_of(load_save_with_fallback(stick.root(run), kSharedSave));
          if (loaded != std::string("A") + std::to_string(round) && loaded != std::string("B") + std::to_string(round)) {
            ::_exit(1);
          }
        }
        ::_exit(0);
      }
      runs.push_back(pid);
    }
    ::close(go_pipe[0]);
    // Both start at once.
    ASSERT_EQ(::write(go_pipe[1], "gg", 2), 2);
    ::close(go_pipe[1]);
    bool round_mixed = false;
    for (const pid_t pid : runs) {
      const std::optional<int> status = wait_child_status(pid);
      ASSERT_TRUE(status) << "a saving run did not end within the cap";
      ASSERT_TRUE(WIFEXITED(*status)) << *status;
      if (WEXITSTATUS(*status) == 1) round_mixed = true;
      if (WEXITSTATUS(*status) == 2) ++failed;
      ASSERT_NE(WEXITSTATUS(*status), 3) << "a saving run was never let go";
    }
    const std::string last = shared_save_of(load_save_with_fallback(stick.root('A'), kSharedSave), stick.folder());
    if (last == "mix" || last == "-") round_mixed = true;
    mixed += round_mixed;
    if (!round_mixed) kept += last.front();
    EXPECT_FALSE(save_leftovers_in(savedata_folder(stick.root('B'))));
  }
  std::cout << "[ save runs ] " << kRounds << " rounds: " << mixed << " mixed, " << failed
            << " saves failed; the save kept after each round: " << kept << "\n";
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(failed, 0);
}

// ---- A second run at each step of a save ----

// The first run is held at a step (held_step.h). The second run says on a
// pipe when it finds the save-data folder held and starts to wait.
std::atomic<int> second_run_waiting_fd{-1};

void tell_second_run_waits(const fs::path&) { (void)!::write(second_run_waiting_fd.load(), "w", 1); }

TEST(SaveRuns, ASecondRunStartedAtAnyStepOfASaveWaitsAndBothSavesAreWhole) {
  SharedStick stick;
  std::string error;
  ASSERT_TRUE(write_save(stick.root('A'), kSharedSave, shared_save('E', 0), error)) << error;
  const fs::path earlier_copy = stick.scratch.path / "earlier";
  fs::copy(stick.scratch.path / "stick", earlier_copy, fs::copy_options::recursive);
  const auto letter = [](const std::string& loaded) {
    return loaded == "E0" ? 'E' : loaded == "A1" ? 'A' : loaded == "B1" ? 'B' : loaded == "-" ? '-' : 'm';
  };
  // Per step: with the first run held there, whether the second waited for
  // it ('w') or ran on ('r'), and the save loaded once both ended ('B' the
  // second's, 'A' the first's, 'm' a mix, '-' none); with the first killed
  // there, the save loaded before the second ran ('E' the earlier one, 'A'
  // the first's) and after it.
  std::string waits, held_loads, killed_loads, next_loads;
  bool finished = false;
  for (int step = 1; !finished; ++step) {
    SCOPED_TRACE("the first run at step " + std::to_string(step));
    ASSERT_LT(step, 400) << "the save never ran to its end";
    for (const bool kill : {false, true}) {
      SCOPED_TRACE(kill ? "killed there" : "held there");
      fs::remove_all(stick.scratch.path / "stick");
      fs::copy(earlier_copy, stick.scratch.path / "stick", fs::copy_options::recursive);
      int paused_pipe[2];
      int go_pipe[2];
      ASSERT_EQ(::pipe(paused_pipe), 0);
      ASSERT_EQ(::pipe(go_pipe), 0);
      const pid_t first = ::fork();
      ASSERT_GE(first, 0);
      if (first == 0) {
        ::close(paused_pipe[0]);
        ::close(go_pipe[1]);
        held_step() = {step, kill, 0, paused_pipe[1], go_pipe[0]};
        set_rename_pause(no_rename_pause);
        set_file_fault(hold_at_step);
        std::string first_error;
        ::_exit(write_save(stick.root('A'), kSharedSave, shared_save('A', 1), first_error) ? 0 : 1);
      }
      ::close(paused_pipe[1]);
      ::close(go_pipe[0]);
      std::optional<int> first_status;
      if (kill) {
        first_status = wait_child_status(first);
        ASSERT_TRUE(first_status) << "the first run did not end within the cap";
        finished = !WIFSIGNALED(*first_status);
      } else if (read_byte(paused_pipe[0]) != 'p') {
        first_status = wait_child_status(first);
        finished = true;
      }
      if (finished) {
        EXPECT_TRUE(first_status && WIFEXITED(*first_status) && WEXITSTATUS(*first_status) == 0);
        ::close(paused_pipe[0]);
        ::close(go_pipe[1]);
        break;
      }
      if (kill) killed_loads += letter(shared_save_of(load_save_with_fallback(stick.root('B'), kSharedSave)));
      int waiting_pipe[2];
      ASSERT_EQ(::pipe(waiting_pipe), 0);
      const pid_t second = ::fork();
      ASSERT_GE(second, 0);
      if (second == 0) {
        ::close(waiting_pipe[0]);
        ::close(paused_pipe[0]);
        ::close(go_pipe[1]);
        second_run_waiting_fd = waiting_pipe[1];
        set_lock_wait_hook(tell_second_run_waits);
        set_rename_pause(no_rename_pause);
        std::string second_error;
        ::_exit(write_save(stick.root('B'), kSharedSave, shared_save('B', 1), second_error) ? 0 : 1);
      }
      ::close(waiting_pipe[1]);
      if (!kill) {
        // The second run either waits for the first or ends before it goes on.
        waits += read_byte(waiting_pipe[0]) == 'w' ? 'w' : 'r';
        ASSERT_EQ(::write(go_pipe[1], "g", 1), 1);
        first_status = wait_child_status(first);
        ASSERT_TRUE(first_status) << "the first run did not end within the cap";
        EXPECT_TRUE(WIFEXITED(*first_status) && WEXITSTATUS(*first_status) == 0) << "the first run was told it failed";
      }
      const std::optional<int> second_status = wait_child_status(second);
      ASSERT_TRUE(second_status) << "the second run did not end within the cap";
      EXPECT_TRUE(WIFEXITED(*second_status) && WEXITSTATUS(*second_status) == 0) << "the second run was told it failed";
      ::close(waiting_pipe[0]);
      ::close(paused_pipe[0]);
      ::close(go_pipe[1]);
      // The second run saved last, whole.
      const char loaded = letter(shared_save_of(load_save_with_fallback(stick.root('A'), kSharedSave), stick.folder()));
      (kill ? next_loads : held_loads) += loaded;
      EXPECT_EQ(loaded, 'B');
      EXPECT_FALSE(save_leftovers_in(savedata_folder(stick.root('A'))));
    }
  }
  std::cout << "[ second run ] the first held at each of " << waits.size() << " steps: " << waits << "\n"
            << "[ second run ]   then loaded:  " << held_loads << "\n"
            << "[ second run ] the first killed there, loaded: " << killed_loads << "\n"
            << "[ second run ]   after the second run:        " << next_loads << "\n";
  EXPECT_EQ(waits, std::string(waits.size(), 'w'));
  EXPECT_GT(waits.size(), 10u);
}

// Runs first in a child held at each of its steps in turn and, while it is
// held there, second in another child. Per step: 'w' when the second waited
// for the first, 'r' when it ran on while the first was held. Both must
// answer true; check looks at what they left (the first run's own end, once
// it ran through without being held, is not checked).
std::string second_run_at_each_step(const std::function<void()>& reset, const std::function<bool()>& first,
                                    const std::function<bool()>& second, const std::function<void()>& check) {
  std::string waits;
  for (int step = 1;; ++step) {
    SCOPED_TRACE("the first run held at step " + std::to_string(step));
    if (step >= 400) {
      ADD_FAILURE() << "the first run never ran to its end";
      return waits;
    }
    reset();
    int paused_pipe[2];
    int go_pipe[2];
    int waiting_pipe[2];
    if (::pipe(paused_pipe) != 0 || ::pipe(go_pipe) != 0 || ::pipe(waiting_pipe) != 0) {
      ADD_FAILURE() << "no pipe";
      return waits;
    }
    const pid_t first_pid = ::fork();
    if (first_pid == 0) {
      ::close(paused_pipe[0]);
      ::close(go_pipe[1]);
      ::close(waiting_pipe[0]);
      ::close(waiting_pipe[1]);
      held_step() = {step, false, 0, paused_pipe[1], go_pipe[0]};
      set_rename_pause(no_rename_pause);
      set_file_fault(hold_at_step);
      ::_exit(first() ? 0 : 1);
    }
    ::close(paused_pipe[1]);
    ::close(go_pipe[0]);
    const bool held = read_byte(paused_pipe[0]) == 'p';
    std::optional<pid_t> second_pid;
    if (held) {
      second_pid = ::fork();
      if (*second_pid == 0) {
        ::close(waiting_pipe[0]);
        second_run_waiting_fd = waiting_pipe[1];
        set_lock_wait_hook(tell_second_run_waits);
        set_rename_pause(no_rename_pause);
        ::_exit(second() ? 0 : 1);
      }
    }
    ::close(waiting_pipe[1]);
    if (held) {
      waits += read_byte(waiting_pipe[0]) == 'w' ? 'w' : 'r';
      (void)!::write(go_pipe[1], "g", 1);
    }
    for (const std::optional<pid_t> pid : {std::optional<pid_t>(first_pid), second_pid}) {
      if (!pid) continue;
      const std::optional<int> status = wait_child_status(*pid);
      EXPECT_TRUE(status) << "a run did not end within the cap";
      EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
          << (*pid == first_pid ? "the first" : "the second") << " run was told it failed";
    }
    ::close(paused_pipe[0]);
    ::close(go_pipe[1]);
    ::close(waiting_pipe[0]);
    if (!held || ::testing::Test::HasFatalFailure()) return waits;
    check();
  }
}

// The menu's import, the chooser's delete and the backup replace save
// folders too: a second run's save (or its backup of another memory stick
// into the same folder) waits for each at every step, and what both leave is
// whole.
TEST(SaveRuns, ASecondRunWaitsAtEveryStepOfAnImportADeleteAndABackup) {
  SharedStick stick;
  std::string error;
  ASSERT_TRUE(write_save(stick.root('A'), kSharedSave, shared_save('E', 0), error)) << error;
  const fs::path earlier_copy = stick.scratch.path / "earlier";
  fs::copy(stick.scratch.path / "stick", earlier_copy, fs::copy_options::recursive);
  const auto reset = [&] {
    fs::remove_all(stick.scratch.path / "stick");
    fs::copy(earlier_copy, stick.scratch.path / "stick", fs::copy_options::recursive);
  };
  const fs::path elsewhere = stick.scratch.path / "elsewhere";
  ASSERT_TRUE(write_save(elsewhere, kSharedSave, shared_save('I', 1), error)) << error;
  const ImportCandidate candidate = check_import(savedata_folder(elsewhere) / kSharedSave.game_name);
  ASSERT_EQ(candidate.problem, "");
  const auto second_saves = [&] {
    std::string second_error;
    return write_save(stick.root('B'), kSharedSave, shared_save('B', 1), second_error);
  };
  const auto second_saved_last = [&] {
    EXPECT_EQ(shared_save_of(load_save_with_fallback(stick.root('A'), kSharedSave), stick.folder()), "B1");
  };

  const std::string imports = second_run_at_each_step(
      reset,
      [&] {
        const fs::path replaced = savedata_folder(stick.root('A')) / ".backup" / "2026-12-17_10-00-00";
        return import_save(candidate, stick.root('A'), replaced).ok;
      },
      second_saves, second_saved_last);
  const std::string deletes = second_run_at_each_step(
      reset, [&] { return delete_save(stick.root('A'), kSharedSave); }, second_saves, second_saved_last);
  const fs::path destination = stick.scratch.path / "backups";
  const std::string backups = second_run_at_each_step(
      [&] {
        reset();
        fs::remove_all(destination);
      },
      [&] { return back_up_saves(stick.root('A'), destination, true).ok; },
      // Another memory stick backed up into the same folder.
      [&] { return back_up_saves(elsewhere, destination, true).ok; },
      [&] {
        EXPECT_EQ(shared_save_of(read_save(destination / kSharedSave.game_name, kSharedSave),
                                 destination / kSharedSave.game_name),
                  "I1");
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(destination, ignored)) {
          EXPECT_EQ(entry.path().filename(), kSharedSave.game_name) << "a partial or replaced backup is left";
        }
      });
  std::cout << "[ second run ] the first held at each step of an import: " << imports << "\n"
            << "[ second run ]                              of a delete: " << deletes << "\n"
            << "[ second run ]  of a backup, the second backing up too: " << backups << "\n";
  EXPECT_EQ(imports, std::string(imports.size(), 'w'));
  EXPECT_EQ(deletes, std::string(deletes.size(), 'w'));
  EXPECT_EQ(backups, std::string(backups.size(), 'w'));
  EXPECT_GT(imports.size(), 3u);
  EXPECT_GT(deletes.size(), 3u);
  EXPECT_GT(backups.size(), 3u);
}

// A holder of the save-data folder's lock for longer than a wait (another
// run's long backup to a slow stick, another program that locks the folder)
// holds a game's save back for one wait, not for one wait per question: the
// load after the refused save and a list of slots are answered at once while
// it still holds the lock; once it lets go the next save is made, and a later
// holder is waited for again.
TEST(SaveRuns, AHolderOfTheSaveDataLockIsWaitedForOnceAndNotForEachQuestion) {
  testing_support::ScratchDir scratch{testing_support::memory_scratch_base()};
  const fs::path root = scratch.path / "ms0";
  fs::create_directories(savedata_folder(root));
  set_save_data_lock_wait(std::chrono::milliseconds(100));
  static std::atomic<int> waits{0};
  waits = 0;
  set_lock_wait_hook([](const fs::path&) { ++waits; });
  // A process that holds the folder's lock until it is told to let go.
  auto hold = [&](int& go) -> pid_t {
    int ready_pipe[2];
    int go_pipe[2];
    if (::pipe(ready_pipe) != 0 || ::pipe(go_pipe) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready_pipe[0]);
      ::close(go_pipe[1]);
      const int fd = ::open(savedata_folder(root).c_str(), O_RDONLY | O_DIRECTORY);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      (void)!::write(ready_pipe[1], "h", 1);
      (void)read_byte(go_pipe[0]);
      ::_exit(0);
    }
    ::close(ready_pipe[1]);
    ::close(go_pipe[0]);
    const bool held = read_byte(ready_pipe[0]) == 'h';
    ::close(ready_pipe[0]);
    go = go_pipe[1];
    EXPECT_TRUE(held) << "the holder never took the lock";
    return pid;
  };
  auto let_go = [](pid_t pid, int go) {
    (void)!::write(go, "g", 1);
    ::close(go);
    const std::optional<int> status = wait_child_status(pid);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the holder did not end within the cap";
  };

  int go = -1;
  pid_t holder = hold(go);
  ASSERT_GT(holder, 0);
  std::string error;
  EXPECT_FALSE(write_save(root, kSharedSave, shared_save('A', 1), error));
  EXPECT_EQ(error, save_data_busy_text(root));
  for (int slot = 0; slot < 8; ++slot) {
    EXPECT_FALSE(param_sfo_of(root, kSharedSave));
    EXPECT_EQ(load_save_with_fallback(root, kSharedSave).message, save_data_busy_text(root));
  }
  EXPECT_EQ(waits.load(), 1) << "each question waited for the holder again";
  let_go(holder, go);

  EXPECT_TRUE(write_save(root, kSharedSave, shared_save('A', 2), error)) << error;
  EXPECT_EQ(shared_save_of(load_save_with_fallback(root, kSharedSave)), "A2");
  EXPECT_EQ(waits.load(), 1);

  holder = hold(go);
  ASSERT_GT(holder, 0);
  EXPECT_FALSE(write_save(root, kSharedSave, shared_save('A', 3), error));
  EXPECT_EQ(waits.load(), 2) << "a later holder was not waited for";
  let_go(holder, go);
  EXPECT_EQ(shared_save_of(load_save_with_fallback(root, kSharedSave)), "A2");

  set_lock_wait_hook(nullptr);
  set_save_data_lock_wait(kSaveDataLockWait);
}

// What a save and a load answer while another run holds the save-data
// folder, in its own words: the folder, who holds it, and what to do.
TEST(SaveRuns, ASaveRefusedWhileAnotherRunHoldsTheFolderSaysSoInItsOwnWords) {
  testing_support::ScratchDir scratch{testing_support::memory_scratch_base()};
  const fs::path root = scratch.path / "ms0";
  fs::create_directories(root / "PSP" / "SAVEDATA");
  // Another run's lock: an open of its own, locked for the whole case, so
  // that any wait ends in the same answer.
  const int held = ::open((root / "PSP" / "SAVEDATA").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  set_save_data_lock_wait(std::chrono::milliseconds(0));
  const std::string expected = "the saves in " + (root / "PSP" / "SAVEDATA").string() +
                               " are in use by another run of the program (its memory stick is this one too); "
                               "try again once it is done";
  std::string error;
  EXPECT_FALSE(write_save(root, kSharedSave, shared_save('A', 1), error));
  EXPECT_EQ(error, expected);
  EXPECT_EQ(load_save_with_fallback(root, kSharedSave).message, expected);
  ::close(held);
  set_save_data_lock_wait(kSaveDataLockWait);
}

}  // namespace
}  // namespace velmora::test
