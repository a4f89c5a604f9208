#include "app/installer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <iostream>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/folders.h"
#include "app/game_dir.h"
#include "app/image_copy.h"
#include "app/installer_ui.h"
#include "app/run_lock.h"
#include "app/settings_ini.h"
#include "base/error.h"
#include "base/kill_at_step.h"
#include "base/part_file.h"
#include "core/sha256.h"
#include "install_fixture.h"
#include "required_tools.h"
#include "test_environment.h"
#include "test_support.h"
#include "texpack/pack_installer.h"

namespace velmora::install {
namespace {

namespace fs = std::filesystem;
using testing_support::file_names;
using testing_support::make_game_image;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::TestProfile;
using testing_support::write_file;

struct InstallerCall {
  std::string step;
  std::uint64_t done;
  std::uint64_t total;
};

// Records every progress call.
struct Recorder {
  std::vector<InstallerCall> calls;
  SetupProgress callback() {
    return [this](const std::string& step, std::uint64_t done, std::uint64_t total) {
      calls.push_back({step, done, total});
    };
  }
  bool saw(const std::string& step) const {
    for (const InstallerCall& call : calls) {
      if (call.step == step) return true;
    }
    return false;
  }
};

std::string install_error(const std::function<void()>& action) {
  try {
    action();
  } catch (const InstallError& failure) {
    return failure.what();
  }
  return "(no error)";
}

std::string disc_image_setting(const fs::path& data) {
  const IniValues values = read_settings_ini(data);
  const auto it = values.find("disc_image");
  return it == values.end() ? std::string("(none)") : it->second;
}

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    FARROW_REQUIRE_GUEST_PROGRAM(testing_support::hello_elf());
    FARROW_REQUIRE_TOOL("genisoimage", "genisoimage");
    data_ = dir_.path / "data";
    image_ = dir_.path / "game.iso";
    make_game_image(image_);
  }

  // The next start finds the game in the data folder and runs it headless,
  // asking nothing on a screen.
  void start_from_data_folder() {
    testing_support::set_environment("FARROW_DATA_DIR", data_.c_str());
    testing_support::set_environment("FARROW_GAME_DIR", nullptr);
    testing_support::set_environment("FARROW_NO_RENDER", "1");
  }

  // Installs and checks the files every finished installation has.
  void expect_installed(const std::string& setting) {
    EXPECT_EQ(read_file(data_ / "EBOOT.ELF"), testing_support::hello_elf_bytes());
    EXPECT_EQ(disc_image_setting(data_), setting);
    for (const std::string& name : file_names(data_)) EXPECT_FALSE(name.ends_with(".part")) << name;
  }

  TempDir dir_;
  TestProfile profile_;
  fs::path data_;
  fs::path image_;
};

TEST_F(Installer, CopyInstallation) {
  Recorder progress;
  install_game(image_, ImageStorage::copy, data_, progress.callback(), nullptr);
  EXPECT_EQ(read_file(data_ / "disc.iso"), read_file(image_));
  expect_installed("disc.iso");
  EXPECT_EQ(file_names(data_), (std::vector<std::string>{"EBOOT.ELF", "disc.iso", "settings.ini"}));
  ASSERT_FALSE(progress.calls.empty());
  EXPECT_EQ(progress.calls.front().step, "Copying the disc image");
  const std::uint64_t eboot_size = testing_support::hello_elf_bytes().size();
  const std::vector<InstallerCall>& calls = progress.calls;
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2].step, "Preparing the executable");
  EXPECT_EQ(calls[calls.size() - 2].done, 0u);
  EXPECT_EQ(calls[calls.size() - 2].total, 1u);
  EXPECT_EQ(calls.back().step, "Preparing the executable");
  EXPECT_EQ(calls.back().done, eboot_size);
  EXPECT_EQ(calls.back().total, eboot_size);
}

