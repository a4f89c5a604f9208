// A save that fails part-way (a full disk) over an earlier save: every step
// of the save is made to fail in turn, with and without hard links. After
// each failure the game has the failure code and every file of the earlier
// save, and of its previous copy, is as it was, byte for byte; a step of the
// previous copy that fails is reported, and the save goes on with the
// previous copy as it was.
//
// A save stopped part-way (a crash, a power cut) over an earlier save: a
// child process saves and is killed at each step in turn, with and without
// hard links, and the next load answers the earlier save or the new one,
// whole, and so does its previous copy. The same for the menu's import over
// an earlier save and its backup over an earlier backup, for a stopped save
// that lost one of its new files, and for a note of a save under way that
// does not belong to the files beside it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <map>
#include <ranges>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/part_file.h"
#include "capped_wait.h"
#include "savedata_fixture.h"
#include "system/save_management.h"

namespace velmora::test {
namespace {

using testing_support::read_bytes;

// The fault put into the file steps: the n-th create, write, sync, rename or
// link fails as on a full disk (removals are never refused), and a rename that failed fails again on every
// retry of the same file (so the save gives up on it). Without hard links
// (as on a FAT memory stick) every link fails as such a file system answers,
// uncounted.
struct SaveFailureFault {
  int fail_at = 0;
  bool no_hard_links = false;
  int steps = 0;
  bool fired = false;
  FileStep failed_step = FileStep::create;
  fs::path failed_path;  // the file of the failed step (a write or sync: the file created last)
  fs::path created_last;
  fs::path failed_rename;
};

SaveFailureFault& save_failure_fault() {
  static SaveFailureFault fault;
  return fault;
}

std::error_code save_failure_step(FileStep step, const fs::path& path) {
  SaveFailureFault& fault = save_failure_fault();
  const std::error_code full = std::make_error_code(std::errc::no_space_on_device);
  if (step == FileStep::rename && !fault.failed_rename.empty() && path == fault.failed_rename) return full;
  if (step == FileStep::link && fault.no_hard_links) return std::make_error_code(std::errc::operation_not_permitted);
  // A full disk still lets names be removed.
  if (step == FileStep::remove) return {};
  if (step == FileStep::create) fault.created_last = path;
  if (++fault.steps != fault.fail_at) return {};
  fault.fired = true;
  fault.failed_step = step;
  fault.failed_path = path.empty() ? fault.created_last : path;
  if (step == FileStep::rename) fault.failed_rename = path;
  return full;
}

void save_failure_no_pause(std::chrono::milliseconds) {}

// Every file under folder with its bytes (links would show as text).
std::map<std::string, std::vector<std::uint8_t>> save_failure_tree(const fs::path& folder) {
  std::map<std::string, std::vector<std::uint8_t>> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().lexically_relative(folder).string();
    if (entry.is_symlink()) {
      const std::string target = fs::read_symlink(entry.path()).string();
      files[name] = std::vector<std::uint8_t>(target.begin(), target.end());
    } else if (entry.is_regular_file()) {
      files[name] = read_bytes(entry.path());
    }
  }
  return files;
}

SaveContent save_failure_content(const std::string& data, std::uint8_t media) {
  SaveContent content;
  content.data.assign(data.begin(), data.end());
  content.title = "Farrow";
  content.savedata_title = "Moskel World";
  content.detail = "Chapter " + std::to_string(media);
  content.icon0 = std::vector<std::uint8_t>(100, media);
  content.icon1 = std::vector<std::uint8_t>(200, media + 1);
  content.pic1 = std::vector<std::uint8_t>(300, media + 2);
  content.snd0 = std::vector<std::uint8_t>(400, media + 3);
  return content;
}

class SaveFailureTest : public SavedataTest {
 protected:
  void TearDown() override {
    set_file_fault(nullptr);
    set_rename_pause(nullptr);
    SavedataTest::TearDown();
  }

