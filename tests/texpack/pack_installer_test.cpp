// Copying a checked pack into the textures folder: the worker, its progress,
// cancel and failures, the sweep of unfinished copies, and the two renames
// that put the new pack in place.

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "base/kill_at_step.h"
#include "capped_wait.h"
#include "texpack/pack_check.h"
#include "texpack/pack_installer.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPackInstallerDisc = "TQWZ73461";

class PackInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_pack_installer();
    dir_ = fs::temp_directory_path() / ("pack_installer_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    root_ = dir_ / "textures";
    fs::create_directories(root_);
    fs::create_directories(dir_ / "pack");
  }
  void TearDown() override {
    reset_pack_installer();
    fs::remove_all(dir_);
  }

  void write(const fs::path& relative, const std::string& text) {
    fs::create_directories((dir_ / relative).parent_path());
    std::ofstream(dir_ / relative, std::ios::binary) << text;
  }

  PackCheck check_of(const fs::path& folder) {
    PackCheck check;
    check.pack_folder = folder;
    std::string error;
    for (const PackFile& file : list_pack_files(folder, error)) {
      ++check.files;
      check.bytes += file.size;
    }
    return check;
  }

  // Starts the copy of dir_/pack and waits for a final state; returns what
  // the worker wrote to standard output.
  std::string copy_pack(TexturePackCopy& copy) {
    ::testing::internal::CaptureStdout();
    install_texture_pack(copy, check_of(dir_ / "pack"), root_);
    testing_support::join_within(copy.worker, "the copy worker");
    return ::testing::internal::GetCapturedStdout();
  }

  std::size_t staging_folders() {
    std::size_t count = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(root_)) {
      if (entry.is_directory() && entry.path().filename().string().rfind(".incomplete-", 0) == 0) ++count;
    }
    return count;
  }

  fs::path dir_;
  fs::path root_;
};

TEST_F(PackInstallerTest, EmptyPackIsDone) {
  TexturePackCopy copy;
  EXPECT_EQ(copy.state.load(), 0);
  const std::string output = copy_pack(copy);
  EXPECT_EQ(copy.state.load(), 2);
  EXPECT_EQ(copy.staging_folder.parent_path(), root_);
  EXPECT_EQ(copy.staging_folder.filename().string().rfind(".incomplete-", 0), 0u);
  EXPECT_TRUE(fs::is_directory(copy.staging_folder));
  EXPECT_EQ(output, "[texpack] copied 0 files (0 MB) to " + copy.staging_folder.string() + "\n");
  const PackCopyProgress progress = copy.progress();
  EXPECT_EQ(progress.files_total, 0u);
  EXPECT_EQ(progress.bytes_done, 0u);
}

TEST_F(PackInstallerTest, CopiesEveryListedFile) {
  write("pack/textures.ini", "[options]\nhash = xxh64\n");
  write("pack/sub/deep/b.png", std::string(1048576, 'b'));
  write("pack/a.png", std::string(524288, 'a'));
  write("pack/Thumbs.db", "skip");
  write("pack/.git/config", "skip");
  TexturePackCopy copy;
  const std::string output = copy_pack(copy);
  ASSERT_EQ(copy.state.load(), 2) << copy.error_text();
  // 1,572,864 bytes of images plus the ini: still 1 MB.
  EXPECT_EQ(output, "[texpack] copied 3 files (1 MB) to " + copy.staging_folder.string() + "\n");
  EXPECT_EQ(fs::file_size(copy.staging_folder / "sub/deep/b.png"), 1048576u);
  EXPECT_EQ(fs::file_size(copy.staging_folder / "a.png"), 524288u);
  EXPECT_TRUE(fs::exists(copy.staging_folder / "textures.ini"));
  EXPECT_FALSE(fs::exists(copy.staging_folder / "Thumbs.db"));
  EXPECT_FALSE(fs::exists(copy.staging_folder / ".git"));
  const PackCopyProgress progress = copy.progress();
  EXPECT_EQ(progress.files_done, 3u);
  EXPECT_EQ(progress.files_total, 3u);
  EXPECT_EQ(progress.bytes_done, progress.bytes_total);
  EXPECT_EQ(progress.current_file, "textures.ini");
}

