// The one way a file or a folder of the player's is replaced or removed:
// killed at any step, the next start finds the earlier or the new set whole
// and nothing set aside; a failing step puts everything back; a note that
// points outside its folder or through a link moves nothing.

#include "base/replace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/kill_at_step.h"
#include "base/part_file.h"
#include "base/paths.h"
#include "capped_wait.h"
#include "other_program.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using kill_test::ChildEnd;
using kill_test::KillCounts;

struct ReplaceScratch {
  ReplaceScratch() {
    static int counter = 0;
    path = fs::path(FARROW_TEST_BINARY_DIR) / "test-tmp" /
           ("replace-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path);
    fs::create_directories(path / "data");
    fs::create_directories(path / "outside");
    data = path / "data";
  }
  ~ReplaceScratch() {
    set_file_fault(nullptr);
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
  fs::path data;
};

std::string replace_read(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(path, error))) return "<none>";
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void replace_write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The set the cases replace: two files and a folder.
std::string replace_state(const fs::path& data) {
  return replace_read(data / "a.bin") + "|" + replace_read(data / "b.bin") + "|" + replace_read(data / "pack/x") + "|" +
         replace_read(data / "pack/y");
}

// Names that a finished replace must not leave.
std::string replace_leftovers(const fs::path& data) {
  std::string found;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".previous") != std::string::npos || name.rfind(".replace", 0) == 0 ||
        name.find(".removing") != std::string::npos) {
      found += name + " ";
    }
  }
  return found;
}

// What the cases' replaces move: the set's three items under "set", a
// folder "save.part" under "pack.part", and remove_whole's names.
bool case_names(std::string_view tag, const ReplaceItem& item) {
  const auto is = [&](const char* name, const char* incoming, const char* aside, bool keep) {
    return item.name == name && item.incoming == incoming && item.aside == aside && item.keep_aside == keep;
  };
  if (tag == "set") {
    return is("a.bin", "a.bin.part", "a.bin.previous", false) || is("b.bin", "b.bin.part", "b.bin.previous", false) ||
           is("pack", ".incoming-pack", ".backup/stamp/pack", true);
  }
  if (tag == "pack.part") return is("save.part", ".incoming", "save.part.previous", false);
  return removal_names(tag, item);
}

// Every name let through: for the cases about a note's shape alone.
bool any_names(std::string_view, const ReplaceItem&) { return true; }

struct ReplaceCase {
  const char* name;
  bool earlier;         // an earlier set stands at the names
  const char* removed;  // the work removes this (a folder or a file) instead
};

void make_case(const ReplaceScratch& scratch, const ReplaceCase& c) {
  fs::remove_all(scratch.data);
  fs::create_directories(scratch.data);
  if (c.earlier) {
    replace_write(scratch.data / "a.bin", "A1");
    replace_write(scratch.data / "b.bin", "B1");
    replace_write(scratch.data / "pack/x", "X1");
  }
  if (c.removed == nullptr) {
    replace_write(scratch.data / "a.bin.part", "A2");
    replace_write(scratch.data / "b.bin.part", "B2");
    replace_write(scratch.data / ".incoming-pack/x", "X2");
    replace_write(scratch.data / ".incoming-pack/y", "Y2");
  }
}

void run_case(const fs::path& data, const ReplaceCase& c) {
  if (c.removed != nullptr) {
    remove_whole(data, c.removed);
    return;
  }
  ReplaceSet replacement;
  replacement.folder = data;
  replacement.tag = "set";
  replacement.items = {
      {"a.bin", "a.bin.part", "a.bin.previous", false},
      {"b.bin", "b.bin.part", "b.bin.previous", false},
      {"pack", ".incoming-pack", ".backup/stamp/pack", true},
  };
  replacement.names = case_names;
  replace_together(replacement);
}

const ReplaceCase kReplaceCases[] = {
    {"files and a folder over earlier ones", true, nullptr},
    {"files and a folder where nothing was", false, nullptr},
    {"a folder removed", true, "pack"},
    {"a file removed", true, "a.bin"},
};