  // A SAVE request for GAMEA holding data and a new icon, picture and sound.
  void set_new_save(const std::string& data) {
    set_block(3, "GAME", "A");
    put_string(kBuffer, data);
    memory().store32(kParams + block::kDataSize, static_cast<u32>(data.size()));
    put_string(kParams + block::kTitle, "Farrow");
    std::uint32_t at = kBuffer + 0x1000;
    for (const u32 record : {block::kIcon0, block::kIcon1, block::kPic1, block::kSnd0}) {
      for (u32 i = 0; i < 64; ++i) memory().store8(at + i, static_cast<std::uint8_t>(0xC0 + record + i));
      memory().store32(kParams + record, at);
      memory().store32(kParams + record + 4, 64);
      memory().store32(kParams + record + 8, 64);
      at += 0x100;
    }
  }
};

TEST_F(SaveFailureTest, EveryFailedStepLeavesTheEarlierSaveAndItsPreviousCopy) {
  const SaveRequest request{"GAME", "A", "F"};
  const fs::path saves = ms0 / "PSP" / "SAVEDATA";
  // The earlier save and, from the one before it, its previous copy; put
  // back as files before each attempt.
  std::string error;
  ASSERT_TRUE(write_save(ms0, request, save_failure_content("the save before", 1), error)) << error;
  ASSERT_TRUE(write_save(ms0, request, save_failure_content("the earlier save", 5), error)) << error;
  const auto earlier = save_failure_tree(saves);
  ASSERT_EQ(earlier.size(), 8u) << "six files of the save and two of its previous copy";
  auto make_earlier_save = [&] {
    fs::remove_all(saves);
    for (const auto& [name, bytes] : earlier) testing_support::write_bytes(saves / name, bytes);
  };
  set_rename_pause(save_failure_no_pause);

  struct Mode {
    const char* name;
    bool no_hard_links;
    std::map<FileStep, int> failures;  // how often each kind of step was made to fail
  };
  // The previous copy's two files and the save's six are each created,
  // written and synced, and so is the note naming them; the note is renamed
  // into place, then the files: with hard links each earlier file first gets
  // a second name; without, it is renamed aside. Five folder flushes are
  // steps too: both folders before the note, the save-data folder after it,
  // both folders once the files are in.
  const Mode modes[] = {
      {"hard links",
       false,
       {{FileStep::create, 9}, {FileStep::write, 9}, {FileStep::sync, 14}, {FileStep::link, 8}, {FileStep::rename, 9}}},
      {"no hard links",
       true,
       {{FileStep::create, 9}, {FileStep::write, 9}, {FileStep::sync, 14}, {FileStep::rename, 17}}},
  };
  for (const Mode& mode : modes) {
    std::map<FileStep, int> failures;
    for (int n = 1;; ++n) {
      SCOPED_TRACE(std::string(mode.name) + ": step " + std::to_string(n) + " fails");
      ASSERT_LT(n, 200) << "the save never succeeded";
      make_earlier_save();
      set_new_save("the new save");
      save_failure_fault() = SaveFailureFault{};
      save_failure_fault().fail_at = n;
      save_failure_fault().no_hard_links = mode.no_hard_links;
      set_file_fault(save_failure_step);
      u32 code = 0;
      const std::string err = error_of([&] { code = savedata_save(memory(), kParams, "A"); });
      set_file_fault(nullptr);
      if (!save_failure_fault().fired) {
        // Past the last step: the save goes through.
        EXPECT_EQ(code, 0u) << err;
        break;
      }
      ++failures[save_failure_fault().failed_step];
      const SaveResult loaded = load_save_with_fallback(ms0, request);
      EXPECT_EQ(loaded.status, kSaveOk);
      const auto now = save_failure_tree(saves);
      if (save_failure_fault().failed_path.string().find("/.previous/") != std::string::npos) {
        // A previous copy that cannot be made is reported and the save goes
        // on; the previous copy keeps both files of the save before.
        EXPECT_EQ(code, 0u) << err;
        EXPECT_NE(err.find("[savedata] cannot keep the previous save in "), std::string::npos) << err;
        EXPECT_EQ(std::string(loaded.content.data.begin(), loaded.content.data.end()), "the new save");
        EXPECT_EQ(now.size(), 8u);
        // Its folder's flush failing once its files are in: they stand, the
        // earlier save's both, and that they may not outlast a power cut is
        // said. Any other failure keeps the save before.
        const bool folder_flush = save_failure_fault().failed_step == FileStep::sync &&
                                  save_failure_fault().failed_path.filename() == "GAMEA";
        const std::string kept = folder_flush && now.at(".previous/GAMEA/F") == earlier.at("GAMEA/F") ? "GAMEA/"
                                                                                                      : ".previous/GAMEA/";
        EXPECT_EQ(now.at(".previous/GAMEA/F"), earlier.at(kept + "F"));
        EXPECT_EQ(now.at(".previous/GAMEA/PARAM.SFO"), earlier.at(kept + "PARAM.SFO"));
      } else {
        EXPECT_EQ(code, 0x80110385u) << err;
        EXPECT_NE(err.find("[savedata] save failed: cannot write "), std::string::npos) << err;
        // Nothing changed: no file replaced, none added, none left behind.
        EXPECT_EQ(now, earlier);
        EXPECT_EQ(std::string(loaded.content.data.begin(), loaded.content.data.end()), "the earlier save");
        EXPECT_EQ(loaded.content.detail, "Chapter 5");
      }
      if (HasFailure()) return;
    }
    EXPECT_EQ(failures, mode.failures) << mode.name;

    // The save that went through replaced every file, the earlier save is now
    // the previous copy, and nothing temporary is left.
    const SaveResult loaded = load_save_with_fallback(ms0, request);
    EXPECT_EQ(std::string(loaded.content.data.begin(), loaded.content.data.end()), "the new save");
    const auto after = save_failure_tree(saves);
    EXPECT_EQ(after.size(), 8u);
    EXPECT_EQ(after.at("GAMEA/ICON0.PNG").size(), 64u);
    EXPECT_EQ(after.at("GAMEA/SND0.AT3").size(), 64u);
    EXPECT_EQ(after.at(".previous/GAMEA/F"), earlier.at("GAMEA/F"));
    EXPECT_EQ(after.at(".previous/GAMEA/PARAM.SFO"), earlier.at("GAMEA/PARAM.SFO"));
  }
}

// ---- A save stopped at any step ----

// The seam of a child process: each step is told to the parent through a
// pipe as a line "<step> <file name>", and step stop_at is never taken: the
// process is killed there. Step fail_at fails as on a full disk, and a rename
// that failed so fails again on every retry. Without hard links every link
// fails as a FAT file system answers, untold and uncounted.
struct SaveStopSeam {
  int stop_at = 0;
  int fail_at = 0;
  bool no_hard_links = false;
  int report_fd = -1;
  int steps = 0;
  fs::path created_last;  // a write or sync names no file: it is this one's
  fs::path failed_rename;
};

SaveStopSeam& save_stop_seam() {
  static SaveStopSeam seam;
  return seam;
}

std::error_code save_stop_step(FileStep step, const fs::path& path) {
  SaveStopSeam& seam = save_stop_seam();
  if (step == FileStep::link && seam.no_hard_links) return std::make_error_code(std::errc::operation_not_permitted);
  static const char* const kStepNames[] = {"create", "write", "sync", "rename", "link", "remove"};
  if (step == FileStep::create) seam.created_last = path;
  const fs::path& file = path.empty() ? seam.created_last : path;
  const std::string line = std::string(kStepNames[static_cast<int>(step)]) + " " + file.filename().string() + "\n";
  if (::write(seam.report_fd, line.data(), line.size()) < 0) ::_exit(3);
  if (++seam.steps == seam.stop_at) ::raise(SIGKILL);
  const std::error_code full = std::make_error_code(std::errc::no_space_on_device);
  if (step == FileStep::rename && !seam.failed_rename.empty() && path == seam.failed_rename) return full;
  if (seam.steps != seam.fail_at) return {};
  if (step == FileStep::rename) seam.failed_rename = path;
  return full;
}

void save_stop_no_pause(std::chrono::milliseconds) {}

SaveStopSeam stop_seam(bool no_hard_links, int stop_at, int fail_at = 0) {
  SaveStopSeam seam;
  seam.no_hard_links = no_hard_links;
  seam.stop_at = stop_at;
  seam.fail_at = fail_at;
  return seam;
}

// How work done in a child process ended.
struct ChildRun {
  bool stopped = false;            // killed at the step asked for
  int exit_code = 0;               // else what it ended with
  std::vector<std::string> steps;  // every step it told; when stopped, the one not taken is last
};

// Runs work (answering true or false) in a child process under the seam; no
// value when the child ended in any other way than those two.
template <typename Work>
std::optional<ChildRun> run_in_child(SaveStopSeam seam, Work&& work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(pipe_fds[0]);
    seam.report_fd = pipe_fds[1];
    save_stop_seam() = seam;
    set_rename_pause(save_stop_no_pause);
    set_file_fault(save_stop_step);
    ::_exit(work() ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  // The steps come until the child ends (its end of the pipe closes then).
  const std::string told = testing_support::read_to_end_within(pipe_fds[0], "the steps of the child's work");
  ::close(pipe_fds[0]);
  const int status = testing_support::wait_child(pid, "the child doing the work", std::chrono::seconds(30));
  ChildRun run;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
    run.stopped = true;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) <= 1) {
    run.exit_code = WEXITSTATUS(status);
  } else {
    return std::nullopt;
  }
  for (std::size_t at = 0, end; (end = told.find('\n', at)) != std::string::npos; at = end + 1) {
    run.steps.push_back(told.substr(at, end - at));
  }
  return run;
}

// Which save a load answered: the letter of the one save that its data file,
// its PARAM.SFO (the detail) and, when asked, the pictures in folder all
// belong to; 'm' for a mix of saves, '-' for no save.
char which_save(const SaveResult& loaded, const fs::path& pictures,
                const std::vector<std::pair<char, SaveContent>>& saves) {
  if (loaded.status != kSaveOk) return '-';
  for (const auto& [letter, content] : saves) {
    if (loaded.content.data != content.data || loaded.content.detail != content.detail) continue;
    if (!pictures.empty() &&
        (read_bytes(pictures / "ICON0.PNG") != content.icon0 || read_bytes(pictures / "ICON1.PMF") != content.icon1 ||
         read_bytes(pictures / "PIC1.PNG") != content.pic1 || read_bytes(pictures / "SND0.AT3") != content.snd0)) {
      continue;
    }
    return letter;
  }
  return 'm';
}

// Copies the tree at from to to; files that share their data in from (hard
// links) share it in to as well.
void copy_tree_keeping_links(const fs::path& from, const fs::path& to) {
  std::map<std::pair<dev_t, ino_t>, fs::path> copied;
  fs::create_directories(to);
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / entry.path().lexically_relative(from);
    if (entry.is_directory()) {
      fs::create_directories(target);
      continue;
    }
    struct stat status {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0) << entry.path();
    const auto [first, added] = copied.try_emplace({status.st_dev, status.st_ino}, target);
    if (added) {
      fs::copy_file(entry.path(), target);
    } else {
      fs::create_hard_link(first->second, target);
    }
  }
}

// Whether a temporary or second name ("*.tmp") or a note stands under folder.
bool any_temporary_name(const fs::path& folder) {
  if (!fs::exists(folder)) return false;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".tmp" || name.starts_with(".commit") || name.starts_with(".undo")) return true;
  }
  return false;
}

// An earlier save over the save before it (so that it has a previous copy),
// on the memory file system: a kill, unlike a power cut, does not depend on
// what reached the disk.
class SaveStopTest : public SaveFailureTest {
 protected:
  void SetUp() override {
    SaveFailureTest::SetUp();
    ms0 = memory_scratch.path / "ms0";
    savedata_state().root = ms0;
    saves = ms0 / "PSP" / "SAVEDATA";
    folder = saves / "TQWZ73461";
    std::string error;
    ASSERT_TRUE(write_save(ms0, request, before, error)) << error;
    ASSERT_TRUE(write_save(ms0, request, earlier, error)) << error;
    earlier_files = save_failure_tree(saves);
    ASSERT_EQ(earlier_files.size(), 8u) << "six files of the save and two of its previous copy";
  }

  // Puts the earlier save and its previous copy back as files.
  void make_earlier_save() {
    fs::remove_all(saves);
    for (const auto& [name, bytes] : earlier_files) testing_support::write_bytes(saves / name, bytes);
  }

  // The save loaded ('o' the earlier one, 'n' the new one), its pictures
  // included, and its previous copy, read through the fallback once
  // PARAM.SFO is damaged ('b' the save before the earlier one, 'o' the
  // earlier one). Damages the save.
  std::pair<char, char> load_and_fall_back() {
    SaveResult loaded;
    error_of([&] { loaded = load_save_with_fallback(ms0, request); });
    const char load = which_save(loaded, folder, {{'o', earlier}, {'n', now}});
    EXPECT_TRUE(load == 'o' || load == 'n') << "status " << loaded.status << ": " << loaded.message;
    testing_support::write_text(folder / "PARAM.SFO", "damaged");
    SaveResult fallback;
    error_of([&] { fallback = load_save_with_fallback(ms0, request); });
    const char copied = which_save(fallback, {}, {{'b', before}, {'o', earlier}});
    EXPECT_TRUE(copied == 'b' || copied == 'o') << "status " << fallback.status << ": " << fallback.message;
    return {load, copied};
  }