TEST_F(PackInstallerTest, ProgressIsReadWhileTheCopyRuns) {
  write("pack/a.png", "aaaa");
  write("pack/b.png", "bb");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  set_pack_copy_file_hook([released](TexturePackCopy&, const PackFile& file) {
    if (file.relative_path == "b.png") testing_support::ready_within(released, "the release of b.png's copy", 30s);
  });
  TexturePackCopy copy;
  ::testing::internal::CaptureStdout();
  install_texture_pack(copy, check_of(dir_ / "pack"), root_);
  EXPECT_EQ(copy.state.load(), 1);
  // Frame by frame until the worker is on the second file.
  PackCopyProgress progress;
  for (int frame = 0; frame < 3000; ++frame) {
    progress = copy.progress();
    if (progress.current_file == "b.png") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(progress.current_file, "b.png");
  EXPECT_EQ(progress.files_done, 1u);
  EXPECT_EQ(progress.bytes_done, 4u);
  EXPECT_EQ(progress.files_total, 2u);
  EXPECT_EQ(progress.bytes_total, 6u);
  EXPECT_EQ(copy.state.load(), 1);
  release.set_value();
  testing_support::join_within(copy.worker, "the copy worker");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(copy.state.load(), 2);
  EXPECT_EQ(copy.progress().bytes_done, 6u);
}

TEST_F(PackInstallerTest, CancelBeforeTheFirstFileAndDuringTheLast) {
  write("pack/a.png", "a");
  write("pack/b.png", "b");
  write("installed/TQWZ73461/keep.png", "old");  // stands for the installed pack

  // Before the first file: the worker's body run with the request already set.
  TexturePackCopy early;
  early.staging_folder = root_ / ".incomplete-early";
  early.cancel.store(true);
  ::testing::internal::CaptureStdout();
  early.run(dir_ / "pack");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[texpack] copy cancelled\n");
  EXPECT_EQ(early.state.load(), 4);
  EXPECT_EQ(early.progress().files_done, 0u);
  EXPECT_FALSE(fs::exists(early.staging_folder));

  // During the last file: it is copied, yet the copy ends cancelled.
  set_pack_copy_file_hook([](TexturePackCopy& copy, const PackFile& file) {
    if (file.relative_path == "b.png") copy.cancel.store(true);
  });
  TexturePackCopy late;
  EXPECT_EQ(copy_pack(late), "[texpack] copy cancelled\n");
  EXPECT_EQ(late.state.load(), 4);
  EXPECT_EQ(late.progress().files_done, 2u);
  EXPECT_FALSE(fs::exists(late.staging_folder));
  EXPECT_EQ(staging_folders(), 0u);
  EXPECT_TRUE(fs::exists(dir_ / "installed/TQWZ73461/keep.png"));
}

TEST_F(PackInstallerTest, UnreadableFileFailsTheCopy) {
  write("pack/a.png", "a");
  write("pack/sub/b.png", "b");
  write("pack/c.png", "c");
  // The file goes away between the listing and its copy.
  set_pack_copy_file_hook([this](TexturePackCopy&, const PackFile& file) {
    if (file.relative_path == "sub/b.png") fs::remove(dir_ / "pack/sub/b.png");
  });
  TexturePackCopy copy;
  const std::string output = copy_pack(copy);
  EXPECT_EQ(copy.state.load(), 3);
  const std::string error = copy.error_text();
  EXPECT_EQ(error.rfind("cannot copy sub/b.png: ", 0), 0u) << error;
  EXPECT_GT(error.size(), std::string("cannot copy sub/b.png: ").size());
  EXPECT_EQ(output, "[texpack] copy failed: " + error + "\n");
  EXPECT_FALSE(fs::exists(copy.staging_folder));
  EXPECT_EQ(copy.progress().files_done, 2u);  // a.png and c.png come first

  // A source that cannot be listed fails the same way, and a later copy of
  // the same worker starts afresh.
  TexturePackCopy missing;
  PackCheck check;
  check.pack_folder = dir_ / "no such pack";
  ::testing::internal::CaptureStdout();
  install_texture_pack(missing, check, root_);
  testing_support::join_within(missing.worker, "the copy worker");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(missing.state.load(), 3);
  EXPECT_EQ(missing.error_text().rfind("cannot read " + check.pack_folder.string() + ": ", 0), 0u);
  EXPECT_EQ(staging_folders(), 0u);
  set_pack_copy_file_hook(nullptr);
  copy_pack(missing);
  EXPECT_EQ(missing.state.load(), 2);
  EXPECT_EQ(missing.error_text(), "");
}

TEST_F(PackInstallerTest, ThreadStartFailureEndsInFailedState) {
  set_pack_copy_thread_start_fails(true);
  TexturePackCopy copy;
  EXPECT_THROW(install_texture_pack(copy, check_of(dir_ / "pack"), root_), std::system_error);
  EXPECT_EQ(copy.state.load(), 3);
  EXPECT_FALSE(copy.worker.joinable());
  const std::string error = copy.error_text();
  EXPECT_EQ(error.rfind("cannot start the copy: ", 0), 0u) << error;
  EXPECT_GT(error.size(), std::string("cannot start the copy: ").size());
}

TEST_F(PackInstallerTest, SweepsUnfinishedCopiesOnly) {
  write("textures/.incomplete-2020-01-01_00-00-00/a.png", "a");
  write("textures/.incomplete-2020-01-01_00-00-00-2/sub/b.png", "b");
  write("textures/.incomplete-x", "a file keeps its place");
  write("textures/TQWZ73461/keep.png", "installed");
  TexturePackCopy copy;
  const std::string output = copy_pack(copy);
  EXPECT_NE(output.find("[texpack] removed an unfinished copy, " +
                        (root_ / ".incomplete-2020-01-01_00-00-00").string() + "\n"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("[texpack] removed an unfinished copy, " +
                        (root_ / ".incomplete-2020-01-01_00-00-00-2").string() + "\n"),
            std::string::npos)
      << output;
  EXPECT_FALSE(fs::exists(root_ / ".incomplete-2020-01-01_00-00-00"));
  EXPECT_FALSE(fs::exists(root_ / ".incomplete-2020-01-01_00-00-00-2"));
  EXPECT_TRUE(fs::is_regular_file(root_ / ".incomplete-x"));
  EXPECT_TRUE(fs::exists(root_ / "TQWZ73461/keep.png"));

  // Only names that mark a staging folder are ever removed.
  for (const char* name : {"TQWZ73461", ".incomplete", "incomplete-x", ".backup"}) {
    fs::create_directories(root_ / name);
    remove_unfinished_pack_copies(root_ / name);
    EXPECT_TRUE(fs::exists(root_ / name)) << name;
  }
  fs::create_directories(root_ / ".incomplete-" / "x");
  remove_unfinished_pack_copies(root_ / ".incomplete-");
  EXPECT_FALSE(fs::exists(root_ / ".incomplete-"));
}

TEST_F(PackInstallerTest, UniqueNamesAndTimeStamps) {
  const auto when = std::chrono::system_clock::now();
  const std::string stamp = pack_timestamp_text(when);
  ASSERT_EQ(stamp.size(), 19u);
  EXPECT_EQ(stamp[4], '-');
  EXPECT_EQ(stamp[10], '_');
  EXPECT_EQ(stamp[13], '-');

  // Two copies within one second: the second staging name gets "-2".
  const std::string staging = ".incomplete-" + stamp;
  EXPECT_EQ(unique_folder_path(root_, staging), root_ / staging);
  fs::create_directories(root_ / staging);
  EXPECT_EQ(unique_folder_path(root_, staging), root_ / (staging + "-2"));
  write("textures/" + staging + "-2", "any kind of entry counts");
  EXPECT_EQ(unique_folder_path(root_, staging), root_ / (staging + "-3"));

  EXPECT_EQ(backup_folder_for(root_, when), root_ / ".backup" / stamp);
  fs::create_directories(root_ / ".backup" / stamp);
  EXPECT_EQ(backup_folder_for(root_, when), root_ / ".backup" / (stamp + "-2"));
  EXPECT_FALSE(fs::exists(root_ / ".backup" / (stamp + "-2")));
}

TEST_F(PackInstallerTest, PutsThePackInPlace) {
  const auto when = std::chrono::system_clock::now();
  const std::string stamp = pack_timestamp_text(when);
  fs::path moved_to = "stale";
  std::string error;

  // No pack installed: the staging folder takes the target's name.
  write("textures/.incomplete-one/first.png", "1");
  ASSERT_TRUE(put_pack_in_place(root_ / ".incomplete-one", root_, kPackInstallerDisc, backup_folder_for(root_, when), moved_to,
                                error))
      << error;
  EXPECT_EQ(moved_to, fs::path());
  EXPECT_TRUE(fs::exists(root_ / "TQWZ73461/first.png"));
  EXPECT_FALSE(fs::exists(root_ / ".incomplete-one"));
  EXPECT_FALSE(fs::exists(root_ / ".backup"));

  // A pack installed: it moves to .backup/<stamp>/TQWZ73461.
  write("textures/.incomplete-two/second.png", "2");
  ASSERT_TRUE(put_pack_in_place(root_ / ".incomplete-two", root_, kPackInstallerDisc, backup_folder_for(root_, when), moved_to,
                                error))
      << error;
  EXPECT_EQ(moved_to, root_ / ".backup" / stamp / kPackInstallerDisc);
  EXPECT_TRUE(fs::exists(root_ / ".backup" / stamp / "TQWZ73461/first.png"));
  EXPECT_TRUE(fs::exists(root_ / "TQWZ73461/second.png"));

  // A second replacement within the same second: .backup/<stamp>-2.
  write("textures/.incomplete-three/third.png", "3");
  ASSERT_TRUE(put_pack_in_place(root_ / ".incomplete-three", root_, kPackInstallerDisc, backup_folder_for(root_, when), moved_to,
                                error))
      << error;
  EXPECT_EQ(moved_to, root_ / ".backup" / (stamp + "-2") / kPackInstallerDisc);
  EXPECT_TRUE(fs::exists(root_ / ".backup" / (stamp + "-2") / "TQWZ73461/second.png"));
  EXPECT_TRUE(fs::exists(root_ / "TQWZ73461/third.png"));

  // The final rename fails (no staging folder): the old pack moves back.
  ASSERT_FALSE(put_pack_in_place(root_ / ".incomplete-gone", root_, kPackInstallerDisc, root_ / ".backup/failed", moved_to, error));
  EXPECT_EQ(error.rfind("cannot put the new pack in place: ", 0), 0u) << error;
  EXPECT_EQ(moved_to, fs::path());
  EXPECT_TRUE(fs::exists(root_ / "TQWZ73461/third.png"));

  // The backup folder cannot be made (a file stands in its way): nothing moves.
  write("textures/blocker", "x");
  write("textures/.incomplete-four/fourth.png", "4");
  ASSERT_FALSE(
      put_pack_in_place(root_ / ".incomplete-four", root_, kPackInstallerDisc, root_ / "blocker" / "stamp", moved_to, error));
  EXPECT_EQ(error.rfind("cannot move the installed pack to " + (root_ / "blocker/stamp/TQWZ73461").string() + ": ", 0),
            0u)
      << error;
  EXPECT_EQ(moved_to, fs::path());
  EXPECT_TRUE(fs::exists(root_ / "TQWZ73461/third.png"));
  EXPECT_TRUE(fs::exists(root_ / ".incomplete-four/fourth.png"));

  // A symbolic link in the target's place is moved aside, not followed.
  fs::remove_all(root_ / "TQWZ73461");
  fs::create_directory_symlink(dir_ / "pack", root_ / "TQWZ73461");
  ASSERT_TRUE(put_pack_in_place(root_ / ".incomplete-four", root_, kPackInstallerDisc, root_ / ".backup/link", moved_to, error))
      << error;
  EXPECT_TRUE(fs::is_symlink(root_ / ".backup/link/TQWZ73461"));
  EXPECT_TRUE(fs::exists(root_ / "TQWZ73461/fourth.png"));
  EXPECT_TRUE(fs::is_directory(dir_ / "pack"));
}

// The backup folder a link (a player keeping backups on another disk, or a
// planted link): the import is refused and nothing is made or moved through
// the link, outside the textures folder.
TEST_F(PackInstallerTest, ABackupFolderThatIsALinkIsNeverWrittenThrough) {
  write("outside/kept.txt", "kept");
  write("textures/TQWZ73461/first.png", "1");
  write("textures/.incomplete-one/second.png", "2");
  fs::create_directory_symlink(dir_ / "outside", root_ / ".backup");
  fs::path moved_to;
  std::string error;
  EXPECT_FALSE(put_pack_in_place(root_ / ".incomplete-one", root_, kPackInstallerDisc, root_ / ".backup/stamp",
                                 moved_to, error));
  EXPECT_EQ(error.rfind("cannot move the installed pack to ", 0), 0u) << error;
  std::vector<std::string> outside;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir_ / "outside")) {
    outside.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(outside, std::vector<std::string>{"kept.txt"});
  EXPECT_TRUE(fs::exists(root_ / "TQWZ73461/first.png"));
  EXPECT_TRUE(fs::exists(root_ / ".incomplete-one/second.png"));
}

// Killed at every step of putting a pack in place, the next start of the
// game or of an import finds the earlier or the new pack whole at the pack's
// name, the earlier one in its backup once the new one is in, and no note.
TEST_F(PackInstallerTest, AKillAtEveryStepLeavesTheEarlierOrTheNewPackWhole) {
  const fs::path pack = root_ / kPackInstallerDisc;
  const auto pack_state = [&] {
    std::string state;
    std::error_code ec;
    for (const char* name : {"a.png", "b.png"}) {
      std::ifstream in(pack / name, std::ios::binary);
      state += in ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) : "-";
      state += "|";
    }
    return state;
  };
  const auto notes = [&] {
    std::string found;
    for (const fs::directory_entry& entry : fs::directory_iterator(root_)) {
      if (entry.path().filename().string().rfind(".replace", 0) == 0) found += entry.path().filename().string();
    }
    return found;
  };
  struct Case {
    const char* name;
    bool import_starts;  // the next start is an import's (else the game's)
  };
  for (const Case c : {Case{"the game starts next", false}, Case{"an import starts next", true}}) {
    SCOPED_TRACE(c.name);
    kill_test::KillCounts counts;
    for (int step = 1;; ++step) {
      SCOPED_TRACE("killed at step " + std::to_string(step));
      ASSERT_LT(step, 100);
      fs::remove_all(root_);
      write("textures/TQWZ73461/a.png", "A1");
      write("textures/.incomplete-new/a.png", "A2");
      write("textures/.incomplete-new/b.png", "B2");
      const kill_test::ChildEnd end = kill_test::run_killed_at(step, [&] {
        fs::path moved_to;
        std::string error;
        if (!put_pack_in_place(root_ / ".incomplete-new", root_, kPackInstallerDisc, root_ / ".backup/stamp", moved_to,
                               error)) {
          throw std::runtime_error(error);
        }
      });
      ASSERT_NE(end, kill_test::ChildEnd::broken);
      ASSERT_NE(end, kill_test::ChildEnd::failed);
      if (end == kill_test::ChildEnd::finished) break;
      ++counts.steps;
      if (c.import_starts) {
        TexturePackCopy copy;
        copy_pack(copy);
      } else {
        finish_interrupted_pack_imports(root_);
      }
      const std::string found = pack_state();
      counts.earlier += found == "A1|-|";
      counts.fresh += found == "A2|B2|";
      counts.none += found == "-|-|";
      counts.mixed += found != "A1|-|" && found != "A2|B2|" && found != "-|-|";
      EXPECT_TRUE(found == "A1|-|" || found == "A2|B2|") << found;
      if (found == "A2|B2|") {
        std::ifstream backup(root_ / ".backup/stamp/TQWZ73461/a.png");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(backup), std::istreambuf_iterator<char>()), "A1");
      }
      EXPECT_EQ(notes(), "");
    }
    std::cout << "[ pack import ] " << c.name << ": " << counts.text() << std::endl;
    EXPECT_GT(counts.fresh, 0);
    EXPECT_GT(counts.earlier, 0);
  }
}