TEST(Replace, AKillAtEveryStepLeavesTheEarlierOrTheNewSetWholeAndNothingAside) {
  ReplaceScratch scratch;
  for (const ReplaceCase& c : kReplaceCases) {
    SCOPED_TRACE(c.name);
    make_case(scratch, c);
    const std::string before = replace_state(scratch.data);
    run_case(scratch.data, c);
    const std::string after = replace_state(scratch.data);
    ASSERT_NE(before, after);
    EXPECT_EQ(replace_leftovers(scratch.data), "");

    KillCounts counts;
    for (int step = 1;; ++step) {
      SCOPED_TRACE("killed at step " + std::to_string(step));
      ASSERT_LT(step, 100);
      make_case(scratch, c);
      const ChildEnd end = kill_test::run_killed_at(step, [&] { run_case(scratch.data, c); });
      ASSERT_NE(end, ChildEnd::broken);
      ASSERT_NE(end, ChildEnd::failed);
      if (end == ChildEnd::finished) break;
      ++counts.steps;
      // The next start.
      finish_replaces(scratch.data, case_names);
      const std::string found = replace_state(scratch.data);
      if (found == before) {
        ++counts.earlier;
      } else if (found == after) {
        ++counts.fresh;
      } else if (found == "<none>|<none>|<none>|<none>") {
        ++counts.none;
      } else {
        ++counts.mixed;
      }
      EXPECT_TRUE(found == before || found == after) << found;
      EXPECT_EQ(replace_leftovers(scratch.data), "");
      // The earlier pack is kept as the backup once the new one is in.
      if (found == after && c.earlier && c.removed == nullptr) {
        EXPECT_EQ(replace_read(scratch.data / ".backup/stamp/pack/x"), "X1");
      }
    }
    std::cout << "[ replace ] " << c.name << ": " << counts.text() << std::endl;
    EXPECT_GT(counts.steps, 4);
    EXPECT_EQ(counts.mixed + counts.none, 0);
  }
}

TEST(Replace, AFailingStepPutsTheEarlierSetBackAndLeavesNoNote) {
  ReplaceScratch scratch;
  for (const ReplaceCase& c : kReplaceCases) {
    SCOPED_TRACE(c.name);
    make_case(scratch, c);
    // The steps of a run that nothing stops: each one is made to fail once.
    kill_test::kill_seam() = kill_test::KillSeam{};
    set_file_fault(kill_test::kill_seam_step);
    run_case(scratch.data, c);
    set_file_fault(nullptr);
    const int steps = kill_test::kill_seam().steps;
    const std::string after = replace_state(scratch.data);
    for (int step = 1; step <= steps; ++step) {
      SCOPED_TRACE("failing at step " + std::to_string(step));
      make_case(scratch, c);
      const std::string before = replace_state(scratch.data);
      kill_test::kill_seam() = kill_test::KillSeam{0, 0, step};
      set_file_fault(kill_test::kill_seam_step);
      try {
        run_case(scratch.data, c);
      } catch (const tandril::Error& failure) {
        EXPECT_NE(std::string(failure.what()).find("No space left on device."), std::string::npos) << failure.what();
      }
      set_file_fault(nullptr);
      // Right after the failure: the earlier set with no note (a failing
      // step is taken back), or the new set when only removing what was set
      // aside failed.
      const std::string left = replace_state(scratch.data);
      EXPECT_TRUE(left == before || left == after) << left;
      if (left == before) {
        EXPECT_EQ(replace_leftovers(scratch.data), "");
      }
      finish_replaces(scratch.data, case_names);
      const std::string found = replace_state(scratch.data);
      // A failure before the renames are done puts the earlier set back; one
      // in removing what was set aside leaves the new set, which the next
      // finish cleans.
      if (found != before) {
        EXPECT_EQ(found, after);
      }
      EXPECT_EQ(replace_leftovers(scratch.data), "");
    }
  }
}

// A disk that fills up during a replace and stays full: no new file can be
// made from step n on (renames and removals still work). Whatever step it
// fills at, the earlier or the new set stands whole, and once the new set is
// in, nothing set aside outlives the next finish: the earlier copies would
// otherwise hold the space that marking the note done needs, at every start.
std::error_code disk_full_from_step(FileStep step, const fs::path&) {
  kill_test::KillSeam& seam = kill_test::kill_seam();
  ++seam.steps;
  if (seam.fail_at != 0 && seam.steps >= seam.fail_at && (step == FileStep::create || step == FileStep::write)) {
    return std::make_error_code(std::errc::no_space_on_device);
  }
  return {};
}