  // The step numbers (from 1) that the steps told name.
  static std::vector<int> steps_named(const std::vector<std::string>& steps, const std::string& name) {
    std::vector<int> found;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (steps[i] == name) found.push_back(static_cast<int>(i) + 1);
    }
    return found;
  }

  bool save_now() {
    std::string error;
    return write_save(ms0, request, now, error);
  }

  testing_support::ScratchDir memory_scratch{testing_support::memory_scratch_base()};
  // The game's own save folder, which the menu's backup copies.
  const SaveRequest request{"TQWZ73461", "", "F"};
  fs::path saves;
  fs::path folder;
  const SaveContent before = save_failure_content("the save before", 1);
  const SaveContent earlier = save_failure_content("the earlier save", 5);
  const SaveContent now = save_failure_content("the new save", 9);
  std::map<std::string, std::vector<std::uint8_t>> earlier_files;
};

TEST_F(SaveStopTest, ASaveStoppedAtAnyStepLoadsTheEarlierOrTheNewSaveWhole) {
  const SaveContent next = save_failure_content("the next save", 13);
  auto names_of = [](const std::map<std::string, std::vector<std::uint8_t>>& files) {
    std::set<std::string> names;
    for (const auto& entry : files) names.insert(entry.first);
    return names;
  };
  const std::set<std::string> save_names = {"F", "PARAM.SFO", "ICON0.PNG", "ICON1.PMF", "PIC1.PNG", "SND0.AT3"};

  for (const bool no_hard_links : {false, true}) {
    const std::string mode = no_hard_links ? "no hard links" : "hard links";
    // One letter per step: the step (create, write, sync, rename, link, x for
    // remove), the save loaded and its previous copy (see load_and_fall_back).
    std::string steps, loads, copies;
    for (int n = 1;; ++n) {
      SCOPED_TRACE(mode + ": stopped at step " + std::to_string(n));
      ASSERT_LT(n, 300) << "the save never ran to its end";
      make_earlier_save();
      const std::optional<ChildRun> run = run_in_child(stop_seam(no_hard_links, n), [&] { return save_now(); });
      ASSERT_TRUE(run) << "the saving process neither ended nor was stopped";
      if (!run->stopped) {
        EXPECT_EQ(run->exit_code, 0);
        EXPECT_EQ(which_save(load_save_with_fallback(ms0, request), folder, {{'n', now}}), 'n');
        break;
      }
      const std::string& step = run->steps.back();
      steps += step.starts_with("remove") ? 'x' : step.front();
      SCOPED_TRACE("the step not taken: " + step);

      // A load alone finishes or undoes the save and leaves no temporary or
      // second name and no note behind (on a copy: nothing else has run).
      const fs::path loaded_copy = memory_scratch.path / "loaded";
      fs::remove_all(loaded_copy);
      copy_tree_keeping_links(ms0, loaded_copy);
      error_of([&] { (void)load_save_with_fallback(loaded_copy, request); });
      EXPECT_FALSE(any_temporary_name(savedata_folder(loaded_copy)));

      // Before anything reads the save: the listing shows the one save, its
      // size counts only the save's own files, and a delete leaves nothing.
      set_block(11, "TQWZ73461", "<>");
      memory().store32(kParams + block::kListing, kRecords);
      memory().store32(kRecords, 4);
      memory().store32(kRecords + 8, kEntries);
      EXPECT_EQ(savedata_list(memory(), kParams), 0u);
      EXPECT_EQ(word(kRecords + 4), 1u);
      std::uint64_t own_bytes = 0;
      for (const auto& entry : fs::directory_iterator(folder)) {
        if (save_names.contains(entry.path().filename().string())) own_bytes += entry.file_size();
      }
      EXPECT_EQ(save_folder_bytes(ms0, request), own_bytes);
      const fs::path copy = memory_scratch.path / "copy";
      fs::remove_all(copy);
      fs::copy(ms0, copy, fs::copy_options::recursive);
      error_of([&] { EXPECT_TRUE(delete_save(copy, request)); });
      EXPECT_TRUE(save_failure_tree(copy / "PSP" / "SAVEDATA").empty());

      // The menu's backup copies one whole save, and nothing else.
      const fs::path backup = memory_scratch.path / "backup";
      fs::remove_all(backup);
      error_of([&] { EXPECT_TRUE(back_up_saves(ms0, backup, true).ok); });
      const char backed_up =
          which_save(read_save(backup / "TQWZ73461", request), backup / "TQWZ73461", {{'o', earlier}, {'n', now}});
      EXPECT_TRUE(backed_up == 'o' || backed_up == 'n') << backed_up;
      EXPECT_EQ(fs::is_directory(backup) ? save_failure_tree(backup).size() : 0, save_names.size());

      // Which memory stick holds the save is told from its PARAM.SFO.
      error_of([&] { EXPECT_TRUE(param_sfo_of(ms0, request)); });
      const auto [load, copied] = load_and_fall_back();
      loads += load;
      copies += copied;

      // The next save leaves no name but the save's own and its previous copy's.
      std::string error;
      error_of([&] { EXPECT_TRUE(write_save(ms0, request, next, error)) << error; });
      EXPECT_EQ(names_of(save_failure_tree(saves)), names_of(earlier_files));
      EXPECT_EQ(which_save(load_save_with_fallback(ms0, request), folder, {{'x', next}}), 'x');
      if (HasFailure()) break;
    }
    std::cout << "[ steps    ] " << mode << ": " << steps << "\n"
              << "[ load     ] " << mode << ": " << loads << "\n"
              << "[ previous ] " << mode << ": " << copies << "\n";
  }
}

TEST_F(SaveStopTest, AStopWhileAStoppedOrFailedSaveIsPutRightStillLeavesAWholeSave) {
  for (const bool no_hard_links : {false, true}) {
    const std::string mode = no_hard_links ? "no hard links" : "hard links";
    make_earlier_save();
    const std::optional<ChildRun> whole = run_in_child(stop_seam(no_hard_links, 0), [&] { return save_now(); });
    ASSERT_TRUE(whole && !whole->stopped && whole->exit_code == 0) << mode;
    // The save folder's data file is the second file named F renamed.
    const std::vector<int> data_renames = steps_named(whole->steps, "rename F.tmp");
    const std::vector<int> icon_renames = steps_named(whole->steps, "rename ICON1.PMF.tmp");
    ASSERT_EQ(data_renames.size(), 2u) << mode;
    ASSERT_EQ(icon_renames.size(), 1u) << mode;

    // A save stopped half-way through its renames, and the load that
    // finishes it stopped at each of its steps in turn: the next load
    // answers the new save whole.
    make_earlier_save();
    ASSERT_TRUE(run_in_child(stop_seam(no_hard_links, icon_renames[0]), [&] { return save_now(); }));
    const fs::path stopped = memory_scratch.path / "stopped";
    fs::remove_all(stopped);
    copy_tree_keeping_links(ms0, stopped);
    for (int n = 1;; ++n) {
      SCOPED_TRACE(mode + ": the finishing load stopped at step " + std::to_string(n));
      ASSERT_LT(n, 100) << "the load never ran to its end";
      fs::remove_all(ms0);
      copy_tree_keeping_links(stopped, ms0);
      const std::optional<ChildRun> load = run_in_child(
          stop_seam(no_hard_links, n), [&] { return load_save_with_fallback(ms0, request).status == kSaveOk; });
      ASSERT_TRUE(load);
      EXPECT_EQ(load_and_fall_back(), std::make_pair('n', 'o'));
      if (!load->stopped || HasFailure()) break;
    }

    // A data file cannot be renamed into place (a full disk), and the save
    // is stopped at each later step in turn: the next load answers a whole
    // save. Once the failure is seen, the previous copy is the one before
    // the earlier save, and when the failed file is the save folder's, the
    // save is the earlier one; when it is the previous copy's, the save goes
    // on.
    struct FailedRename {
      const char* file;
      int step;
      bool save_fails;
    };
    for (const FailedRename& failed : {FailedRename{"the save folder's data file", data_renames[1], true},
                                       FailedRename{"the previous copy's data file", data_renames[0], false}}) {
      // A stop at a later retry of the failed rename leaves what a stop at
      // its first retry does, and is left out.
      make_earlier_save();
      const std::optional<ChildRun> failing =
          run_in_child(stop_seam(no_hard_links, 0, failed.step), [&] { return save_now(); });
      ASSERT_TRUE(failing && !failing->stopped && static_cast<int>(failing->steps.size()) > failed.step) << mode;
      const std::vector<std::string>& steps = failing->steps;
      auto later_retry = [&](int n) {
        const std::string& line = steps[static_cast<std::size_t>(failed.step) - 1];
        return n - 1 > failed.step && n <= static_cast<int>(steps.size()) &&
               steps[static_cast<std::size_t>(n) - 1] == line && steps[static_cast<std::size_t>(n) - 2] == line;
      };
      for (int n = failed.step + 1;; ++n) {
        SCOPED_TRACE(mode + ": " + failed.file + " not renamed, stopped at step " + std::to_string(n));
        ASSERT_LT(n, 300) << "the save never ran to its end";
        if (later_retry(n)) continue;
        make_earlier_save();
        const std::optional<ChildRun> run =
            run_in_child(stop_seam(no_hard_links, n, failed.step), [&] { return save_now(); });
        ASSERT_TRUE(run);
        // The steps taken (a stopped child's last step was not).
        const auto taken = run->steps | std::views::take(run->steps.size() - (run->stopped ? 1 : 0));
        const bool undoing =
            std::ranges::any_of(taken, [](const std::string& step) { return step == "rename .commit.TQWZ73461"; });
        const auto [load, copied] = load_and_fall_back();
        if (undoing) {
          EXPECT_EQ(copied, 'b');
          if (failed.save_fails) {
            EXPECT_EQ(load, 'o');
          }
        }
        if (!run->stopped) {
          EXPECT_EQ(run->exit_code, failed.save_fails ? 1 : 0) << "the save reports its failure, and only its own";
          break;
        }
        if (HasFailure()) break;
      }
    }
  }
}