TEST_F(Installer, InPlaceInstallationStoresTheAbsolutePathAndRemovesAnOlderCopy) {
  install_game(image_, ImageStorage::copy, data_, nullptr, nullptr);
  ASSERT_TRUE(fs::exists(data_ / "disc.iso"));

  const fs::path other = dir_.path / "other.iso";
  make_game_image(other);
  // A relative path is stored as an absolute one.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir_.path);
  install_game("other.iso", ImageStorage::in_place, data_, nullptr, nullptr);
  fs::current_path(old_cwd);
  expect_installed(path_to_utf8(fs::absolute(other)));
  EXPECT_FALSE(fs::exists(data_ / "disc.iso"));
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(Installer, TheDataFoldersOwnCopyIsKept) {
  install_game(image_, ImageStorage::copy, data_, nullptr, nullptr);
  const fs::path own = data_ / "disc.iso";
  const fs::file_time_type written = fs::last_write_time(own);

  // Copy onto itself copies nothing.
  Recorder progress;
  install_game(own, ImageStorage::copy, data_, progress.callback(), nullptr);
  EXPECT_FALSE(progress.saw("Copying the disc image"));
  EXPECT_EQ(fs::last_write_time(own), written);
  expect_installed("disc.iso");

  // In place keeps the file and stores its absolute path.
  install_game(own, ImageStorage::in_place, data_, nullptr, nullptr);
  EXPECT_TRUE(fs::exists(own));
  expect_installed(path_to_utf8(fs::absolute(own)));
}

TEST_F(Installer, FailuresLeaveTheEarlierInstallation) {
  install_game(image_, ImageStorage::copy, data_, nullptr, nullptr);
  const std::string settings = read_file(data_ / "settings.ini");

  // An image the check refuses.
  const fs::path bad = dir_.path / "bad.iso";
  write_file(bad, std::string(40000, 'a'));
  EXPECT_EQ(
      install_error([&] { install_game(bad, ImageStorage::copy, data_, nullptr, nullptr); }),
      "\"bad.iso\" is not a disc image Farrow can read. Choose an uncompressed .iso image of the game's PSP disc.");

  // A data folder that cannot be made.
  const fs::path blocked = dir_.path / "blocked";
  write_file(blocked, "a file");
  const std::string message =
      install_error([&] { install_game(image_, ImageStorage::copy, blocked / "data", nullptr, nullptr); });
  EXPECT_TRUE(message.starts_with("Setup could not write to \"" + path_to_utf8(blocked / "data") + "\": ")) << message;
  EXPECT_TRUE(message.ends_with(".")) << message;

  // The image as the partial file the copy would write.
  fs::copy_file(image_, data_ / "disc.iso.part");
  EXPECT_EQ(install_error([&] { install_game(data_ / "disc.iso.part", ImageStorage::copy, data_, nullptr, nullptr); }),
            "\"" + path_to_utf8(data_ / "disc.iso.part") +
                "\" is where setup writes its copy. Move the image elsewhere and choose it there.");
  EXPECT_TRUE(fs::exists(data_ / "disc.iso.part"));
  fs::remove(data_ / "disc.iso.part");

  EXPECT_EQ(read_file(data_ / "settings.ini"), settings);
  EXPECT_EQ(read_file(data_ / "disc.iso"), read_file(image_));
  expect_installed("disc.iso");
}

TEST_F(Installer, CancelRemovesThePartialFiles) {
  for (const std::string cancel_at : {"Copying the disc image", "Preparing the executable"}) {
    SCOPED_TRACE(cancel_at);
    const SetupProgress progress = [&](const std::string& step, std::uint64_t done, std::uint64_t) {
      if (step == cancel_at && done > 0) throw InstallCancelled();
    };
    EXPECT_THROW(install_game(image_, ImageStorage::copy, data_, progress, nullptr), InstallCancelled);
    EXPECT_EQ(file_names(data_), std::vector<std::string>{});
  }
}

// The bytes of every entry of the data folder (folders as "<folder>").
std::map<std::string, std::string> folder_bytes(const fs::path& folder) {
  std::map<std::string, std::string> bytes;
  for (const std::string& name : file_names(folder)) {
    bytes[name] = fs::is_directory(folder / name) ? std::string("<folder>") : read_file(folder / name);
  }
  return bytes;
}

TEST_F(Installer, ImagePathSettingsCannotHoldIsRefusedBeforeTheCopy) {
  install_game(image_, ImageStorage::copy, data_, nullptr, nullptr);
  const std::map<std::string, std::string> earlier = folder_bytes(data_);
  const struct {
    const char* name;
    const char* reason;
  } cases[] = {
      {"line\nbreak.iso", "contains a line break"},
      {"carriage\rreturn.iso", "contains a line break"},
      {"trailing blank.iso ", "begins or ends with a blank"},
      {"trailing tab.iso\t", "begins or ends with a blank"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path odd = dir_.path / c.name;
    fs::copy_file(image_, odd);
    Recorder progress;
    EXPECT_EQ(install_error([&] { install_game(odd, ImageStorage::in_place, data_, progress.callback(), nullptr); }),
              std::string("The disc image's path cannot be stored in settings.ini (key disc_image): it ") + c.reason +
                  ". Rename the image or its folder, or let setup copy it.");
    EXPECT_TRUE(progress.calls.empty());
    EXPECT_EQ(folder_bytes(data_), earlier);
    // Copied, the image is stored as "disc.iso" and its own name does not
    // matter.
    install_game(odd, ImageStorage::copy, data_, nullptr, nullptr);
    expect_installed("disc.iso");
    fs::remove(odd);
  }
}

// A setup over an earlier installation whose disk fails a folder's flush
// (EIO) at each of them, or refuses (EACCES) to remove each earlier file set
// aside: what the player is told, and what the next start finds. A failure
// before the new files are in leaves the earlier installation; one after
// says so and the next start completes it; one in the clean-up after says
// the setup is complete, and what it could not remove.
struct SetupFaultSeam {
  std::errc error{};
  bool folders = false;  // EIO at the n-th folder flush; else EACCES at the n-th removal of a ".previous"
  int at = 0;
  int seen = 0;
};

SetupFaultSeam& setup_fault_seam() {
  static SetupFaultSeam seam;
  return seam;
}

std::error_code setup_fault(FileStep step, const fs::path& path) {
  SetupFaultSeam& seam = setup_fault_seam();
  const bool counted = seam.folders ? step == FileStep::sync && !path.empty()
                                    : step == FileStep::remove && path.extension() == ".previous";
  if (!counted || ++seam.seen != seam.at) return {};
  return std::make_error_code(seam.error);
}

// A setup of newer over the earlier installation of image in data, the seam
// failing the at-th step of its kind: what it threw ("(no error)" when
// nothing) and, once done, what it could not clean up; reached is clear when
// the setup has fewer steps of the kind.
struct FaultedSetup {
  std::string error;
  std::string leftover;
  bool reached = false;
};

FaultedSetup setup_with_fault(const fs::path& image, const fs::path& newer, const fs::path& data, std::errc error,
                              bool folders, int at) {
  install_game(image, ImageStorage::copy, data, nullptr, nullptr);
  setup_fault_seam() = SetupFaultSeam{error, folders, at, 0};
  set_file_fault(setup_fault);
  FaultedSetup setup;
  setup.error =
      install_error([&] { setup.leftover = install_game(newer, ImageStorage::copy, data, nullptr, nullptr); });
  set_file_fault(nullptr);
  setup.reached = setup_fault_seam().seen >= at;
  return setup;
}

TEST_F(Installer, AFailingFlushOrCleanUpIsToldForWhatItIs) {
  install_game(image_, ImageStorage::copy, data_, nullptr, nullptr);
  const std::string earlier_image = read_file(data_ / "disc.iso");
  const fs::path newer = dir_.path / "newer.iso";
  make_game_image(newer, {{"PSP_GAME/USRDIR/NEWER.BIN", std::string(100000, 'N')}});
  const std::string newer_image = read_file(newer);
  const std::string data = path_to_utf8(data_);
  struct Row {
    const char* name;
    bool folders;
    std::errc error;
  };
  const Row rows[] = {{"EIO at a folder flush", true, std::errc::io_error},
                      {"EACCES at removing what was set aside", false, std::errc::permission_denied}};
  int failed = 0;
  int with_leftover = 0;
  for (const Row& row : rows) {
    for (int at = 1;; ++at) {
      SCOPED_TRACE(std::string(row.name) + " " + std::to_string(at));
      ASSERT_LT(at, 20);
      const FaultedSetup setup = setup_with_fault(image_, newer, data_, row.error, row.folders, at);
      const std::string& error = setup.error;
      const std::string& leftover = setup.leftover;
      if (!setup.reached) {
        EXPECT_EQ(error, "(no error)");
        break;
      }
      const std::string image_now = read_file(data_ / "disc.iso");
      std::cout << "[ setup fault ] " << row.name << " " << at << ": "
                << (error != "(no error)" ? "failed: " + error : "done: " + leftover) << std::endl;
      // The clean-up comes after every new file is in: never a failed setup.
      if (!row.folders) {
        EXPECT_EQ(error, "(no error)");
      }
      if (error != "(no error)") {
        ++failed;
        EXPECT_NE(error.find(row.folders ? "Input/output error" : "Permission denied"), std::string::npos) << error;
        EXPECT_TRUE(image_now == earlier_image || image_now == newer_image);
      } else {
        // Done: the new installation is in, and what was not cleaned up is
        // said, with its path below the data folder where it has one.
        EXPECT_EQ(image_now, newer_image);
        if (!leftover.empty()) ++with_leftover;
        if (!row.folders) {
          EXPECT_NE(leftover.find("Setup could not remove \""), std::string::npos) << leftover;
          EXPECT_NE(leftover.find(".previous\" from the data folder (Permission denied)."), std::string::npos)
              << leftover;
          EXPECT_EQ(leftover.find(data), std::string::npos) << leftover;
        }
      }
      // The next start leaves one installation whole and nothing aside.
      finish_interrupted_installation(data_);
      const std::string settled = read_file(data_ / "disc.iso");
      EXPECT_TRUE(settled == earlier_image || settled == newer_image);
      expect_installed("disc.iso");
      for (const std::string& name : file_names(data_)) {
        EXPECT_FALSE(name.ends_with(".previous") || name.starts_with(".replace")) << name;
      }
    }
  }
  EXPECT_GT(failed, 0);
  EXPECT_GT(with_leftover, 0);
}

// Each kind of clean-up that fails after a finished setup is told in its
// own sentence, counted kind by kind: a folder's flush that fails once every
// new file is in (the last flush, of the data folder after the note has
// gone, among them) says that setup could not clean up after itself and why;
// a removal that fails names what it could not remove.
TEST_F(Installer, EachKindOfFailedCleanUpHasItsOwnSentence) {
  install_game(image_, ImageStorage::copy, data_, nullptr, nullptr);
  const fs::path newer = dir_.path / "newer.iso";
  make_game_image(newer, {{"PSP_GAME/USRDIR/NEWER.BIN", std::string(100000, 'N')}});
  const struct {
    const char* name;
    bool folders;
    std::errc error;
    const char* starts;
    const char* has;
    // The flushes that confirm the new files themselves (the folder after
    // the renames, the note marked done) say that the files are in place
    // but unconfirmed; only those after them are clean-up.
    const char* unconfirmed;
  } rows[] = {
      {"EIO at a folder flush", true, std::errc::io_error, "Setup could not clean up after itself: ",
       " to the disk: Input/output error. The next start tries again.",
       "The game's files are in place, but could not be confirmed on the disk (Input/output error). Check the "
       "disk for errors; the next start finishes the setup if a power cut undid part of it."},
      {"EACCES at removing what was set aside", false, std::errc::permission_denied, "Setup could not remove \"",
       ".previous\" from the data folder (Permission denied). The next start tries again", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int steps = 0;
    int told = 0;
    int unconfirmed = 0;
    std::string last_leftover = "(not reached)";
    for (int at = 1; at < 20; ++at) {
      const FaultedSetup setup = setup_with_fault(image_, newer, data_, row.error, row.folders, at);
      if (!setup.reached) break;
      steps = at;
      last_leftover = setup.error != "(no error)" ? "failed: " + setup.error : setup.leftover;
      if (setup.error != "(no error)" || setup.leftover.empty()) continue;
      if (row.unconfirmed != nullptr && setup.leftover == row.unconfirmed) {
        // Unconfirmed files come before any clean-up.
        EXPECT_EQ(told, 0) << "step " << at << ": unconfirmed after a clean-up step";
        ++unconfirmed;
        continue;
      }
      ++told;
      EXPECT_TRUE(setup.leftover.starts_with(row.starts)) << "step " << at << ": " << setup.leftover;
      EXPECT_NE(setup.leftover.find(row.has), std::string::npos) << "step " << at << ": " << setup.leftover;
    }
    finish_interrupted_installation(data_);
    EXPECT_GT(steps, 0) << "no step of the kind was met";
    EXPECT_GT(told, 0) << "no failed clean-up was told";
    if (row.unconfirmed != nullptr) {
      EXPECT_GT(unconfirmed, 0) << "no unconfirmed file was told";
    }
    // The last step of the kind comes after every new file is in: the setup
    // is done, and what it could not do is said.
    EXPECT_TRUE(last_leftover.starts_with(row.starts)) << "the last step, " << steps << ": " << last_leftover;
  }
}

TEST_F(Installer, FailureAfterTheImageRenameKeepsTheEarlierInstallation) {
  install_game(image_, ImageStorage::copy, data_, nullptr, nullptr);
  // settings.ini with a comment of the user's and a key of its own: a rewrite
  // would change its bytes.
  write_file(data_ / "settings.ini", "# mine\ndisc_image=disc.iso\nvideo.msaa=4\n");
  const std::map<std::string, std::string> earlier = folder_bytes(data_);
  const fs::path newer = dir_.path / "newer.iso";
  make_game_image(newer, {{"PSP_GAME/USRDIR/NEWER.BIN", std::string(100000, 'N')}});

  // settings.ini.part cannot be written once the executable is prepared.
  const SetupProgress block_settings = [&](const std::string& step, std::uint64_t, std::uint64_t) {
    if (step == "Preparing the executable") fs::create_directories(data_ / "settings.ini.part");
  };
  EXPECT_EQ(install_error([&] { install_game(newer, ImageStorage::copy, data_, block_settings, nullptr); }),
            "Cannot write " + path_to_utf8(data_ / "settings.ini.part") + ": Is a directory.");
  fs::remove(data_ / "settings.ini.part");
  EXPECT_EQ(folder_bytes(data_), earlier);

  // The last rename fails (EBOOT.ELF is a folder that is not empty): the new
  // copy goes, the earlier image and settings.ini come back byte for byte.
  fs::remove(data_ / "EBOOT.ELF");
  fs::create_directories(data_ / "EBOOT.ELF" / "inside");
  const std::map<std::string, std::string> blocked = folder_bytes(data_);
  const std::string message = install_error([&] { install_game(newer, ImageStorage::copy, data_, nullptr, nullptr); });
  EXPECT_EQ(message,
            "Setup could not put the game's files in place: \"EBOOT.ELF\" in the data folder is in the way. Move it "
            "away, then try again.");
  EXPECT_EQ(folder_bytes(data_), blocked);
}

// A folder at the name of a file the setup writes first (nothing the setup
// leaves, and nothing a file replaces) is named, with what to do, before
// anything is copied; the earlier installation stays as it was.
TEST_F(Installer, AFolderAtAPartialFilesNameIsNamedWithWhatToDo) {
  install_game(image_, ImageStorage::copy, data_, nullptr, nullptr);
  const fs::path newer = dir_.path / "newer.iso";
  make_game_image(newer, {{"PSP_GAME/USRDIR/NEWER.BIN", std::string(100000, 'N')}});
  for (const char* name : {"disc.iso.part", "EBOOT.ELF.part", "settings.ini.part"}) {
    SCOPED_TRACE(name);
    fs::create_directories(data_ / name / "inside");
    const std::map<std::string, std::string> before = folder_bytes(data_);
    EXPECT_EQ(install_error([&] { install_game(newer, ImageStorage::copy, data_, nullptr, nullptr); }),
              std::string("Setup could not put the game's files in place: \"") + name +
                  "\" in the data folder is in the way. Move it away, then try again.");
    EXPECT_EQ(folder_bytes(data_), before);
    fs::remove_all(data_ / name);
  }
  install_game(newer, ImageStorage::copy, data_, nullptr, nullptr);
  EXPECT_EQ(read_file(data_ / "disc.iso"), read_file(newer));
}

// Which installation the next start finds: 'a' (the earlier) or 'b' (the new
// one) when disc.iso (or the image settings.ini names), EBOOT.ELF and the
// disc_image setting all belong to one image, '-' for none, 'm' for a mix.
char which_installation(const fs::path& data, const std::vector<std::pair<char, std::vector<std::string>>>& known) {
  const Installation found = find_installation(data);
  std::error_code error;
  if (!found.found || !fs::is_regular_file(found.disc_image, error)) return '-';
  const std::vector<std::string> seen = {read_file(found.disc_image), read_file(data / "EBOOT.ELF"),
                                         disc_image_setting(data)};
  for (const auto& [letter, files] : known) {
    if (files == seen) return letter;
  }
  return 'm';
}

// Names a finished or finished-at-the-start setup must not leave.
std::string setup_leftovers(const fs::path& data) {
  std::string found;
  for (const std::string& name : file_names(data)) {
    if (name.ends_with(".previous") || name.starts_with(".replace")) found += name + " ";
  }
  return found;
}

TEST_F(Installer, AKillAtEveryStepOfASetupOverAnEarlierOneLeavesOneInstallationWhole) {
  profile_.profile.allow_unknown_executables = 1;
  start_from_data_folder();
  const fs::path newer = dir_.path / "newer.iso";
  const std::string newer_eboot = testing_support::hello_elf_bytes() + std::string(64, 'N');
  make_game_image(newer, {{"PSP_GAME/SYSDIR/EBOOT.BIN", newer_eboot}, {"PSP_GAME/USRDIR/NEWER.BIN", "N"}});
  struct Case {
    const char* name;
    ImageStorage storage;
    std::string setting;
  };
  const Case cases[] = {
      {"a copy over a copy", ImageStorage::copy, "disc.iso"},
      {"in place over a copy", ImageStorage::in_place, path_to_utf8(fs::absolute(newer))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::pair<char, std::vector<std::string>>> known = {
        {'a', {read_file(image_), testing_support::hello_elf_bytes(), "disc.iso"}},
        {'b', {read_file(newer), newer_eboot, c.setting}},
    };
    // The earlier installation, made once and copied back before each run.
    const fs::path earlier = dir_.path / "earlier";
    fs::remove_all(earlier);
    install_game(image_, ImageStorage::copy, earlier, nullptr, nullptr);
    kill_test::KillCounts counts;
    for (int step = 1;; ++step) {
      SCOPED_TRACE("killed at step " + std::to_string(step));
      ASSERT_LT(step, 400);
      fs::remove_all(data_);
      fs::copy(earlier, data_, fs::copy_options::recursive);
      ASSERT_EQ(which_installation(data_, known), 'a');
      const kill_test::ChildEnd end =
          kill_test::run_killed_at(step, [&] { install_game(newer, c.storage, data_, nullptr, nullptr); });
      ASSERT_NE(end, kill_test::ChildEnd::broken);
      ASSERT_NE(end, kill_test::ChildEnd::failed);
      if (end == kill_test::ChildEnd::finished) {
        EXPECT_EQ(which_installation(data_, known), 'b');
        EXPECT_EQ(setup_leftovers(data_), "");
        break;
      }
      ++counts.steps;
      // The next start: the program's own path to the installation.
      const GameFiles files = resolve_game_dir(CommandLineOptions{});
      EXPECT_TRUE(files.found);
      const char found = which_installation(data_, known);
      counts.earlier += found == 'a';
      counts.fresh += found == 'b';
      counts.mixed += found == 'm';
      counts.none += found == '-';
      EXPECT_TRUE(found == 'a' || found == 'b') << found;
      EXPECT_EQ(setup_leftovers(data_), "");
    }
    std::cout << "[ setup ] " << c.name << ": " << counts.text() << std::endl;
    EXPECT_GT(counts.steps, 8);
    EXPECT_GT(counts.fresh, 0);
    EXPECT_GT(counts.earlier, 0);
  }
}

// A start that cannot finish a setup killed at any step (its data folder
// turned read-only, as a disk remounted after an error is) plays the earlier
// or the new installation whole, or nothing: never one setup's executable
// beside the other's disc image.
std::error_code read_only_folder(FileStep, const fs::path&) {
  return std::make_error_code(std::errc::read_only_file_system);
}

TEST_F(Installer, AStartThatCannotFinishAnInterruptedSetupPlaysNoMixedInstallation) {
  profile_.profile.allow_unknown_executables = 1;
  start_from_data_folder();
  const fs::path newer = dir_.path / "newer.iso";
  const std::string newer_eboot = testing_support::hello_elf_bytes() + std::string(64, 'N');
  make_game_image(newer, {{"PSP_GAME/SYSDIR/EBOOT.BIN", newer_eboot}});
  const std::vector<std::pair<char, std::vector<std::string>>> known = {
      {'a', {read_file(image_), testing_support::hello_elf_bytes(), "disc.iso"}},
      {'b', {read_file(newer), newer_eboot, "disc.iso"}},
  };
  const fs::path earlier = dir_.path / "earlier";
  install_game(image_, ImageStorage::copy, earlier, nullptr, nullptr);
  int played = 0;
  int refused = 0;
  for (int step = 1;; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    ASSERT_LT(step, 400);
    fs::remove_all(data_);
    fs::copy(earlier, data_, fs::copy_options::recursive);
    const kill_test::ChildEnd end =
        kill_test::run_killed_at(step, [&] { install_game(newer, ImageStorage::copy, data_, nullptr, nullptr); });
    ASSERT_NE(end, kill_test::ChildEnd::broken);
    ASSERT_NE(end, kill_test::ChildEnd::failed);
    if (end == kill_test::ChildEnd::finished) break;
    set_file_fault(read_only_folder);
    const GameFiles files = resolve_game_dir(CommandLineOptions{});
    set_file_fault(nullptr);
    if (!files.found) {
      ++refused;
      continue;
    }
    ++played;
    const char found = which_installation(data_, known);
    EXPECT_TRUE(found == 'a' || found == 'b') << "played " << found;
  }
  EXPECT_GT(played, 0);
  EXPECT_GT(refused, 0);
}

// A texture-pack import killed at any step while the packs trade places is
// finished by the next start of the game, before anything looks at the pack.
TEST_F(Installer, TheStartFinishesAPackImportKilledAtAnyStep) {
  start_from_data_folder();
  install_game(image_, ImageStorage::copy, data_, nullptr, nullptr);
  const fs::path textures = data_ / "textures";
  const fs::path pack = textures / "TQWZ73461";
  int steps = 0;
  int fresh = 0;
  for (int step = 1;; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    ASSERT_LT(step, 100);
    fs::remove_all(textures);
    fs::create_directories(pack);
    fs::create_directories(textures / ".incomplete-new");
    write_file(pack / "a.png", "A1");
    write_file(textures / ".incomplete-new/a.png", "A2");
    const kill_test::ChildEnd end = kill_test::run_killed_at(step, [&] {
      fs::path moved_to;
      std::string error;
      if (!put_pack_in_place(textures / ".incomplete-new", textures, "TQWZ73461", textures / ".backup/stamp", moved_to,
                             error)) {
        throw std::runtime_error(error);
      }
    });
    ASSERT_NE(end, kill_test::ChildEnd::broken);
    ASSERT_NE(end, kill_test::ChildEnd::failed);
    if (end == kill_test::ChildEnd::finished) break;
    ++steps;
    EXPECT_TRUE(resolve_game_dir(CommandLineOptions{}).found);
    const std::string found = read_file(pack / "a.png");
    EXPECT_TRUE(found == "A1" || found == "A2") << found;
    fresh += found == "A2";
    EXPECT_FALSE(fs::exists(textures / ".replace-pack-TQWZ73461"));
  }
  EXPECT_GT(steps, 4);
  EXPECT_GT(fresh, 0);
}

// What an earlier version of setup set aside without a note: the image comes
// back when the copy never took its place, else it goes.
TEST_F(Installer, AnEarlierImageSetAsideWithoutANoteComesBackOrGoes) {
  install_game(image_, ImageStorage::copy, data_, nullptr, nullptr);
  const std::string image = read_file(image_);
  fs::rename(data_ / "disc.iso", data_ / "disc.iso.previous");
  finish_interrupted_installation(data_);
  EXPECT_EQ(read_file(data_ / "disc.iso"), image);
  EXPECT_EQ(setup_leftovers(data_), "");
  write_file(data_ / "disc.iso.previous", "an earlier image");
  finish_interrupted_installation(data_);
  EXPECT_EQ(read_file(data_ / "disc.iso"), image);
  EXPECT_EQ(setup_leftovers(data_), "");
  // A later setup finds nothing in its way either.
  write_file(data_ / "disc.iso.previous", "an earlier image");
  install_game(image_, ImageStorage::copy, data_, nullptr, nullptr);
  EXPECT_EQ(setup_leftovers(data_), "");
}

TEST_F(Installer, PlantedLinksAtThePartialFilesAreNotFollowed) {
  const fs::path precious = dir_.path / "precious.txt";
  write_file(precious, "precious");
  fs::create_directories(data_);
  for (const char* name : {"EBOOT.ELF.part", "disc.iso.part", "settings.ini.part"}) {
    fs::create_symlink(precious, data_ / name);
  }
  install_game(image_, ImageStorage::copy, data_, nullptr, nullptr);
  EXPECT_EQ(read_file(precious), "precious");
  expect_installed("disc.iso");
  EXPECT_EQ(read_file(data_ / "disc.iso"), read_file(image_));
  for (const std::string& name : file_names(data_)) EXPECT_FALSE(fs::is_symlink(data_ / name)) << name;
}

// A partial copy an earlier setup left behind (ended by a signal or a power
// cut) goes at the next setup, however that one stores the image; only the
// name goes (never what a link points to, never a folder), and never when it
// is the image chosen.
TEST_F(Installer, AStalePartialCopyGoesWhateverTheStorage) {
  enum class Stale { file, link, folder, chosen_image };
  const struct {
    const char* name;
    ImageStorage storage;
    Stale stale;
    bool gone;
  } cases[] = {
      {"in place, a half copy", ImageStorage::in_place, Stale::file, true},
      {"copy, a half copy", ImageStorage::copy, Stale::file, true},
      {"in place, a link", ImageStorage::in_place, Stale::link, true},
      {"in place, a folder", ImageStorage::in_place, Stale::folder, false},
      {"in place, the chosen image itself", ImageStorage::in_place, Stale::chosen_image, false},
  };
  const fs::path precious = dir_.path / "precious.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::create_directories(data_);
    write_file(precious, "precious");
    const fs::path partial = data_ / "disc.iso.part";
    fs::path image = image_;
    switch (c.stale) {
      case Stale::file:
        write_file(partial, "half a copy");
        break;
      case Stale::link:
        fs::create_symlink(precious, partial);
        break;
      case Stale::folder:
        fs::create_directories(partial);
        write_file(partial / "kept.txt", "kept");
        break;
      case Stale::chosen_image:
        fs::copy_file(image_, partial);
        image = partial;
        break;
    }
    install_game(image, c.storage, data_, nullptr, nullptr);
    EXPECT_EQ(fs::exists(fs::symlink_status(partial)), !c.gone);
    EXPECT_EQ(read_file(precious), "precious");
    EXPECT_EQ(read_file(data_ / "EBOOT.ELF"), testing_support::hello_elf_bytes());
    EXPECT_EQ(disc_image_setting(data_),
              c.storage == ImageStorage::copy ? std::string("disc.iso") : path_to_utf8(fs::absolute(image)));
    if (c.stale == Stale::folder) {
      EXPECT_EQ(read_file(partial / "kept.txt"), "kept");
    }
    if (c.stale == Stale::chosen_image) {
      EXPECT_EQ(read_file(partial), read_file(image_));
    }
  }
}

// ---- Disc patches ----

class InstallerPatch : public Installer {
 protected:
  void SetUp() override {
    Installer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    FARROW_REQUIRE_TOOL("xdelta3", "xdelta3");
    patched_ = dir_.path / "patched.iso";
    make_game_image(patched_, {{"PSP_GAME/USRDIR/TRANSLATION.BIN", std::string(300000, 'T')}});
    patch_name_ = "installer-test-" + std::to_string(::getpid()) + ".xdelta";
    fs::create_directories(patches_directory());
    testing_support::make_patch(image_, patched_, patches_directory() / patch_name_);
    source_digest_ = testing_support::sha256_of(image_);
    result_digest_ = testing_support::sha256_of(patched_);
    row_ = DiscPatch{.key = "fix",
                     .label = "Test translation",
                     .description = "A test patch.",
                     .patch_file = patch_name_.c_str(),
                     .source_digest = source_digest_.c_str(),
                     .result_digest = result_digest_.c_str(),
                     .result_size = 0};
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove(patches_directory() / patch_name_, ignored);
  }

  fs::path patched_;
  std::string patch_name_, source_digest_, result_digest_;
  DiscPatch row_{};
};

TEST_F(InstallerPatch, PatchIsAppliedAndChecked) {
  Recorder progress;
  install_game(image_, ImageStorage::copy, data_, progress.callback(), &row_);
  EXPECT_EQ(read_file(data_ / "disc.iso"), read_file(patched_));
  expect_installed("disc.iso");
  EXPECT_TRUE(progress.saw("Verifying the disc image"));
  EXPECT_TRUE(progress.saw("Applying Test translation"));
  EXPECT_FALSE(progress.saw("Copying the disc image"));
  const std::uint64_t size = fs::file_size(patched_);
  bool finished = false;
  for (const InstallerCall& call : progress.calls) {
    if (call.step == "Applying Test translation" && call.done == size && call.total == size) finished = true;
  }
  EXPECT_TRUE(finished);

  // The patch also applies to the data folder's own unpatched copy.
  fs::remove_all(data_);
  install_game(image_, ImageStorage::copy, data_, nullptr, nullptr);
  install_game(data_ / "disc.iso", ImageStorage::copy, data_, nullptr, &row_);
  EXPECT_EQ(read_file(data_ / "disc.iso"), read_file(patched_));
  expect_installed("disc.iso");
}

TEST_F(InstallerPatch, RefusalsWriteNothing) {
  const fs::path other = dir_.path / "other.iso";
  make_game_image(other, {{"EXTRA.TXT", "not the release"}});
  const fs::path compressed = dir_.path / "compressed.xdelta";
  testing_support::make_patch(image_, patched_, compressed, false);

  DiscPatch missing = row_;
  missing.patch_file = "installer-test-missing.xdelta";
  DiscPatch unavailable = row_;
  unavailable.patch_file = nullptr;
  DiscPatch wrong_result = row_;
  const std::string zeros(64, '0');
  wrong_result.result_digest = zeros.c_str();
  const std::string compressed_name = "installer-test-" + std::to_string(::getpid()) + "-compressed.xdelta";
  fs::copy_file(compressed, patches_directory() / compressed_name);
  DiscPatch secondary = row_;
  secondary.patch_file = compressed_name.c_str();

  const struct {
    const char* name;
    fs::path image;
    ImageStorage storage;
    const DiscPatch* patch;
    std::string message;
  } cases[] = {
      {"wrong source", other, ImageStorage::copy, &row_,
       "\"other.iso\" does not match the unmodified disc image expected by \"Test translation\"."},
      {"in place", image_, ImageStorage::in_place, &row_,
       "A disc patch cannot be applied in place. Copy the disc image instead."},
      {"missing file", image_, ImageStorage::copy, &missing,
       "Missing patch file \"" + path_to_utf8(patches_directory() / "installer-test-missing.xdelta") + "\"."},
      {"not in this build", image_, ImageStorage::copy, &unavailable,
       "The disc patch \"Test translation\" is not available in this build."},
      {"wrong result", image_, ImageStorage::copy, &wrong_result,
       "The patched disc image did not match the expected checksum."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    EXPECT_EQ(install_error([&] { install_game(c.image, c.storage, data_, nullptr, c.patch); }), c.message);
    EXPECT_EQ(file_names(data_), std::vector<std::string>{});
  }
  // xdelta3's default secondary compression is refused by the decoder.
  fs::remove_all(data_);
  const std::string message =
      install_error([&] { install_game(image_, ImageStorage::copy, data_, nullptr, &secondary); });
  EXPECT_TRUE(message.starts_with("Applying the disc patch failed: ")) << message;
  EXPECT_EQ(file_names(data_), std::vector<std::string>{});
  fs::remove(patches_directory() / compressed_name);
}

// ---- The executable ----

TEST(PrepareExecutable, PlainElfIsKeptOrRefused) {
  const std::string known_text =
      "\x7F"
      "ELF" +
      std::string(100, 'K');
  const std::string unknown_text =
      "\x7F"
      "ELF" +
      std::string(100, 'U');
  const std::vector<std::uint8_t> known(known_text.begin(), known_text.end());
  const std::vector<std::uint8_t> unknown(unknown_text.begin(), unknown_text.end());
  const std::string digest = tandril::sha256_hex(known);
  GameProfile profile = builtin_game_profile();
  profile.executable_digest = digest.c_str();
  set_game_profile_for_testing(&profile);

  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  const ExecutableProgress record = [&](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); };
  EXPECT_EQ(prepare_executable(known, record), known);
  EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{104, 104}}));
  EXPECT_EQ(prepare_executable(known, nullptr), known);

  try {
    prepare_executable(unknown, record);
    ADD_FAILURE() << "an unknown executable was accepted";
  } catch (const tandril::Error& failure) {
    EXPECT_STREQ(failure.what(), "EBOOT.BIN is not an executable of Moskel World Farrow (TQWZ-73461) this build knows");
  }
  profile.allow_unknown_executables = 1;
  EXPECT_EQ(prepare_executable(unknown, nullptr), unknown);
  set_game_profile_for_testing(nullptr);
}