TEST(Replace, ADiskThatFillsUpAtAnyStepLeavesOneSetAndNothingAsideOnceTheNewOneIsIn) {
  ReplaceScratch scratch;
  for (const ReplaceCase& c : kReplaceCases) {
    SCOPED_TRACE(c.name);
    make_case(scratch, c);
    const std::string before = replace_state(scratch.data);
    kill_test::kill_seam() = kill_test::KillSeam{};
    set_file_fault(disk_full_from_step);
    run_case(scratch.data, c);
    set_file_fault(nullptr);
    const int steps = kill_test::kill_seam().steps;
    const std::string after = replace_state(scratch.data);
    int fresh = 0;
    for (int step = 1; step <= steps; ++step) {
      SCOPED_TRACE("full from step " + std::to_string(step));
      make_case(scratch, c);
      kill_test::kill_seam() = kill_test::KillSeam{0, 0, step};
      set_file_fault(disk_full_from_step);
      try {
        run_case(scratch.data, c);
      } catch (const tandril::Error&) {
      }
      // The next start, on the disk that is still full.
      try {
        finish_replaces(scratch.data, case_names);
      } catch (const tandril::Error&) {
      }
      set_file_fault(nullptr);
      const std::string found = replace_state(scratch.data);
      EXPECT_TRUE(found == before || found == after) << found;
      if (found == after) {
        ++fresh;
        EXPECT_EQ(replace_leftovers(scratch.data), "");
      }
    }
    EXPECT_GT(fresh, 0);
  }
}

// A replace whose tag ends like a half-written note's name (a folder named
// "x.part" removed, a pack tagged so): killed at any step, the next finish
// completes it like any other, and a finish of the shorter tag leaves its
// note alone.
TEST(Replace, ATagEndingInPartIsFinishedLikeAnyOther) {
  ReplaceScratch scratch;
  const fs::path& data = scratch.data;
  struct Case {
    const char* name;
    std::function<void()> work;
  };
  const Case cases[] = {
      {"a folder \"save.part\" removed", [&] { remove_whole(data, "save.part"); }},
      {"a folder replaced under the tag \"pack.part\"",
       [&] {
         ReplaceSet replacement{
             data, "pack.part", {{"save.part", ".incoming", "save.part.previous", false}}, case_names};
         replace_together(replacement);
       }},
  };
  const auto make = [&] {
    fs::remove_all(data);
    replace_write(data / "save.part/file", "earlier");
    replace_write(data / ".incoming/file", "new");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    const std::string before = replace_read(data / "save.part/file");
    c.work();
    const std::string after = replace_read(data / "save.part/file");
    ASSERT_NE(before, after);
    for (int step = 1;; ++step) {
      SCOPED_TRACE("killed at step " + std::to_string(step));
      ASSERT_LT(step, 100);
      make();
      const ChildEnd end = kill_test::run_killed_at(step, c.work);
      ASSERT_NE(end, ChildEnd::broken);
      ASSERT_NE(end, ChildEnd::failed);
      if (end == ChildEnd::finished) break;
      // A finish of another tag that shares the start of the name first.
      finish_replace(data, "pack", case_names);
      finish_replace(data, "remove-save", case_names);
      finish_replaces(data, case_names);
      const std::string found = replace_read(data / "save.part/file");
      EXPECT_TRUE(found == before || found == after) << found;
      EXPECT_EQ(replace_leftovers(data), "");
    }
  }
}

// Two runs of the program at once: a finish at the start of one, while the
// other is between any two steps of its replace, leaves that replace alone
// (it is in progress, not interrupted), and the replace ends whole.
struct PausePipes {
  int ready[2] = {-1, -1};  // the replacing child says it has reached the step
  int go[2] = {-1, -1};     // the parent lets it go on
  int pause_at = 0;
  int steps = 0;
};