// ---- A stopped save that lost a file, and notes that are not its own ----

// Each file's length and a hash of its bytes, for short messages.
std::map<std::string, std::string> summary(const std::map<std::string, std::vector<std::uint8_t>>& files) {
  std::map<std::string, std::string> lines;
  for (const auto& [name, bytes] : files) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const std::uint8_t byte : bytes) hash = (hash ^ byte) * 1099511628211ull;
    lines[name] = std::to_string(bytes.size()) + " bytes, hash " + std::to_string(hash);
  }
  return lines;
}

// The steps of a whole save of content over what the stick holds now (run in
// a child, so that nothing changes here).
std::vector<std::string> steps_of_a_whole_save(const fs::path& root, const SaveRequest& request,
                                               const SaveContent& content, bool no_hard_links) {
  const fs::path copy = root.parent_path() / (root.filename().string() + "-steps");
  fs::remove_all(copy);
  fs::copy(root, copy, fs::copy_options::recursive);
  const std::optional<ChildRun> run = run_in_child(stop_seam(no_hard_links, 0), [&] {
    std::string error;
    return write_save(copy, request, content, error);
  });
  fs::remove_all(copy);
  EXPECT_TRUE(run && !run->stopped && run->exit_code == 0);
  return run ? run->steps : std::vector<std::string>{};
}

// The number (from 1) of the nth step told as step, or 0.
int step_number(const std::vector<std::string>& steps, const std::string& step, int nth = 1) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i] == step && --nth == 0) return static_cast<int>(i) + 1;
  }
  return 0;
}

TEST_F(SaveStopTest, AStoppedSaveThatLostANewFileIsUndone) {
  struct Case {
    const char* what;
    bool no_hard_links;
    bool earlier_without_icon1;  // the new save adds ICON1.PMF
    const char* step;            // the stop comes at this step ...
    int nth;                     // ... the nth time it comes ...
    int later;                   // ... or that many steps later
    const char* lost;            // the file of the save folder lost after the stop
  };
  const Case cases[] = {
      {"a new picture lost once the note is in place", false, true, "rename .commit-part.TQWZ73461", 1, 1,
       "ICON1.PMF.tmp"},
      {"the data file lost after the earlier one moved aside", true, false, "rename F.tmp", 2, 0, "F.tmp"},
      {"the data file lost after the earlier one got a second name", false, false, "rename F.tmp", 2, 0, "F.tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SaveContent older = before;
    SaveContent old = earlier;
    if (c.earlier_without_icon1) {
      older.icon1.clear();
      old.icon1.clear();
    }
    fs::remove_all(saves);
    std::string error;
    ASSERT_TRUE(write_save(ms0, request, older, error)) << error;
    ASSERT_TRUE(write_save(ms0, request, old, error)) << error;
    const auto old_files = save_failure_tree(saves);
    ASSERT_EQ(fs::exists(folder / "ICON1.PMF"), !c.earlier_without_icon1);

    const int step = step_number(steps_of_a_whole_save(ms0, request, now, c.no_hard_links), c.step, c.nth);
    ASSERT_GT(step, 0);
    const int stop_at = step + c.later;
    const std::optional<ChildRun> run = run_in_child(stop_seam(c.no_hard_links, stop_at), [&] { return save_now(); });
    ASSERT_TRUE(run && run->stopped);
    ASSERT_TRUE(fs::remove(folder / c.lost)) << "a power cut loses " << c.lost;

    SaveResult loaded;
    const std::string told = error_of([&] { loaded = load_save_with_fallback(ms0, request); });
    EXPECT_EQ(which_save(loaded, folder, {{'o', old}, {'n', now}}), 'o') << told;
    EXPECT_EQ(summary(save_failure_tree(saves)), summary(old_files))
        << "the earlier save and its previous copy whole, nothing left";
  }
}

TEST_F(SaveStopTest, AnUndoNeverPutsTheEarlierFileBackOverOneTheSaveDidNotWrite) {
  for (const bool no_hard_links : {false, true}) {
    SCOPED_TRACE(no_hard_links ? "no hard links" : "hard links");
    make_earlier_save();
    // Stopped at its last rename: the data file is the new one, PARAM.SFO
    // still the earlier one.
    const int last = step_number(steps_of_a_whole_save(ms0, request, now, no_hard_links), "rename PARAM.SFO.tmp", 2);
    ASSERT_GT(last, 0);
    const std::optional<ChildRun> run = run_in_child(stop_seam(no_hard_links, last), [&] { return save_now(); });
    ASSERT_TRUE(run && run->stopped);
    ASSERT_EQ(read_bytes(folder / "F"), now.data);
    // A new file is lost, and the player puts a data file in place by hand.
    ASSERT_TRUE(fs::remove(folder / "PARAM.SFO.tmp"));
    testing_support::write_text(folder / "F", "restored by hand");

    SaveResult loaded;
    const std::string told = error_of([&] { loaded = load_save_with_fallback(ms0, request); });
    EXPECT_EQ(std::string(loaded.content.data.begin(), loaded.content.data.end()), "restored by hand") << told;
    const std::vector<std::uint8_t> on_disk = read_bytes(folder / "F");
    EXPECT_EQ(std::string(on_disk.begin(), on_disk.end()), "restored by hand") << told;
    // The files the save did write are undone.
    EXPECT_EQ(read_bytes(folder / "ICON0.PNG"), earlier.icon0);
    EXPECT_EQ(read_bytes(folder / "PARAM.SFO"), earlier_files.at("TQWZ73461/PARAM.SFO"));
  }
}

TEST_F(SaveStopTest, ASaveFolderThatLostItsParamSfoLoadsItsPreviousCopy) {
  make_earlier_save();
  ASSERT_TRUE(fs::remove(folder / "PARAM.SFO"));
  SaveResult loaded;
  error_of([&] { loaded = load_save_with_fallback(ms0, request); });
  EXPECT_EQ(which_save(loaded, {}, {{'o', earlier}, {'b', before}}), 'b') << loaded.status << ": " << loaded.message;
  EXPECT_EQ(loaded.message, "PARAM.SFO is missing; loaded the save before it instead");
  // The game's own load answers it too.
  set_block(2, "TQWZ73461", "");
  memory().store32(kParams + block::kBufferSize, 4096);
  const std::string told = error_of([&] { EXPECT_EQ(savedata_load(memory(), kParams, ""), 0u); });
  EXPECT_EQ(word(kParams + block::kDataSize), before.data.size()) << told;
}

TEST_F(SaveStopTest, AStaleOrPlantedNoteLeavesTheSaveAndItsPreviousCopyWhole) {
  // The note of a first save of content (every file new), as a save stopped
  // right after putting it in place leaves it.
  auto note_of_a_stopped_first_save = [&](const SaveContent& content) {
    const fs::path stick = memory_scratch.path / "first";
    fs::remove_all(stick);
    fs::create_directories(stick);
    const int stop_at =
        step_number(steps_of_a_whole_save(stick, request, content, false), "rename .commit-part.TQWZ73461") + 1;
    EXPECT_GT(stop_at, 1);
    EXPECT_TRUE(run_in_child(stop_seam(false, stop_at), [&] {
      std::string error;
      return write_save(stick, request, content, error);
    }));
    return read_bytes(savedata_folder(stick) / ".commit.TQWZ73461");
  };
  auto text_note = [](const std::string& entries) {
    const std::string text = "farrow save commit 1\n" + entries;
    return std::vector<std::uint8_t>(text.begin(), text.end());
  };
  using namespace std::string_literals;
  const std::string all_new = "P0F\0P0PARAM.SFO\0S0ICON0.PNG\0S0ICON1.PMF\0S0PIC1.PNG\0S0SND0.AT3\0S0F\0S0PARAM.SFO\0"s;

  struct Case {
    const char* what;
    const char* note;  // its name
    std::vector<std::uint8_t> bytes;
    const char* beside;  // a temporary name standing in the save folder, or none
  };
  const Case cases[] = {
      {"an undo note marking every file new", ".undo.TQWZ73461", text_note(all_new), nullptr},
      {"an undo note marking PARAM.SFO new", ".undo.TQWZ73461", text_note("S0PARAM.SFO\0"s), nullptr},
      {"a commit note naming a file that is not there", ".commit.TQWZ73461", text_note(all_new + "S0DATA2.BIN\0"s),
       nullptr},
      {"an undo note marking every file new, a temporary name beside", ".undo.TQWZ73461", text_note(all_new),
       "PIC1.PNG.tmp"},
      {"the note that wrote this very save, kept beside it", ".undo.TQWZ73461", note_of_a_stopped_first_save(earlier),
       nullptr},
      {"the note of another save, a temporary name beside", ".undo.TQWZ73461", note_of_a_stopped_first_save(now),
       "PIC1.PNG.tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.bytes.empty());
    make_earlier_save();
    testing_support::write_bytes(saves / c.note, c.bytes);
    if (c.beside != nullptr) testing_support::write_text(folder / c.beside, "left by a stopped save");
    SaveResult loaded;
    const std::string told = error_of([&] { loaded = load_save_with_fallback(ms0, request); });
    EXPECT_EQ(which_save(loaded, folder, {{'o', earlier}}), 'o') << told;
    EXPECT_EQ(summary(save_failure_tree(saves)), summary(earlier_files)) << told;
  }
}

TEST_F(SaveStopTest, ASaveStoppedUnderANoteOfTheFirstFormatIsStillFinished) {
  // The note a program before lengths and digests wrote for this save.
  using namespace std::string_literals;
  const std::string first_format =
      "farrow save commit 1\nP1F\0P1PARAM.SFO\0S1ICON0.PNG\0S1ICON1.PMF\0S1PIC1.PNG\0"
      "S1SND0.AT3\0S1F\0S1PARAM.SFO\0"s;
  struct Case {
    const char* what;
    bool no_hard_links;
    const char* step;  // the stop comes at this step ...
    int nth;           // ... the nth time it comes ...
    int later;         // ... or that many steps later
  };
  const Case cases[] = {
      {"stopped once the note is in place", false, "rename .commit-part.TQWZ73461", 1, 1},
      {"stopped with the earlier data file moved aside", true, "rename F.tmp", 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_earlier_save();
    const int step = step_number(steps_of_a_whole_save(ms0, request, now, c.no_hard_links), c.step, c.nth);
    ASSERT_GT(step, 0);
    const std::optional<ChildRun> run =
        run_in_child(stop_seam(c.no_hard_links, step + c.later), [&] { return save_now(); });
    ASSERT_TRUE(run && run->stopped);
    testing_support::write_text(saves / ".commit.TQWZ73461", first_format);
    EXPECT_EQ(load_and_fall_back(), std::make_pair('n', 'o'));
    EXPECT_FALSE(any_temporary_name(saves));
  }
}

// ---- An import or a backup stopped at any step ----

// What a stop at each step left: one letter per step for the step (as in
// ASaveStoppedAtAnyStepLoadsTheEarlierOrTheNewSaveWhole) and one for what the
// next operation found ('o' the earlier save or backup, 'n' the new one, 'm' a
// mix of both, '-' none), printed with the count of each.
struct StopTable {
  std::string steps;
  std::string found;

  void print(const std::string& what) const {
    std::cout << "[ steps    ] " << what << ": " << steps << "\n"
              << "[ found    ] " << what << ": " << found << "\n"
              << "[ counts   ] " << what << ": " << found.size() << " steps: earlier " << std::ranges::count(found, 'o')
              << ", new " << std::ranges::count(found, 'n') << ", mixed " << std::ranges::count(found, 'm') << ", none "
              << std::ranges::count(found, '-') << "\n";
  }
};

// The names in folder that begin with '.', in name order.
std::vector<std::string> hidden_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with('.')) names.push_back(name);
  }
  std::ranges::sort(names);
  return names;
}