TEST(PrepareExecutable, EncryptedEbootIsRefusedClearly) {
  const std::string supported_text = "~PSP" + std::string(100, 'E');
  const std::vector<std::uint8_t> supported(supported_text.begin(), supported_text.end());
  const std::vector<std::uint8_t> other = {'~', 'P', 'S', 'P', 1, 2, 3};
  const std::vector<std::uint8_t> short_elf = {0x7F, 'E', 'L', 'F'};  // not more than 4 bytes: not a plain ELF
  const std::string digest = tandril::sha256_hex(supported);
  GameProfile profile = builtin_game_profile();
  profile.eboot_digest = digest.c_str();
  set_game_profile_for_testing(&profile);

  const auto refusal = [](const std::vector<std::uint8_t>& bytes) {
    try {
      prepare_executable(bytes, nullptr);
    } catch (const tandril::Error& failure) {
      return std::string(failure.what());
    }
    return std::string("(accepted)");
  };
  EXPECT_EQ(refusal(supported),
            "The disc's EBOOT.BIN is encrypted, and this build can only use an already decrypted EBOOT.BIN (a plain "
            "ELF file)");
  const std::string unsupported = "EBOOT.BIN is not the supported executable of Moskel World Farrow (TQWZ-73461)";
  EXPECT_EQ(refusal(other), unsupported);
  EXPECT_EQ(refusal(short_elf), unsupported);
  set_game_profile_for_testing(nullptr);
}