PausePipes& pause_pipes() {
  static PausePipes pipes;
  return pipes;
}

std::error_code pause_at_step(FileStep, const fs::path&) {
  PausePipes& pipes = pause_pipes();
  if (++pipes.steps == pipes.pause_at) {
    char byte = 'r';
    (void)!::write(pipes.ready[1], &byte, 1);
    // Never let go: the child ends by itself, failing the case.
    if (!testing_support::read_byte(pipes.go[0])) ::_exit(3);
  }
  return {};
}

TEST(Replace, AFinishWhileAnotherRunIsReplacingLeavesItAloneAndTheReplaceEndsWhole) {
  ReplaceScratch scratch;
  const ReplaceCase& c = kReplaceCases[0];
  make_case(scratch, c);
  run_case(scratch.data, c);
  const std::string after = replace_state(scratch.data);
  int paused = 0;
  for (int step = 1;; ++step) {
    SCOPED_TRACE("the other run between steps " + std::to_string(step - 1) + " and " + std::to_string(step));
    ASSERT_LT(step, 100);
    make_case(scratch, c);
    PausePipes& pipes = pause_pipes();
    pipes = PausePipes{};
    ASSERT_EQ(::pipe(pipes.ready), 0);
    ASSERT_EQ(::pipe(pipes.go), 0);
    pipes.pause_at = step;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      set_file_fault(pause_at_step);
      int code = 0;
      try {
        run_case(scratch.data, c);
      } catch (...) {
        code = 1;
      }
      ::_exit(code);
    }
    ::close(pipes.ready[1]);
    ::close(pipes.go[0]);
    char byte = 'g';
    // The child reaches the step, or ends without reaching it.
    const bool reached = testing_support::read_byte(pipes.ready[0]).has_value();
    bool finish_waited = false;
    if (reached) {
      ++paused;
      // The other run's start, on a thread of its own: a finish that waited
      // for the replacing run (which goes on only once the finish is done)
      // would never end.
      std::atomic<bool> finished{false};
      std::thread start([&] {
        try {
          finish_replaces(scratch.data, case_names);
        } catch (const tandril::Error&) {
        }
        finished = true;
      });
      const auto cap = std::chrono::steady_clock::now() + testing_support::kChildCap;
      while (!finished && std::chrono::steady_clock::now() < cap) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      finish_waited = !finished;
      (void)!::write(pipes.go[1], &byte, 1);
      start.join();
    }
    ::close(pipes.ready[0]);
    ::close(pipes.go[1]);
    const std::optional<int> status = testing_support::wait_child_status(child);
    ASSERT_TRUE(status) << "the replacing run did not end within the cap";
    ASSERT_FALSE(finish_waited) << "the start's finish waited for the other run's replace instead of leaving it alone";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the replacing run failed";
    EXPECT_EQ(replace_state(scratch.data), after);
    EXPECT_EQ(replace_leftovers(scratch.data), "");
    if (!reached) break;
  }
  EXPECT_GT(paused, 8);
}

// Another program holding the folder's own lock (a backup or sync tool, a
// script's flock) is named as what it is: no run of the program is replacing
// anything there. The finish leaves the folder alone all the same.
TEST(Replace, AFinishBesideAnotherProgramHoldingTheFolderNamesThatProgram) {
  ReplaceScratch scratch;
  const pid_t sleeper = testing_support::start_folder_lock_holder(scratch.data);
  ASSERT_GT(sleeper, 0);
  std::string said;
  try {
    finish_replaces(scratch.data, case_names);
  } catch (const ReplaceError& failure) {
    said = failure.what();
  }
  EXPECT_EQ(said, "Files in \"" + scratch.data.string() + "\" are locked by another program, \"sleep\" (process " +
                      std::to_string(sleeper) + "), right now; they were left to it.");
  testing_support::end_folder_lock_holder(sleeper);
}