// Runs work in a child stopped at step 1, 2, ... until it runs to its end;
// before each run prepare puts the earlier state back, after each stop
// next_operation does what the player would do next and answers the letter of
// what it found.
template <typename Prepare, typename Work, typename Next>
StopTable stop_at_every_step(const std::string& what, Prepare&& prepare, Work&& work, Next&& next_operation) {
  StopTable table;
  for (int n = 1;; ++n) {
    SCOPED_TRACE(what + ": stopped at step " + std::to_string(n));
    EXPECT_LT(n, 200) << "it never ran to its end";
    if (n >= 200) break;
    prepare();
    const std::optional<ChildRun> run = run_in_child(stop_seam(false, n), work);
    EXPECT_TRUE(run) << "the process neither ended nor was stopped";
    if (!run) break;
    if (!run->stopped) {
      EXPECT_EQ(run->exit_code, 0) << "it ran to its end";
      break;
    }
    const std::string& step = run->steps.back();
    SCOPED_TRACE("the step not taken: " + step);
    table.steps += step.starts_with("remove") ? 'x' : step.front();
    table.found += next_operation();
  }
  return table;
}

TEST_F(SaveStopTest, AnImportStoppedAtAnyStepLeavesTheEarlierOrTheImportedSaveWhole) {
  // The save to import lies on another memory stick.
  const fs::path elsewhere = memory_scratch.path / "elsewhere";
  std::string error;
  ASSERT_TRUE(write_save(elsewhere, request, now, error)) << error;
  const ImportCandidate candidate = check_import(savedata_folder(elsewhere) / "TQWZ73461");
  ASSERT_EQ(candidate.problem, "");
  const fs::path replaced_folder = saves / ".backup" / "2026-03-07_09-05-33";
  const fs::path replaced = replaced_folder / "TQWZ73461";

  const StopTable table = stop_at_every_step(
      "import", [&] { make_earlier_save(); }, [&] { return import_save(candidate, ms0, replaced_folder).ok; },
      [&] {
        // The game loads its save: the earlier one or the imported one, and
        // the earlier one is kept aside when the imported one took its place.
        SaveResult loaded;
        error_of([&] { loaded = load_save_with_fallback(ms0, request); });
        const char found = which_save(loaded, folder, {{'o', earlier}, {'n', now}});
        EXPECT_TRUE(found == 'o' || found == 'n') << "status " << loaded.status << ": " << loaded.message;
        if (found == 'n') {
          EXPECT_EQ(which_save(read_save(replaced, request), replaced, {{'o', earlier}}), 'o');
        } else {
          EXPECT_FALSE(fs::exists(replaced));
        }
        EXPECT_EQ(list_game_saves(ms0), std::vector<std::string>{"TQWZ73461"});
        std::vector<std::string> leftovers = hidden_names(saves);
        std::erase_if(leftovers, [](const std::string& name) { return name == ".backup" || name == ".previous"; });
        EXPECT_EQ(leftovers, std::vector<std::string>{}) << "no hidden leftover";
        return found;
      });
  table.print("import");
}

