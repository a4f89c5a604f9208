// A save that fails part-way (a full disk) over an earlier save: every step
// of the save is made to fail in turn, with and without hard links. After
// each failure the game has the failure code and every file of the earlier
// save, and of its previous copy, is as it was, byte for byte; a step of the
// previous copy that fails is reported, and the save goes on with the
// previous copy as it was.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "base/part_file.h"
#include "savedata_fixture.h"

namespace velmora::test {
namespace {

using testing_support::read_bytes;

// The fault put into the file steps: the n-th create, write, sync, rename or
// link fails as on a full disk, and a rename that failed fails again on every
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
  // written and synced, then moved into place: with hard links each earlier
  // file first gets a second name; without, it is renamed aside.
  const Mode modes[] = {
      {"hard links",
       false,
       {{FileStep::create, 8}, {FileStep::write, 8}, {FileStep::sync, 8}, {FileStep::link, 8}, {FileStep::rename, 8}}},
      {"no hard links",
       true,
       {{FileStep::create, 8}, {FileStep::write, 8}, {FileStep::sync, 8}, {FileStep::rename, 16}}},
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

}  // namespace
}  // namespace velmora::test