// A note planted or damaged: a path out of the folder, through a link, or in
// a form that resolves to another place moves nothing.
TEST(Replace, ANoteThatLeavesItsFolderOrPassesALinkMovesNothing) {
  ReplaceScratch scratch;
  const fs::path outside = scratch.path / "outside";
  struct Case {
    const char* name;
    std::string item;  // the item line after "item\t1\t0\t"
  };
  const Case cases[] = {
      {"a parent step in the name", "../outside/victim\tnew\tsave.previous"},
      {"a parent step in the aside", "save\tnew\t../outside/taken"},
      {"an absolute incoming", "save\t" + (outside / "victim").string() + "\tsave.previous"},
      {"a link below the folder", "save\tlink/victim\tsave.previous"},
      {"a link as the aside's folder", "save\tnew\tlink/taken"},
      {"a doubled slash", "save\tnew\tsub//taken"},
      {"a dot step", "save\t./new\tsave.previous"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(scratch.data);
    fs::remove_all(outside);
    replace_write(outside / "victim", "outside");
    replace_write(scratch.data / "save", "player");
    replace_write(scratch.data / "new", "planted");
    fs::create_directory(scratch.data / "sub");
    fs::create_directory_symlink(outside, scratch.data / "link");
    replace_write(scratch.data / ".replace-planted", "replace 1\nstate moving\nitem\t1\t0\t" + c.item + "\n");
    EXPECT_THROW(finish_replaces(scratch.data, any_names), tandril::Error);
    EXPECT_EQ(replace_read(scratch.data / "save"), "player");
    EXPECT_EQ(replace_read(scratch.data / "new"), "planted");
    EXPECT_EQ(replace_read(outside / "victim"), "outside");
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "taken")));
    EXPECT_TRUE(fs::exists(scratch.data / ".replace-planted"));
  }
}

