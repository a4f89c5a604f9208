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
// whole, and so does its previous copy.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/part_file.h"
#include "savedata_fixture.h"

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
  // a second name; without, it is renamed aside.
  const Mode modes[] = {
      {"hard links",
       false,
       {{FileStep::create, 9}, {FileStep::write, 9}, {FileStep::sync, 9}, {FileStep::link, 8}, {FileStep::rename, 9}}},
      {"no hard links",
       true,
       {{FileStep::create, 9}, {FileStep::write, 9}, {FileStep::sync, 9}, {FileStep::rename, 17}}},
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
        EXPECT_EQ(now.at(".previous/GAMEA/F"), earlier.at(".previous/GAMEA/F"));
        EXPECT_EQ(now.at(".previous/GAMEA/PARAM.SFO"), earlier.at(".previous/GAMEA/PARAM.SFO"));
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

// The seam of a child process that saves: each step is told to the parent
// through a pipe as a line "<step> <file name>", and step n is never taken:
// the process is killed there. Without hard links every link fails as a FAT
// file system answers, untold and uncounted.
struct SaveStopSeam {
  int stop_at = 0;
  bool no_hard_links = false;
  int steps = 0;
  int report_fd = -1;
  fs::path created_last;  // a write or sync names no file: it is this one's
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
  return {};
}

// How a save in a child process ended.
struct ChildSave {
  bool stopped = false;  // killed at the step asked for, else it ran to its end
  std::string step;      // the last step it told: where it was stopped
};

// Saves content in a child process stopped at step stop_at; no value when the
// child ended in any other way.
std::optional<ChildSave> save_in_child(const fs::path& root, const SaveRequest& request, const SaveContent& content,
                                       int stop_at, bool no_hard_links) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(pipe_fds[0]);
    save_stop_seam() = SaveStopSeam{stop_at, no_hard_links, 0, pipe_fds[1], {}};
    set_file_fault(save_stop_step);
    std::string error;
    ::_exit(write_save(root, request, content, error) ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string told;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    told.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  ChildSave run;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
    run.stopped = true;
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  if (!told.empty()) told.pop_back();
  run.step = told.substr(told.rfind('\n') + 1);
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

TEST_F(SaveFailureTest, ASaveStoppedAtAnyStepLoadsTheEarlierOrTheNewSaveWhole) {
  const testing_support::ScratchDir memory_scratch(testing_support::memory_scratch_base());
  ms0 = memory_scratch.path / "ms0";
  savedata_state().root = ms0;
  const SaveRequest request{"GAME", "A", "F"};
  const fs::path saves = ms0 / "PSP" / "SAVEDATA";
  const fs::path folder = saves / "GAMEA";
  const SaveContent before = save_failure_content("the save before", 1);
  const SaveContent earlier = save_failure_content("the earlier save", 5);
  const SaveContent now = save_failure_content("the new save", 9);
  const SaveContent next = save_failure_content("the next save", 13);
  // The earlier save and, from the one before it, its previous copy; put
  // back as files before each run.
  std::string error;
  ASSERT_TRUE(write_save(ms0, request, before, error)) << error;
  ASSERT_TRUE(write_save(ms0, request, earlier, error)) << error;
  const auto earlier_files = save_failure_tree(saves);
  ASSERT_EQ(earlier_files.size(), 8u) << "six files of the save and two of its previous copy";
  auto make_earlier_save = [&] {
    fs::remove_all(saves);
    for (const auto& [name, bytes] : earlier_files) testing_support::write_bytes(saves / name, bytes);
  };
  auto names_of = [](const std::map<std::string, std::vector<std::uint8_t>>& files) {
    std::set<std::string> names;
    for (const auto& entry : files) names.insert(entry.first);
    return names;
  };
  const std::set<std::string> save_names = {"F", "PARAM.SFO", "ICON0.PNG", "ICON1.PMF", "PIC1.PNG", "SND0.AT3"};

  for (const bool no_hard_links : {false, true}) {
    const std::string mode = no_hard_links ? "no hard links" : "hard links";
    // One letter per step: the step (create, write, sync, rename, link, x for
    // remove), the save loaded ('o' the earlier one, 'n' the new one) and its
    // previous copy loaded through the fallback ('b' the save before the
    // earlier one, 'o' the earlier one).
    std::string loads, copies, steps;
    for (int n = 1;; ++n) {
      SCOPED_TRACE(mode + ": stopped at step " + std::to_string(n));
      ASSERT_LT(n, 300) << "the save never ran to its end";
      make_earlier_save();
      const std::optional<ChildSave> run = save_in_child(ms0, request, now, n, no_hard_links);
      ASSERT_TRUE(run) << "the saving process neither ended nor was stopped";
      if (!run->stopped) {
        EXPECT_EQ(which_save(load_save_with_fallback(ms0, request), folder, {{'n', now}}), 'n');
        break;
      }
      steps += run->step.starts_with("remove") ? 'x' : run->step.front();
      SCOPED_TRACE("the step not taken: " + run->step);

      // Before anything reads the save: the listing shows the one save, its
      // size counts only the save's own files, and a delete leaves nothing.
      set_block(11, "GAME", "?");
      memory().store32(kParams + block::kListing, kRecords);
      memory().store32(kRecords, 4);
      memory().store32(kRecords + 8, kEntries);
      EXPECT_EQ(savedata_list(memory(), kParams), 0u);
      EXPECT_EQ(word(kRecords + 4), 1u);
      EXPECT_EQ(text(kEntries + 52, 20), "A");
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

      SaveResult loaded;
      error_of([&] { loaded = load_save_with_fallback(ms0, request); });
      const char load = which_save(loaded, folder, {{'o', earlier}, {'n', now}});
      loads += load;
      EXPECT_TRUE(load == 'o' || load == 'n') << "status " << loaded.status << ": " << loaded.message;

      // The previous copy, read through the fallback once PARAM.SFO is damaged.
      testing_support::write_text(folder / "PARAM.SFO", "damaged");
      SaveResult fallback;
      error_of([&] { fallback = load_save_with_fallback(ms0, request); });
      const char copied = which_save(fallback, {}, {{'b', before}, {'o', earlier}});
      copies += copied;
      EXPECT_TRUE(copied == 'b' || copied == 'o') << "status " << fallback.status << ": " << fallback.message;

      // The next save leaves no name but the save's own and its previous copy's.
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

}  // namespace
}  // namespace velmora::test