TEST_F(SaveStopTest, ADeleteStoppedAtAnyStepLeavesTheSaveOrNothing) {
  const SaveContent next = save_failure_content("the next save", 13);
  const StopTable table = stop_at_every_step(
      "delete", [&] { make_earlier_save(); },
      [&] {
        // The save chooser's delete.
        set_block(12, "TQWZ73461", "");
        return savedata_delete(memory(), kParams, "") == 0;
      },
      [&] {
        // The save and its previous copy are both there or both gone: a load
        // answers the earlier save or nothing ('n': deleted), never the
        // previous copy alone ('m').
        SaveResult loaded;
        error_of([&] { loaded = load_save_with_fallback(ms0, request); });
        const char found = which_save(loaded, folder, {{'o', earlier}, {'m', before}});
        EXPECT_TRUE(found == 'o' || found == '-') << "status " << loaded.status << ": " << loaded.message;
        std::vector<std::string> leftovers = hidden_names(saves);
        std::erase(leftovers, ".previous");
        EXPECT_EQ(leftovers, std::vector<std::string>{}) << "no hidden leftover";
        if (found == '-') {
          EXPECT_FALSE(fs::exists(saves / ".previous" / "TQWZ73461"));
        }
        // The next save is whole.
        std::string error;
        EXPECT_TRUE(write_save(ms0, request, next, error)) << error;
        EXPECT_EQ(which_save(load_save_with_fallback(ms0, request), folder, {{'x', next}}), 'x');
        return found == '-' ? 'n' : found;
      });
  table.print("delete");
}

// A delete stopped at any step and then a save of the same slot before
// anything else looks at it (the game saves first): the stopped delete is
// finished before the save makes its folder, so the save is made, whole.
TEST_F(SaveStopTest, ASaveRightAfterADeleteStoppedAtAnyStepIsMade) {
  const SaveContent next = save_failure_content("the next save", 13);
  const StopTable table = stop_at_every_step(
      "delete", [&] { make_earlier_save(); },
      [&] {
        set_block(12, "TQWZ73461", "");
        return savedata_delete(memory(), kParams, "") == 0;
      },
      [&] {
        std::string error;
        bool saved = false;
        const std::string told = error_of([&] { saved = write_save(ms0, request, next, error); });
        EXPECT_TRUE(saved) << error << told;
        SaveResult loaded;
        error_of([&] { loaded = load_save_with_fallback(ms0, request); });
        const char found = which_save(loaded, folder, {{'x', next}});
        EXPECT_EQ(found, 'x') << "status " << loaded.status << ": " << loaded.message;
        return saved ? found : 'f';
      });
  table.print("a save after a stopped delete");
}

TEST_F(SaveStopTest, AnImportNoteOrALinkNeverMovesASaveAcrossTheSaveFoldersEdge) {
  using namespace std::string_literals;
  // Beside the memory stick, a folder holding a save-like folder; another
  // game's save in PSP/SAVEDATA; and an imported copy for a staging folder.
  const fs::path outside = memory_scratch.path / "outside";
  const fs::path elsewhere = memory_scratch.path / "elsewhere";
  const SaveRequest other{"OTHERGAME", "", "F"};
  std::string error;
  ASSERT_TRUE(write_save(elsewhere, request, now, error)) << error;
  ASSERT_TRUE(write_save(elsewhere, other, save_failure_content("another game's save", 20), error)) << error;
  const fs::path copy = savedata_folder(elsewhere) / "TQWZ73461";
  auto make_outside = [&] {
    fs::remove_all(outside);
    fs::create_directories(outside / "2026-03-07_09-05-33");
    fs::copy(copy, outside / "2026-03-07_09-05-33" / "TQWZ73461");
  };
  make_outside();
  // The files under a folder, none when it is gone.
  auto files_under = [](const fs::path& at) {
    return fs::is_directory(at) ? summary(save_failure_tree(at)) : std::map<std::string, std::string>{};
  };
  const auto outside_files = files_under(outside);
  const fs::path staging = saves / ".import-TQWZ73461";

  enum class Backup { folder, linked_outside, linked_to_saves, stamp_linked_outside };
  struct Case {
    const char* what;
    Backup backup;      // what stands at PSP/SAVEDATA/.backup
    fs::path named;     // the path the note names
    bool with_staging;  // a complete copy waits in the staging folder
    bool save_missing;  // the save is gone from its name (its previous copy is whole)
    // A note of the one replace (base/replace.h) in PSP/SAVEDATA: its tag and
    // its one item ("<name>\t<new one>\t<aside>"); without, the note of the
    // import of an earlier version, naming the path.
    const char* tag = nullptr;
    const char* item = nullptr;
  };
  const fs::path stamp = "2026-03-07_09-05-33";
  const fs::path up_to_outside = fs::path(".backup") / ".." / ".." / ".." / ".." / "outside";
  const Case cases[] = {
      {"an absolute path outside, the save gone", Backup::folder, outside / stamp / "TQWZ73461", false, true},
      {"an absolute path outside, a copy waiting", Backup::folder, outside / "new" / "TQWZ73461", true, false},
      {"../ out of .backup, the save gone", Backup::folder, saves / up_to_outside / stamp / "TQWZ73461", false, true},
      {"../ out of .backup, a copy waiting", Backup::folder, saves / up_to_outside / "new" / "TQWZ73461", true, false},
      {"../ to another game's save", Backup::folder, saves / ".backup" / "x" / ".." / ".." / "OTHERGAME", false, true},
      {"another game's save", Backup::folder, saves / "OTHERGAME", false, true},
      {"another game's name below .backup", Backup::folder, saves / ".backup" / stamp / "OTHERGAME", true, false},
      {".backup linked outside, the save gone", Backup::linked_outside, saves / ".backup" / stamp / "TQWZ73461", false,
       true},
      {".backup linked outside, a copy waiting", Backup::linked_outside, saves / ".backup" / "new" / "TQWZ73461", true,
       false},
      {".backup linked to PSP/SAVEDATA, another game's save", Backup::linked_to_saves, saves / ".backup" / "OTHERGAME",
       false, true},
      {".backup linked to PSP/SAVEDATA, a copy waiting", Backup::linked_to_saves,
       saves / ".backup" / stamp / "TQWZ73461", true, false},
      {"the time-stamp folder linked outside, the save gone", Backup::stamp_linked_outside,
       saves / ".backup" / stamp / "TQWZ73461", false, true},
      {"a replace note setting the save aside through a link", Backup::linked_outside,
       saves / ".backup" / "new" / "TQWZ73461", true, false, "import-TQWZ73461",
       "TQWZ73461\t.import-TQWZ73461\t.backup/new/TQWZ73461"},
      {"a replace note setting the save aside up and out", Backup::folder, outside / "new" / "TQWZ73461", true, false,
       "import-TQWZ73461", "TQWZ73461\t.import-TQWZ73461\t../../../../outside/new/TQWZ73461"},
      {"a replace note of the import naming another game's save", Backup::folder,
       saves / ".backup" / "new" / "OTHERGAME", true, false, "import-TQWZ73461",
       "OTHERGAME\t.import-TQWZ73461\t.backup/new/OTHERGAME"},
      {"a replace note of the import bringing another game's save in", Backup::folder,
       saves / ".backup" / "new" / "TQWZ73461", false, false, "import-TQWZ73461",
       "TQWZ73461\tOTHERGAME\t.backup/new/TQWZ73461"},
      {"a replace note of the delete naming another game's save", Backup::folder, saves / ".OTHERGAME.deleting", false,
       false, "delete-TQWZ73461", "OTHERGAME\t\t.OTHERGAME.deleting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_earlier_save();
    make_outside();
    ASSERT_TRUE(write_save(ms0, other, save_failure_content("another game's save", 20), error)) << error;
    const auto other_files = files_under(saves / "OTHERGAME");
    switch (c.backup) {
      case Backup::folder:
        break;
      case Backup::linked_outside:
        fs::create_directory_symlink(outside, saves / ".backup");
        break;
      case Backup::linked_to_saves:
        fs::create_directory_symlink(saves, saves / ".backup");
        break;
      case Backup::stamp_linked_outside:
        fs::create_directories(saves / ".backup");
        fs::create_directory_symlink(outside / stamp, saves / ".backup" / stamp);
        break;
    }
    if (c.save_missing) fs::remove_all(folder);
    if (c.with_staging) fs::copy(copy, staging);
    if (c.tag != nullptr) {
      testing_support::write_text(saves / (".replace-"s + c.tag),
                                  "replace 1\nstate moving\nitem\t1\t1\t"s + c.item + "\n");
    } else {
      testing_support::write_text(saves / ".importing.TQWZ73461", "farrow save import 1\n" + c.named.string() + "\0"s);
    }
    const bool named_existed = fs::exists(c.named);

    SaveResult loaded;
    const std::string told = error_of([&] { loaded = load_save_with_fallback(ms0, request); });
    // The save stays at its name and loads; a save that was gone stays gone,
    // and its previous copy loads.
    if (c.save_missing) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << told;
      EXPECT_EQ(which_save(loaded, {}, {{'o', earlier}, {'b', before}}), 'b') << told;
    } else {
      EXPECT_EQ(which_save(loaded, folder, {{'o', earlier}, {'n', now}}), 'o') << told;
    }
    // Nothing appeared at the named place, nothing moved across the edge and
    // the other game's save is as it was.
    EXPECT_EQ(fs::exists(c.named), named_existed) << told;
    EXPECT_EQ(files_under(outside), outside_files) << told;
    EXPECT_EQ(files_under(saves / "OTHERGAME"), other_files) << told;
    EXPECT_FALSE(fs::exists(fs::symlink_status(saves / ".importing.TQWZ73461"))) << told;
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging))) << told;
  }

  // An import itself moves no save out through a link at .backup, nor into
  // another save's name: it refuses before anything moves.
  const ImportCandidate candidate = check_import(copy);
  ASSERT_EQ(candidate.problem, "");
  for (const Backup backup : {Backup::linked_outside, Backup::linked_to_saves, Backup::stamp_linked_outside}) {
    SCOPED_TRACE(static_cast<int>(backup));
    make_earlier_save();
    make_outside();
    if (backup == Backup::stamp_linked_outside) {
      fs::create_directories(saves / ".backup");
      fs::create_directory_symlink(outside / stamp, saves / ".backup" / stamp);
    } else {
      fs::create_directory_symlink(backup == Backup::linked_outside ? outside : saves, saves / ".backup");
    }
    const ImportResult result = import_save(candidate, ms0, saves / ".backup" / stamp);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "cannot move the current save aside: Too many levels of symbolic links");
    EXPECT_EQ(which_save(load_save_with_fallback(ms0, request), folder, {{'o', earlier}}), 'o');
    EXPECT_EQ(files_under(outside), outside_files);
    EXPECT_FALSE(fs::exists(saves / stamp));
    EXPECT_EQ(hidden_names(saves), (std::vector<std::string>{".backup", ".previous"}));
  }
}