TEST(PrepareExecutable, WithoutReleaseDigestsAnyPlainElfIsKept) {
  const std::string text =
      "\x7F"
      "ELF" +
      std::string(100, 'U');
  const std::vector<std::uint8_t> elf(text.begin(), text.end());
  const std::string encrypted_text = "~PSP" + std::string(100, 'E');
  const std::vector<std::uint8_t> encrypted(encrypted_text.begin(), encrypted_text.end());
  GameProfile profile = builtin_game_profile();
  profile.eboot_digest = nullptr;
  profile.executable_digest = nullptr;
  profile.editions = {};
  set_game_profile_for_testing(&profile);
  EXPECT_EQ(prepare_executable(elf, nullptr), elf);
  try {
    prepare_executable(encrypted, nullptr);
    ADD_FAILURE() << "an encrypted EBOOT.BIN was accepted";
  } catch (const tandril::Error& failure) {
    EXPECT_STREQ(failure.what(),
                 "The disc's EBOOT.BIN is encrypted, and this build can only use an already decrypted EBOOT.BIN (a "
                 "plain ELF file)");
  }
  set_game_profile_for_testing(nullptr);
}

// ---- The console progress line ----

TEST(PrintProgress, OneLinePerStepAndFivePercentBand) {
  ::testing::internal::CaptureStdout();
  print_progress("Copying the disc image", 0, 1'044'400'128);
  print_progress("Copying the disc image", 40'000'000, 1'044'400'128);   // 3%: same band
  print_progress("Copying the disc image", 470'000'000, 1'044'400'128);  // 45%
  print_progress("Copying the disc image", 471'000'000, 1'044'400'128);  // still 45%
  print_progress("Preparing the executable", 0, 1);
  print_progress("Preparing the executable", 5, 0);  // total 0 is 100%
  print_progress("Preparing the executable", 6, 0);
  print_progress("Hashing", 1, 1 << 20);  // exactly 1 MiB: no sizes
  print_progress("Checking", 0, 100);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Copying the disc image: 0% (0 MB of 1044 MB)\n"
            "Copying the disc image: 45% (470 MB of 1044 MB)\n"
            "Preparing the executable: 0%\n"
            "Preparing the executable: 100%\n"
            "Hashing: 0%\n"
            "Checking: 0%\n");
}

// ---- The driver with a scripted front end ----

// A front end that answers from queues and records what was asked.
struct ScriptedUi {
  std::vector<std::string> log;
  std::deque<bool> welcome_answers;
  std::deque<std::optional<fs::path>> images;
  std::deque<std::optional<ImageStorage>> storages;
  std::deque<std::optional<const DiscPatch*>> patches;
  std::deque<bool> retry_answers;
  // Where each failure the retry was offered for lies.
  std::vector<InstallProblem> retry_problems;
  std::function<void(const std::string&, std::uint64_t, std::uint64_t)> on_progress;
  bool finished_throws = false;
  bool finished_answer = true;
  ImageInfo last_info;

  template <typename T>
  static T next(std::deque<T>& queue, T fallback) {
    if (queue.empty()) return fallback;
    T value = queue.front();
    queue.pop_front();
    return value;
  }

  InstallerUi ui() {
    InstallerUi ui;
    ui.welcome = [this](const fs::path&) {
      log.push_back("welcome");
      return next(welcome_answers, false);
    };
    ui.choose_image = [this] {
      log.push_back("choose_image");
      return next(images, std::optional<fs::path>());
    };
    ui.choose_storage = [this](const fs::path&, const ImageInfo& info, const fs::path&) {
      log.push_back("choose_storage");
      last_info = info;
      return next(storages, std::optional<ImageStorage>());
    };
    ui.choose_patch = [this](const fs::path&, const ImageInfo& info, const fs::path&) {
      log.push_back("choose_patch");
      last_info = info;
      return next(patches, std::optional<const DiscPatch*>());
    };
    ui.run_task = [this](const std::string& title, const std::function<void()>& task) {
      log.push_back("task " + title);
      task();
    };
    ui.progress = [this](const std::string& step, std::uint64_t done, std::uint64_t total) {
      if (on_progress) on_progress(step, done, total);
    };
    ui.offer_retry = [this](const InstallError& failure) {
      log.push_back("retry " + std::string(failure.what()));
      retry_problems.push_back(failure.problem);
      return next(retry_answers, false);
    };
    ui.finished = [this](const fs::path&, const std::string& leftover) {
      log.push_back(leftover.empty() ? "finished" : "finished " + leftover);
      if (finished_throws) {
        finished_throws = false;
        throw InstallError("Finishing failed.");
      }
      return finished_answer;
    };
    return ui;
  }
};

using Log = std::vector<std::string>;

TEST_F(Installer, DriverRunsTheWholeSetup) {
  ScriptedUi script;
  script.welcome_answers = {true};
  script.images = {image_};
  script.storages = {ImageStorage::copy};
  InstallerUi ui = script.ui();
  EXPECT_TRUE(run_installer(ui, data_));
  // This profile has no disc patches: the patch question is never asked.
  EXPECT_EQ(script.log, (Log{"welcome", "choose_image", "task Checking the disc image", "choose_storage",
                             "task Setting up", "finished"}));
  EXPECT_EQ(script.last_info.size, fs::file_size(image_));
  expect_installed("disc.iso");
}

// The window closed on the ready page: the installation stays, but the game
// does not start.
TEST_F(Installer, QuitOnTheReadyPageDoesNotStartTheGame) {
  ScriptedUi script;
  script.welcome_answers = {true};
  script.images = {image_};
  script.storages = {ImageStorage::copy};
  script.finished_answer = false;
  InstallerUi ui = script.ui();
  EXPECT_FALSE(run_installer(ui, data_));
  EXPECT_EQ(script.log, (Log{"welcome", "choose_image", "task Checking the disc image", "choose_storage",
                             "task Setting up", "finished"}));
  expect_installed("disc.iso");
}

TEST_F(Installer, DriverGoesBackOnEveryNo) {
  ScriptedUi script;
  // Welcome, no image (back to welcome), welcome, image with the storage
  // question cancelled (back to the image choice), no image, quit.
  script.welcome_answers = {true, true, false};
  script.images = {std::nullopt, image_, std::nullopt};
  script.storages = {std::nullopt};
  InstallerUi ui = script.ui();
  EXPECT_FALSE(run_installer(ui, data_));
  EXPECT_EQ(script.log, (Log{"welcome", "choose_image", "welcome", "choose_image", "task Checking the disc image",
                             "choose_storage", "choose_image", "welcome"}));
  EXPECT_EQ(file_names(data_), std::vector<std::string>{});
}

TEST_F(Installer, CancelledTaskGoesBackToTheImageChoice) {
  ScriptedUi script;
  script.welcome_answers = {true, false};
  script.images = {image_};
  script.storages = {ImageStorage::copy};
  script.on_progress = [](const std::string& step, std::uint64_t done, std::uint64_t) {
    if (step == "Copying the disc image" && done > 0) throw InstallCancelled();
  };
  InstallerUi ui = script.ui();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(run_installer(ui, data_));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Setup: cancelled\n");
  EXPECT_EQ(script.log, (Log{"welcome", "choose_image", "task Checking the disc image", "choose_storage",
                             "task Setting up", "choose_image", "welcome"}));
  EXPECT_EQ(file_names(data_), std::vector<std::string>{});
}

TEST_F(Installer, SetupFailuresAreOfferedForRetry) {
  const fs::path missing = dir_.path / "missing.iso";
  const std::string message = "\"" + path_to_utf8(missing) + "\" is not a file Farrow can open.";
  ScriptedUi script;
  script.welcome_answers = {true};
  script.images = {missing, image_};
  script.storages = {ImageStorage::copy, ImageStorage::copy};
  script.retry_answers = {true, true, false};
  script.finished_throws = true;
  InstallerUi ui = script.ui();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(run_installer(ui, data_));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Setup: " + message + "\nSetup: Finishing failed.\n");
  EXPECT_EQ(script.log, (Log{"welcome", "choose_image", "task Checking the disc image", "retry " + message,
                             "choose_image", "task Checking the disc image", "choose_storage", "task Setting up",
                             "finished", "retry Finishing failed.", "choose_image", "welcome"}));
}

// Each failure says where its problem lies, which decides what the setup
// offers next: another image for one of the image, the image where it is for
// a copy short of space, the same image again for one in the data folder
// (the player sees to it first).
TEST_F(Installer, EachFailureSaysWhereItsProblemLies) {
  const fs::path bad = dir_.path / "bad.iso";
  write_file(bad, std::string(40000, 'a'));
  const fs::path blocked = dir_.path / "blocked";
  write_file(blocked, "a file");
  struct Case {
    const char* name;
    std::function<void()> plant;  // before the setup
    std::function<void()> install;
    InstallProblem problem;
  };
  const auto copy = [&](const fs::path& image, const fs::path& data, const SetupProgress& progress = nullptr) {
    return [=] { install_game(image, ImageStorage::copy, data, progress, nullptr); };
  };
  const SetupProgress block_settings = [&](const std::string& step, std::uint64_t, std::uint64_t) {
    if (step == "Preparing the executable") fs::create_directories(data_ / "settings.ini.part");
  };
  const Case cases[] = {
      {"an image the check refuses", [] {}, copy(bad, data_), InstallProblem::image},
      {"the image at the copy's own name",
       [&] {
         fs::create_directories(data_);
         fs::copy_file(image_, data_ / "disc.iso.part");
       },
       copy(data_ / "disc.iso.part", data_), InstallProblem::image},
      {"a copy short of space",
       [] { set_free_space_for_testing([](const fs::path&) { return std::optional<std::uint64_t>(1000); }); },
       copy(image_, data_), InstallProblem::space},
      {"a data folder that cannot be made", [] {}, copy(image_, blocked / "data"), InstallProblem::data_folder},
      {"a folder in the way of a partial file", [&] { fs::create_directories(data_ / "EBOOT.ELF.part" / "inside"); },
       copy(image_, data_), InstallProblem::data_folder},
      {"a partial file that cannot be written", [] {}, copy(image_, data_, block_settings),
       InstallProblem::data_folder},
      {"a note no setup wrote",
       [&] {
         fs::create_directories(data_);
         write_file(data_ / ".replace-installation", "replace 1\nstate done\nitem\t1\t0\tdisc.iso\t\t../outside\n");
       },
       copy(image_, data_), InstallProblem::data_folder},
      {"something in the way of the run lock", [&] { fs::create_directories(run_lock_path(data_) / "inside"); },
       copy(image_, data_), InstallProblem::data_folder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    c.plant();
    std::optional<InstallProblem> problem;
    std::string message;
    try {
      c.install();
    } catch (const InstallError& failure) {
      problem = failure.problem;
      message = failure.what();
    }
    set_free_space_for_testing(nullptr);
    ASSERT_TRUE(problem.has_value()) << "the setup did not fail";
    EXPECT_EQ(static_cast<int>(*problem), static_cast<int>(c.problem)) << message;
  }

  // The driver hands the failure, and where it lies, to the retry.
  fs::remove_all(data_);
  fs::create_directories(data_ / "EBOOT.ELF.part" / "inside");
  ScriptedUi script;
  script.welcome_answers = {true};
  script.images = {image_};
  script.storages = {ImageStorage::copy};
  script.retry_answers = {false};
  InstallerUi ui = script.ui();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(run_installer(ui, data_));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(script.retry_problems, std::vector<InstallProblem>{InstallProblem::data_folder});
}

TEST_F(Installer, DriverAsksForAPatchWhenTheProfileHasSome) {
  DiscPatch rows[2]{};
  rows[0].key = "a";
  rows[0].label = "A";
  rows[0].patch_file = "a.xdelta";
  rows[1].key = "b";
  rows[1].label = "B";
  profile_.profile.disc_patches = rows;
  ScriptedUi script;
  // The patch question cancelled (back to the image choice), then the
  // unpatched image, which asks the storage question as well.
  script.welcome_answers = {true};
  script.images = {image_, image_};
  script.patches = {std::nullopt, static_cast<const DiscPatch*>(nullptr)};
  script.storages = {ImageStorage::in_place};
  InstallerUi ui = script.ui();
  EXPECT_TRUE(run_installer(ui, data_));
  EXPECT_EQ(script.log,
            (Log{"welcome", "choose_image", "task Checking the disc image", "choose_patch", "choose_image",
                 "task Checking the disc image", "choose_patch", "choose_storage", "task Setting up", "finished"}));
  expect_installed(path_to_utf8(fs::absolute(image_)));

  // Rows without a patch file offer nothing: no patch question.
  rows[0].patch_file = nullptr;
  ScriptedUi plain;
  plain.welcome_answers = {true};
  plain.images = {image_};
  plain.storages = {ImageStorage::in_place};
  InstallerUi plain_ui = plain.ui();
  EXPECT_TRUE(run_installer(plain_ui, data_));
  EXPECT_EQ(plain.log, (Log{"welcome", "choose_image", "task Checking the disc image", "choose_storage",
                            "task Setting up", "finished"}));
}

TEST_F(InstallerPatch, ChosenPatchSkipsTheStorageQuestion) {
  profile_.profile.disc_patches = std::span<const DiscPatch>(&row_, 1);
  ScriptedUi script;
  script.welcome_answers = {true};
  script.images = {image_};
  script.patches = {&row_};
  InstallerUi ui = script.ui();
  EXPECT_TRUE(run_installer(ui, data_));
  EXPECT_EQ(script.log, (Log{"welcome", "choose_image", "task Checking the disc image", "choose_patch",
                             "task Setting up", "finished"}));
  EXPECT_EQ(read_file(data_ / "disc.iso"), read_file(patched_));
}

}  // namespace
}  // namespace velmora::install