// A pack's note may name only what a pack's replace moves: the pack's
// folder, its staging folder and its backup under .backup/<stamp>/<pack>;
// an aside anywhere else (another folder of the data, the memory stick) is
// refused.
TEST(PackReplaceNames, ANoteNamesOnlyThePacksFolderStagingAndBackup) {
  const auto item = [](const fs::path& name, const fs::path& incoming, const fs::path& aside) {
    ReplaceItem made;
    made.name = name;
    made.incoming = incoming;
    made.aside = aside;
    made.keep_aside = true;
    return made;
  };
  const fs::path backup = fs::path(".backup") / "2026-01-01_00-00-00" / "TQWZ73461";
  EXPECT_TRUE(pack_replace_names("pack-TQWZ73461", item("TQWZ73461", ".incomplete-2026", backup)));
  for (const fs::path& aside :
       {fs::path("ms0") / "PSP" / "TQWZ73461", fs::path("OTHER") / "2026" / "TQWZ73461",
        fs::path(".backup") / "2026-01-01_00-00-00" / "OTHER", fs::path(".backup") / "TQWZ73461"}) {
    EXPECT_FALSE(pack_replace_names("pack-TQWZ73461", item("TQWZ73461", ".incomplete-2026", aside))) << aside;
  }
}

TEST_F(PackInstallerTest, FreeSpaceOfTheNearestExistingFolder) {
  const fs::path missing = dir_ / "data" / "more" / "textures";
  // Other programs write and delete on the same disk meanwhile: the answer
  // lies between two readings of the disk taken just before and just after
  // it. (Space that is freed and taken again between them can put it
  // outside; it is then asked again.) A reading of another disk, or of the
  // space the superuser's reserve adds, lies far outside.
  constexpr int kAttempts = 1000;
  bool inside = false;
  std::string last;
  for (int attempt = 0; attempt < kAttempts && !inside; ++attempt) {
    struct statvfs before {};
    struct statvfs after {};
    ASSERT_EQ(::statvfs(dir_.c_str(), &before), 0);
    const std::optional<std::uint64_t> free = pack_folder_free_space(missing);
    ASSERT_EQ(::statvfs(dir_.c_str(), &after), 0);
    ASSERT_TRUE(free.has_value());
    const std::uint64_t expected_before = static_cast<std::uint64_t>(before.f_bavail) * before.f_frsize;
    const std::uint64_t expected_after = static_cast<std::uint64_t>(after.f_bavail) * after.f_frsize;
    inside = std::min(expected_before, expected_after) <= *free && *free <= std::max(expected_before, expected_after);
    last = "before " + std::to_string(expected_before) + ", answer " + std::to_string(*free) + ", after " +
           std::to_string(expected_after);
  }
  EXPECT_TRUE(inside) << "in " << kAttempts
                      << " attempts the answer never lay between the free space read before and after it; the last "
                         "attempt: "
                      << last;
  EXPECT_FALSE(fs::exists(dir_ / "data")) << "nothing is created";
  EXPECT_TRUE(pack_folder_free_space(root_).has_value());
}

}  // namespace
}  // namespace velmora