// What the player is told when something stands where a save's own file or
// note goes, or when a delete's clean-up fails once the save is gone: the
// path below the data folder, what to do, and the truth about the save.
TEST_F(SaveStopTest, InTheWayAndCleanUpFailuresAreToldTruly) {
  // A folder at the save's commit note fails every save of the slot: it is
  // named, with what to do.
  fs::create_directories(saves / ".commit.TQWZ73461");
  std::string error;
  EXPECT_FALSE(write_save(ms0, request, now, error));
  EXPECT_EQ(error, "cannot write " + folder.string() +
                       ": \"ms0/PSP/SAVEDATA/.commit.TQWZ73461\" in the data folder is in the way. Move it away, "
                       "then try again.");
  fs::remove(saves / ".commit.TQWZ73461");
  EXPECT_TRUE(write_save(ms0, request, now, error)) << error;

  // So does a folder at a temporary name of one of the save's own files.
  for (const std::string& name : {request.file_name + ".tmp", std::string("PARAM.SFO.tmp"),
                                  request.file_name + ".old.tmp", std::string("PARAM.SFO.old.tmp")}) {
    SCOPED_TRACE(name);
    fs::create_directories(folder / name / "inside");
    EXPECT_FALSE(write_save(ms0, request, now, error));
    EXPECT_EQ(error, "cannot write " + folder.string() + ": \"ms0/PSP/SAVEDATA/TQWZ73461/" + name +
                         "\" in the data folder is in the way. Move it away, then try again.");
    EXPECT_EQ(which_save(load_save_with_fallback(ms0, request), folder, {{'n', now}}), 'n');
    fs::remove_all(folder / name);
  }
  EXPECT_TRUE(write_save(ms0, request, now, error)) << error;

  // A folder at the import's note: the import names it and leaves no copy.
  const fs::path elsewhere = memory_scratch.path / "elsewhere";
  ASSERT_TRUE(write_save(elsewhere, request, earlier, error)) << error;
  const ImportCandidate candidate = check_import(savedata_folder(elsewhere) / "TQWZ73461");
  ASSERT_EQ(candidate.problem, "");
  fs::create_directories(saves / ".replace-import-TQWZ73461");
  ImportResult imported;
  (void)error_of([&] { imported = import_save(candidate, ms0, saves / ".backup" / "2026-03-07_09-05-33"); });
  EXPECT_FALSE(imported.ok);
  EXPECT_EQ(imported.message,
            "cannot move the imported save into place: \"ms0/PSP/SAVEDATA/.replace-import-TQWZ73461\" in the data "
            "folder is in the way. Move it away, then try again.");
  EXPECT_FALSE(fs::exists(fs::symlink_status(saves / ".import-TQWZ73461")));
  EXPECT_EQ(which_save(load_save_with_fallback(ms0, request), folder, {{'n', now}}), 'n');
  fs::remove(saves / ".replace-import-TQWZ73461");

  // The delete's removal of what it set aside is refused (EACCES): the save
  // is gone, and the delete says so; the next look cleans up.
  static int refusals = 0;
  refusals = 0;
  set_file_fault([](FileStep step, const fs::path& path) -> std::error_code {
    if (step == FileStep::remove && path.filename().string().ends_with(".deleting")) {
      ++refusals;
      return std::make_error_code(std::errc::permission_denied);
    }
    return {};
  });
  bool deleted = false;
  const std::string told = error_of([&] { deleted = delete_save(ms0, request); });
  set_file_fault(nullptr);
  EXPECT_GT(refusals, 0);
  EXPECT_TRUE(deleted) << told;
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  EXPECT_NE(told.find("Permission denied"), std::string::npos) << told;
  (void)error_of([&] { (void)load_save_with_fallback(ms0, request); });
  EXPECT_EQ(hidden_names(saves), (std::vector<std::string>{".previous"}));
}

TEST_F(SaveStopTest, ABackupStoppedAtAnyStepLeavesTheEarlierOrTheNewBackupWhole) {
  // The earlier backup holds the save before the earlier one; the new backup
  // copies the earlier save.
  const fs::path old_stick = memory_scratch.path / "old-stick";
  const fs::path earlier_backup = memory_scratch.path / "earlier-backup";
  std::string error;
  ASSERT_TRUE(write_save(old_stick, request, before, error)) << error;
  ASSERT_TRUE(back_up_saves(old_stick, earlier_backup, false).ok);
  const fs::path destination = memory_scratch.path / "backups";
  const fs::path backup = destination / "TQWZ73461";
  auto backup_found = [&] { return which_save(read_save(backup, request), backup, {{'o', before}, {'n', earlier}}); };

  const StopTable table = stop_at_every_step(
      "backup",
      [&] {
        make_earlier_save();
        fs::remove_all(destination);
        fs::copy(earlier_backup, destination, fs::copy_options::recursive);
      },
      [&] { return back_up_saves(ms0, destination, true).ok; },
      [&] {
        // The saves screens first look for earlier backups in the folder.
        std::vector<std::string> in_the_way;
        error_of([&] { in_the_way = saves_in_destination(ms0, destination); });
        const char found = backup_found();
        EXPECT_TRUE(found == 'o' || found == 'n') << found;
        EXPECT_EQ(in_the_way, std::vector<std::string>{"TQWZ73461"});
        EXPECT_EQ(hidden_names(destination), std::vector<std::string>{}) << "no hidden leftover";
        // The next backup replaces whatever stood there.
        EXPECT_TRUE(back_up_saves(ms0, destination, true).ok);
        EXPECT_EQ(backup_found(), 'n');
        EXPECT_EQ(save_failure_tree(destination).size(), 6u);
        return found;
      });
  table.print("backup");
  // Once the earlier backup has its hidden name the new copy is complete, and
  // it is the one that takes the backup's name; before, the earlier one stays.
  std::string expected;
  for (std::size_t i = 0; i < table.steps.size(); ++i) {
    expected += table.steps.substr(0, i).find('r') != std::string::npos ? 'n' : 'o';
  }
  EXPECT_EQ(table.found, expected) << "steps " << table.steps;
}