// Two paths of one replace never name one place, nor one a place inside
// the other: a note that would move a folder and a file inside it, or a
// folder into itself, is refused whatever names its kind allows, and moves
// nothing; a replace asked for such items is refused before it starts.
TEST(Replace, ANoteNamingOnePlaceTwiceOrAPathInsideAnotherMovesNothing) {
  ReplaceScratch scratch;
  const struct {
    const char* name;
    const char* items;  // the note's item lines
  } rows[] = {
      {"a folder and a path inside it", "item\t1\t0\tpack\tnew\tpack.previous\nitem\t1\t0\tpack/x\tnewx\tx.previous\n"},
      {"a path and the folder it is in", "item\t1\t0\tpack/x\tnewx\tx.previous\nitem\t1\t0\tpack\tnew\tpack.previous\n"},
      {"a folder set aside inside itself", "item\t1\t0\tpack\tnew\tpack/old\n"},
      {"a new folder taken from inside the one it replaces", "item\t1\t0\tpack\tpack/x\tpack.previous\n"},
      {"one name twice", "item\t1\t0\tsave\tnew\tsave.previous\nitem\t1\t0\tsave\tnewx\tsave.old\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(scratch.data);
    replace_write(scratch.data / "pack/x", "player x");
    replace_write(scratch.data / "save", "player save");
    replace_write(scratch.data / "new/x", "planted x");
    replace_write(scratch.data / "newx", "planted newx");
    replace_write(scratch.data / ".replace-planted", std::string("replace 1\nstate moving\n") + row.items);
    EXPECT_THROW(finish_replaces(scratch.data, any_names), tandril::Error);
    EXPECT_EQ(replace_read(scratch.data / "pack/x"), "player x");
    EXPECT_EQ(replace_read(scratch.data / "save"), "player save");
    EXPECT_EQ(replace_read(scratch.data / "new/x"), "planted x");
    EXPECT_EQ(replace_read(scratch.data / "newx"), "planted newx");
    EXPECT_FALSE(fs::exists(scratch.data / "pack.previous"));
    EXPECT_FALSE(fs::exists(scratch.data / "x.previous"));
    EXPECT_TRUE(fs::exists(scratch.data / ".replace-planted"));
  }

  fs::remove(scratch.data / ".replace-planted");
  ReplaceSet replacement;
  replacement.folder = scratch.data;
  replacement.tag = "set";
  replacement.items = {{"pack", "new", "pack.previous", false}, {"pack/x", "newx", "x.previous", false}};
  replacement.names = any_names;
  EXPECT_THROW(replace_together(replacement), tandril::Error);
  EXPECT_EQ(replace_read(scratch.data / "pack/x"), "player x");
  EXPECT_EQ(replace_read(scratch.data / "newx"), "planted newx");
  EXPECT_FALSE(fs::exists(scratch.data / ".replace-set"));
}

TEST(Replace, ANoteThatIsNoRegularFileOrTooLargeIsRefusedWithoutWaiting) {
  ReplaceScratch scratch;
  replace_write(scratch.data / "save", "player");
  replace_write(scratch.path / "outside/note", "replace 1\nstate moving\nitem\t1\t0\tsave\t\tsave.previous\n");
  const fs::path note = scratch.data / ".replace-planted";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(note.c_str(), 0600), 0); }},
      {"a link to a note", [&] { fs::create_symlink(scratch.path / "outside/note", note); }},
      {"a 100 KiB note", [&] { replace_write(note, "replace 1\nstate moving\n" + std::string(100 * 1024, 'x')); }},
      {"text that is no note", [&] { replace_write(note, "replace 1\nstate maybe\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(note);
    c.plant();
    EXPECT_THROW(finish_replace(scratch.data, "planted", any_names), tandril::Error);
    EXPECT_EQ(replace_read(scratch.data / "save"), "player");
  }
}

// Whether text holds a byte a terminal acts on: a C0 control, DEL, or the
// first byte of a C1 control ("\xC2\x80" to "\xC2\x9F").
bool holds_control(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

// A file at a note's name that no replace gives its note (a terminal's
// escape sequences in it, a tag longer than any replace's) is refused as a
// note, named (without a character a terminal acts on) by the path to move
// away, and left where it is with the player's files; a refused note after
// it in the folder is not hidden behind a warning.
TEST(Replace, AFileAtANotesNameNoReplaceGivesIsRefusedAndNamedWithoutControlCharacters) {
  ReplaceScratch scratch;
  const ReplaceNames no_names = [](std::string_view, const ReplaceItem&) { return false; };
  struct Case {
    std::string name;
    ReplaceNames names;
  };
  const Case cases[] = {
      {".replace-pack-\x1b]0;taken\x07\x1b[2J\x1b[31mx", any_names},
      {".replace-" + std::string(240, 'p'), any_names},
      // A plain name (C1 controls are UTF-8), refused for what it names.
      {std::string(".replace-pack-\xc2\x9b") + "2J", no_names},
  };
  for (const auto& [name, names] : cases) {
    SCOPED_TRACE(std::to_string(name.size()) + " bytes");
    fs::remove_all(scratch.data);
    fs::create_directories(scratch.data);
    replace_write(scratch.data / "save", "player");
    const fs::path note = scratch.data / name;
    replace_write(note, "replace 1\nstate done\nitem\t1\t0\tsave\t\tsave.previous\n");
    try {
      finish_replaces(scratch.data, names);
      ADD_FAILURE() << "no refusal";
    } catch (const ReplaceNoteRefused& refused) {
      EXPECT_EQ(refused.note, note);
      EXPECT_FALSE(holds_control(refused.what())) << refused.what();
      const std::string advice = refused_note_advice(refused, scratch.path);
      EXPECT_FALSE(holds_control(advice)) << advice;
      EXPECT_NE(advice.find("Move \""), std::string::npos) << advice;
    } catch (const tandril::Error& other) {
      ADD_FAILURE() << "not refused as a note: " << other.what();
    }
    EXPECT_EQ(replace_read(scratch.data / "save"), "player");
    EXPECT_TRUE(fs::exists(fs::symlink_status(note)));
  }
}

// The player is told that a note whose name begins with a dot is hidden, so
// that the folder shown in a file manager does not seem empty of it; a name
// without the dot is no hidden file and gets no such words.
TEST(Replace, ARefusedNoteWithADotNameIsSaidToBeHidden) {
  const fs::path data = "/home/player/.local/share/farrow";
  const std::string file_hidden =
      " It is a hidden file (its name begins with a dot): have the file manager show hidden files to see it.";
  const std::string hidden =
      " It is hidden (its name begins with a dot): have the file manager show hidden files "
      "to see it.";
  const struct {
    fs::path note;
    bool readable;
    std::string advice;
  } cases[] = {
      {data / ".replace-installation", true,
       "The file \".replace-installation\" in the data folder asks to move files that no replace of its kind moves; "
       "nothing it asks was done. Move \".replace-installation\" out of the data folder, then try again." +
           file_hidden},
      {data / "textures" / ".replace-pack-TQWZ73461", false,
       "\"textures/.replace-pack-TQWZ73461\" in the data folder stands where the program keeps a note of files it "
       "is replacing, and is no such note; nothing was done by it. Move \"textures/.replace-pack-TQWZ73461\" out of "
       "the data folder, then try again." +
           hidden},
      {data / "replace-notes", true,
       "The file \"replace-notes\" in the data folder asks to move files that no replace of its kind moves; nothing "
       "it asks was done. Move \"replace-notes\" out of the data folder, then try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note.string());
    EXPECT_EQ(refused_note_advice(ReplaceNoteRefused("refused", c.note, c.readable), data), c.advice);
  }
}

// An item whose new copy is gone from its name (nothing the replace does:
// a player's hand, a disk check) while the note says it was moving: the
// earlier copy, set aside, comes back to the name, and is not removed with
// what was set aside.
TEST(Replace, AMovingNoteWithOnlyTheAsideLeftPutsTheEarlierBytesBack) {
  ReplaceScratch scratch;
  struct Case {
    const char* name;
    const char* item;  // the item line after "item\t1\t"
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a file moved in", "0\ta.bin\ta.bin.part\ta.bin.previous",
       [&] { replace_write(scratch.data / "a.bin.previous", "earlier"); }},
      {"a folder kept aside", "1\tpack\t.incoming-pack\t.backup/stamp/pack",
       [&] { replace_write(scratch.data / ".backup/stamp/pack/x", "earlier"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(scratch.data);
    fs::create_directories(scratch.data);
    c.plant();
    replace_write(scratch.data / ".replace-set", std::string("replace 1\nstate moving\nitem\t1\t") + c.item + "\n");
    finish_replaces(scratch.data, any_names);
    const bool folder = std::string(c.name).find("folder") != std::string::npos;
    EXPECT_EQ(replace_read(scratch.data / (folder ? "pack/x" : "a.bin")), "earlier");
    EXPECT_EQ(replace_leftovers(scratch.data), "");
  }
}

// A folder's flush that fails (EIO) is a failing step: before the first
// rename nothing moves and no note is left; once the items are renamed the
// replace says so and keeps its note, and the next finish completes it.
// Every flush of a folder is tried.
TEST(Replace, AFolderFlushThatFailsFailsItsStep) {
  ReplaceScratch scratch;
  const ReplaceCase& c = kReplaceCases[0];
  struct FlushSeam {
    int at = 0;
    int flushes = 0;
    int renames = 0;
    int renames_before = -1;  // the renames made when the flush failed
  };
  static FlushSeam seam;
  const FileFault fault = [](FileStep step, const fs::path& path) -> std::error_code {
    if (step == FileStep::rename) ++seam.renames;
    // A folder's flush names the folder; a file's sync names nothing.
    if (step != FileStep::sync || path.empty()) return {};
    if (++seam.flushes != seam.at) return {};
    seam.renames_before = seam.renames;
    return std::make_error_code(std::errc::io_error);
  };
  make_case(scratch, c);
  const std::string before = replace_state(scratch.data);
  seam = FlushSeam{};
  set_file_fault(fault);
  run_case(scratch.data, c);
  set_file_fault(nullptr);
  const std::string after = replace_state(scratch.data);
  const int flushes = seam.flushes;
  ASSERT_GE(flushes, 3) << "the note's folder, the folders renamed in, the folder after the clean-up";
  int before_renames = 0;
  int after_renames = 0;
  for (int at = 1; at <= flushes; ++at) {
    SCOPED_TRACE("flush " + std::to_string(at) + " fails");
    make_case(scratch, c);
    seam = FlushSeam{at};
    set_file_fault(fault);
    std::string message;
    try {
      run_case(scratch.data, c);
    } catch (const tandril::Error& failure) {
      message = failure.what();
    }
    set_file_fault(nullptr);
    ASSERT_GE(seam.renames_before, 0);
    const std::string left = replace_state(scratch.data);
    if (seam.renames_before <= 1) {  // at most the note's own rename
      ++before_renames;
      EXPECT_NE(message.find("Input/output error"), std::string::npos) << message;
      EXPECT_EQ(left, before);
      EXPECT_EQ(replace_leftovers(scratch.data), "");
    } else {
      // The new set stands. A failing flush is reported, and the note stays
      // while it has something to say; only the mark that the renames are
      // done may fail unsaid (a finish of the note unmarked does the same).
      EXPECT_EQ(left, after);
      if (!message.empty()) {
        EXPECT_NE(message.find("Input/output error"), std::string::npos) << message;
        if (replace_leftovers(scratch.data) != "") ++after_renames;
      }
      finish_replaces(scratch.data, case_names);
      EXPECT_EQ(replace_state(scratch.data), after);
      EXPECT_EQ(replace_leftovers(scratch.data), "");
    }
  }
  EXPECT_GT(before_renames, 0);
  EXPECT_GT(after_renames, 0);
}

TEST(Replace, TheCheckedPathRefusesALinkOnTheWay) {
  ReplaceScratch scratch;
  fs::create_directories(scratch.data / "real/inner");
  fs::create_directory_symlink(scratch.path / "outside", scratch.data / "link");
  EXPECT_EQ(checked_below(scratch.data, "real/inner/file", "path"), scratch.data / "real/inner/file");
  EXPECT_THROW(checked_below(scratch.data, "link/file", "path"), tandril::Error);
  EXPECT_THROW(checked_below(scratch.data, "real/../link", "path"), tandril::Error);
  EXPECT_THROW(remove_whole(scratch.data, "link/file"), tandril::Error);
  // The link itself goes, never what it names.
  replace_write(scratch.path / "outside/kept", "kept");
  remove_whole(scratch.data, "link");
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratch.data / "link")));
  EXPECT_EQ(replace_read(scratch.path / "outside/kept"), "kept");
}

// A removal's note names the one item it removes and, beside it, its
// ".<name>.removing": a note with any other aside is refused.
TEST(Replace, ARemovalsNoteNamesOnlyTheItemAndItsRemovingName) {
  const auto item = [](const fs::path& name, const fs::path& aside) {
    ReplaceItem made;
    made.name = name;
    made.aside = aside;
    return made;
  };
  EXPECT_TRUE(removal_names("remove-a.bin", item("a.bin", ".a.bin.removing")));
  EXPECT_TRUE(removal_names("remove-x", item(fs::path("sub") / "x", fs::path("sub") / ".x.removing")));
  for (const fs::path& aside :
       {fs::path("ms0"), fs::path(".backup"), fs::path("sub") / ".a.bin.removing", fs::path(".b.bin.removing")}) {
    EXPECT_FALSE(removal_names("remove-a.bin", item("a.bin", aside))) << aside;
  }
}

// A name found on the disk is shown in messages with '?' for each control
// character (C0, DEL and C1) and for each byte of no whole UTF-8 sequence;
// any other text as it is.
TEST(ShownText, ControlCharactersAndBrokenSequencesAreShownAsQuestionMarks) {
  const struct {
    std::string_view text;
    std::string_view shown;
  } rows[] = {
      {"plain name.bin", "plain name.bin"},
      {"bell\x07 escape\x1b[2J", "bell? escape?[2J"},
      {"rubout\x7f", "rubout?"},
      {"c1 \xc2\x9b"
       "31m",
       "c1 ?31m"},
      {"caf\xc3\xa9 \xe3\x82\xbb\xe3\x83\xbc\xe3\x83\x96", "caf\xc3\xa9 \xe3\x82\xbb\xe3\x83\xbc\xe3\x83\x96"},
      {"cut \xe3\x82", "cut ??"},
      {"lone \x80", "lone ?"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(shown_text(row.text), row.shown) << row.shown;
    EXPECT_EQ(shown_path(std::filesystem::path(std::string(row.text))), row.shown) << row.shown;
  }
}

}  // namespace
}  // namespace velmora