TEST_F(SaveStopTest, ARestoreListsABackupStoppedBetweenItsRenames) {
  const fs::path old_stick = memory_scratch.path / "old-stick";
  const fs::path destination = memory_scratch.path / "backups";
  std::string error;
  ASSERT_TRUE(write_save(old_stick, request, before, error)) << error;
  ASSERT_TRUE(back_up_saves(old_stick, destination, false).ok);
  make_earlier_save();
  const fs::path steps_copy = memory_scratch.path / "backups-steps";
  fs::copy(destination, steps_copy, fs::copy_options::recursive);
  const std::optional<ChildRun> whole =
      run_in_child(stop_seam(false, 0), [&] { return back_up_saves(ms0, steps_copy, true).ok; });
  ASSERT_TRUE(whole && !whole->stopped);
  const int last_rename = step_number(whole->steps, "rename .TQWZ73461.partial");
  ASSERT_GT(last_rename, 0);

  const fs::path earlier_backup = memory_scratch.path / "earlier-backup";
  fs::copy(destination, earlier_backup, fs::copy_options::recursive);
  const fs::path backup = destination / "TQWZ73461";
  // Stopped as the complete copy was to take the backup's name; an earlier
  // version of the program left the same names without a note.
  for (const bool with_note : {true, false}) {
    SCOPED_TRACE(with_note ? "stopped under the note" : "stopped by an earlier version, without a note");
    fs::remove_all(destination);
    fs::copy(earlier_backup, destination, fs::copy_options::recursive);
    const std::optional<ChildRun> run =
        run_in_child(stop_seam(false, last_rename), [&] { return back_up_saves(ms0, destination, true).ok; });
    ASSERT_TRUE(run && run->stopped);
    if (!with_note) {
      ASSERT_TRUE(fs::remove(destination / ".replace-backup-TQWZ73461"));
    }
    std::vector<std::string> hidden = {".TQWZ73461.partial", ".TQWZ73461.replaced"};
    if (with_note) hidden.push_back(".replace-backup-TQWZ73461");
    ASSERT_EQ(hidden_names(destination), hidden);
    ASSERT_FALSE(fs::exists(backup));

    // The restore's list of the folder shows the new backup.
    const std::vector<ImportCandidate> found = find_importable_saves(destination);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "TQWZ73461");
    EXPECT_EQ(found[0].problem, "");
    EXPECT_EQ(found[0].path, backup);
    EXPECT_EQ(which_save(read_save(backup, request), backup, {{'o', before}, {'n', earlier}}), 'n');
    EXPECT_EQ(hidden_names(destination), std::vector<std::string>{});
  }
}

TEST_F(SaveStopTest, AnImportNoteNeverRemovesTheSaveItSetAside) {
  using namespace std::string_literals;
  // A save an earlier import replaced lies below .backup; an import keeps
  // what it sets aside, so no note of an import (one asking that the save
  // set aside be removed is not the import's) removes it.
  const fs::path kept = saves / ".backup" / "2026-03-07_09-05-33" / "TQWZ73461";
  const fs::path staging = saves / ".import-TQWZ73461";
  const fs::path elsewhere = memory_scratch.path / "elsewhere";
  std::string error;
  ASSERT_TRUE(write_save(elsewhere, request, now, error)) << error;
  struct Case {
    const char* state;
    bool with_staging;
  };
  for (const Case c : {Case{"done", false}, Case{"moving", false}, Case{"moving", true}}) {
    SCOPED_TRACE("state "s + c.state + (c.with_staging ? ", a copy waiting" : ""));
    make_earlier_save();
    fs::create_directories(kept.parent_path());
    fs::copy(saves / ".previous" / "TQWZ73461", kept);
    if (c.with_staging) fs::copy(savedata_folder(elsewhere) / "TQWZ73461", staging);
    testing_support::write_text(saves / ".replace-import-TQWZ73461",
                                "replace 1\nstate "s + c.state +
                                    "\nitem\t1\t0\tTQWZ73461\t.import-TQWZ73461\t.backup/2026-03-07_09-05-33/"
                                    "TQWZ73461\n");
    SaveResult loaded;
    const std::string told = error_of([&] { loaded = load_save_with_fallback(ms0, request); });
    EXPECT_EQ(which_save(loaded, {}, {{'o', earlier}, {'n', now}}), 'o') << told;
    EXPECT_EQ(which_save(read_save(kept, request), {}, {{'b', before}}), 'b') << told;
  }
}

TEST_F(SaveStopTest, ANoteLeftAloneIsNotCarriedOutByTheNextDeleteImportOrBackup) {
  using namespace std::string_literals;
  // A note of the delete, the import or the backup that names another
  // game's save or a folder of the player's is not the operation's: a load
  // leaves it alone, and so does the next delete, import or backup of the
  // save, which refuses to go on while it stands, leaving everything as it
  // was.
  const SaveRequest other{"OTHERGAME", "", "F"};
  const fs::path elsewhere = memory_scratch.path / "elsewhere";
  const fs::path destination = memory_scratch.path / "backups";
  std::string error;
  ASSERT_TRUE(write_save(elsewhere, request, now, error)) << error;
  const ImportCandidate candidate = check_import(savedata_folder(elsewhere) / "TQWZ73461");
  ASSERT_EQ(candidate.problem, "");
  enum class Operation { remove, import, backup };
  struct Case {
    const char* what;
    Operation operation;
    fs::path note;
    const char* item;
  };
  const Case cases[] = {
      {"the chooser's delete", Operation::remove, saves / ".replace-delete-TQWZ73461",
       "item\t1\t0\tOTHERGAME\t\t.OTHERGAME.deleting"},
      {"an import", Operation::import, saves / ".replace-import-TQWZ73461",
       "item\t1\t1\tOTHERGAME\t.import-TQWZ73461\t.backup/new/OTHERGAME"},
      {"a backup", Operation::backup, destination / ".replace-backup-TQWZ73461",
       "item\t1\t0\tDocuments\t\t.Documents.removing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_earlier_save();
    ASSERT_TRUE(write_save(ms0, other, save_failure_content("another game's save", 20), error)) << error;
    const auto other_files = save_failure_tree(saves / "OTHERGAME");
    fs::create_directories(saves / ".backup" / "new");
    fs::remove_all(destination);
    testing_support::write_text(destination / "Documents" / "letter", "the player's letter");
    testing_support::write_text(c.note, "replace 1\nstate moving\n"s + c.item + "\n");
    bool done = false;
    const std::string told = error_of([&] {
      switch (c.operation) {
        case Operation::remove:
          set_block(12, "TQWZ73461", "");
          done = savedata_delete(memory(), kParams, "") == 0;
          break;
        case Operation::import:
          done = import_save(candidate, ms0, saves / ".backup" / "2026-03-07_09-05-33").ok;
          break;
        case Operation::backup:
          done = back_up_saves(ms0, destination, true).ok;
          break;
      }
    });
    EXPECT_FALSE(done) << told;
    EXPECT_TRUE(fs::exists(c.note)) << told;
    EXPECT_TRUE(fs::is_directory(saves / "OTHERGAME") && save_failure_tree(saves / "OTHERGAME") == other_files) << told;
    EXPECT_EQ(testing_support::read_bytes(destination / "Documents" / "letter").size(), 19u) << told;
    EXPECT_EQ(which_save(load_save_with_fallback(ms0, request), folder, {{'o', earlier}}), 'o') << told;
    fs::remove(c.note);
  }
}


TEST_F(SaveStopTest, ADeleteStoppedAtAnyStepIsFinishedWhateverAnotherSaveIsNamed) {
  // Two saves of one game, the name of one the other's followed by ".part"
  // (as a note's half-written copy is named): a delete of the second stopped
  // at any step, then a load of the first, leaves the second deleted or
  // whole, never its previous copy alone, and no hidden leftover.
  const SaveRequest first{"GAMEA", "", "F"};
  const SaveRequest second{"GAMEA", ".part", "F"};
  const StopTable table = stop_at_every_step(
      "delete", [&] {
        make_earlier_save();
        std::string error;
        ASSERT_TRUE(write_save(ms0, first, before, error)) << error;
        ASSERT_TRUE(write_save(ms0, second, before, error)) << error;
        ASSERT_TRUE(write_save(ms0, second, earlier, error)) << error;
      },
      [&] {
        set_block(12, "GAMEA", ".part");
        return savedata_delete(memory(), kParams, ".part") == 0;
      },
      [&] {
        SaveResult loaded;
        const std::string told = error_of([&] {
          EXPECT_EQ(which_save(load_save_with_fallback(ms0, first), {}, {{'b', before}}), 'b');
          loaded = load_save_with_fallback(ms0, second);
        });
        const char found = which_save(loaded, {}, {{'o', earlier}, {'m', before}});
        EXPECT_TRUE(found == 'o' || found == '-') << told;
        std::vector<std::string> leftovers = hidden_names(saves);
        std::erase(leftovers, ".previous");
        EXPECT_EQ(leftovers, std::vector<std::string>{}) << told;
        return found == '-' ? 'n' : found;
      });
  table.print("delete beside a save named like a note");
}

}  // namespace
}  // namespace velmora::test
