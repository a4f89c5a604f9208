// An installation's note is judged by what its rows would leave together: a
// note whose rows would remove the disc image settings.ini plays (by any
// spelling of its path, or through a link) is refused and named as a note
// naming what its kind never moves is, and nothing of it is done; the start
// then plays the image it kept. Notes of real setups are carried out.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "app/folders.h"
#include "app/installer.h"
#include "app/settings_ini.h"
#include "base/replace.h"
#include "install_fixture.h"
#include "required_tools.h"
#include "test_environment.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Makes the parent folders first, so the data and outside folders need no set-up of their own.
void plant(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  testing_support::write_file(path, text);
}

// Every entry below folder (links not followed) with its bytes or kind.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
  std::map<std::string, std::string> tree;
  for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
    // Asks about the entry itself: a status that followed links would record a link as the file or
    // folder it points to, and a link swapped for a copy would go unnoticed.
    const fs::file_status status = it->symlink_status();
    const std::string name = it->path().lexically_relative(folder).string();
    if (fs::is_symlink(status)) {
      tree[name] = "link " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      tree[name] = "folder";
    } else {
      tree[name] = testing_support::read_file(it->path());
    }
  }
  return tree;
}

// A copy installation in data (disc.iso, EBOOT.ELF) and a folder outside it.
struct Installed {
  Installed() {
    plant(data / "disc.iso", "the played image");
    plant(data / "EBOOT.ELF", "executable");
    plant(outside / "game.iso", "an image elsewhere");
    // The link lies outside the data folder but leads to the image inside it, so comparing path
    // text alone would not show that both are one file.
    fs::create_symlink(data / "disc.iso", outside / "played.iso");
  }
  // Declared first because data and outside are initialised from dir.path, and members are
  // initialised in the order they are declared.
  TempDir dir;
  fs::path data = dir.path / "data";
  fs::path outside = dir.path / "outside";
};

// The settings are functions because some name full paths, which exist only once the case's own
// temporary folder has been made.
struct NoteCase {
  const char* name;
  std::function<std::string(const Installed&)> settings;       // settings.ini
  // When empty, no settings.ini.part is planted and the note is judged by the settings.ini already
  // there.
  std::function<std::string(const Installed&)> new_settings;   // settings.ini.part, or none
  const char* note;                                            // what follows "replace 1\n"
  // Null where the settings hold a full path, unknown until the test runs; the expected text then
  // takes the path from settings.ini.
  const char* played;                                          // the path in the refusal, below data
};

// The row names disc.iso, leaves empty the field where other rows name the incoming .part file,
// and ends with the name the old file is set aside under. With that field empty, nothing takes the
// image's place.
const char* const kImageSetAside = "state moving\nitem\t1\t0\tdisc.iso\t\tdisc.iso.previous\n";

// The first five cases share one note and vary only how the settings lead to disc.iso. The sixth
// brings its own settings, so the image that counts is the one played after the note, not the one
// played before. The last note is already done, and what it still has to remove is itself the
// played image.
const NoteCase kRefused[] = {
    {"the played copy set aside with no copy to come",
     [](const Installed&) { return std::string("disc_image=disc.iso\n"); }, nullptr, kImageSetAside, "disc.iso"},
    {"the same, the settings spelling it ./disc.iso",
     [](const Installed&) { return std::string("disc_image=./disc.iso\n"); }, nullptr, kImageSetAside, "./disc.iso"},
    {"the same, the settings naming its full path",
     [](const Installed& at) { return "disc_image=" + (at.data / "disc.iso").string() + "\n"; }, nullptr,
     kImageSetAside, nullptr},
    {"the same, the settings naming a link to it elsewhere",
     [](const Installed& at) { return "disc_image=" + (at.outside / "played.iso").string() + "\n"; }, nullptr,
     kImageSetAside, nullptr},
    {"the same, the settings naming no image (disc.iso is played)",
     [](const Installed&) { return std::string("video.fps=60\n"); }, nullptr, kImageSetAside, "disc.iso"},
    {"the note's own new settings playing the image it sets aside",
     [](const Installed& at) { return "disc_image=" + (at.outside / "game.iso").string() + "\n"; },
     [](const Installed&) { return std::string("disc_image=disc.iso\n"); },
     "state moving\nitem\t1\t0\tdisc.iso\t\tdisc.iso.previous\n"
     "item\t1\t0\tsettings.ini\tsettings.ini.part\tsettings.ini.previous\n",
     "disc.iso"},
    {"a done note removing the earlier copy the settings play",
     [](const Installed&) { return std::string("disc_image=disc.iso.previous\n"); }, nullptr,
     "state done\nitem\t1\t0\tdisc.iso\tdisc.iso.part\tdisc.iso.previous\n", "disc.iso.previous"},
};

TEST(InstallationLeaves, ANoteThatWouldRemoveThePlayedImageIsRefusedAndNamed) {
  for (const NoteCase& row : kRefused) {
    SCOPED_TRACE(row.name);
    Installed at;
    // A null pointer must not reach the std::string constructor, hence the empty text. Only the
    // last case plays the earlier copy, so only there is the file planted.
    if (std::string(row.played == nullptr ? "" : row.played) == "disc.iso.previous") {
      plant(at.data / "disc.iso.previous", "the earlier copy");
    }
    plant(at.data / "settings.ini", row.settings(at));
    if (row.new_settings) plant(at.data / "settings.ini.part", row.new_settings(at));
    const fs::path note = at.data / ".replace-installation";
    plant(note, std::string("replace 1\n") + row.note);
    // Taken after all planting and from the folder above data, so a change to the image elsewhere
    // or to the link would show as well.
    const std::map<std::string, std::string> before = tree_of(at.dir.path);
    // The second round proves that a refusal leaves the note as it was: the next start meets it
    // again and refuses it in the same words.
    for (int start = 0; start < 2; ++start) {
      try {
        install::finish_interrupted_installation(at.data);
        ADD_FAILURE() << "the note was carried out";
      } catch (const ReplaceNoteRefused& refused) {
        // The refusal quotes the path as the settings spell it, so "./disc.iso" is not shortened.
        // Rows with a null path all set disc_image, so the lookup finds a value.
        const std::string shown = row.played != nullptr ? row.played
                                                        : read_settings_ini(at.data)["disc_image"];
        EXPECT_EQ(std::string(refused.what()),
                  "The replace note \"" + note.string() + "\" would leave \"" + shown +
                      "\", the disc image settings.ini plays, missing; nothing of it was done and it was left where "
                      "it is.");
        EXPECT_EQ(refused_note_advice(refused, at.data, "The game's files stay as they are."),
                  "The file \".replace-installation\" in the data folder asks to move files that no replace of its "
                  "kind moves; nothing it asks was done. The game's files stay as they are. Move "
                  "\".replace-installation\" out of the data folder, then try again.");
      }
      // Stands after the catch, so it is checked in both rounds, even when no exception came.
      EXPECT_EQ(tree_of(at.dir.path), before);
    }
    // The note is still in the folder at this point, yet one that is refused must not count as a
    // replace waiting to be finished.
    EXPECT_FALSE(replace_unfinished(at.data, install::kInstallationTag, install::installation_names,
                                    install::installation_leaves));
    // is_regular_file follows links, so the case that plays the image through the outside link
    // passes too.
    EXPECT_TRUE(fs::is_regular_file(find_installation(at.data).disc_image));
  }
}

TEST(InstallationLeaves, TheNotesOfRealSetupsAreCarriedOut) {
  {
    SCOPED_TRACE("in place: the earlier copy goes, the new settings play an image elsewhere");
    Installed at;
    // These settings play the very image the note removes. That is allowed here because the second
    // row replaces them with settings that name game.iso, which no row touches.
    plant(at.data / "settings.ini", "disc_image=disc.iso\n");
    plant(at.data / "settings.ini.part", "disc_image=" + (at.outside / "game.iso").string() + "\n");
    plant(at.data / ".replace-installation",
          "replace 1\nstate moving\nitem\t1\t0\tdisc.iso\t\tdisc.iso.previous\n"
          "item\t1\t0\tsettings.ini\tsettings.ini.part\tsettings.ini.previous\n");
    install::finish_interrupted_installation(at.data);
    // symlink_status makes a dangling link count as present, so nothing at all may remain under
    // this name.
    EXPECT_FALSE(fs::exists(fs::symlink_status(at.data / "disc.iso")));
    EXPECT_FALSE(fs::exists(at.data / ".replace-installation"));
    EXPECT_EQ(find_installation(at.data).disc_image, at.outside / "game.iso");
  }
  {
    SCOPED_TRACE("a copy: the new copy takes the played image's name");
    Installed at;
    // The settings stay the same in this case. What matters is that their path still leads to an
    // image afterwards, not that it holds the same bytes: disc.iso.part moves to disc.iso as the
    // old copy goes.
    plant(at.data / "settings.ini", "disc_image=disc.iso\n");
    plant(at.data / "disc.iso.part", "the new copy");
    plant(at.data / ".replace-installation",
          "replace 1\nstate moving\nitem\t1\t0\tdisc.iso\tdisc.iso.part\tdisc.iso.previous\n");
    install::finish_interrupted_installation(at.data);
    EXPECT_EQ(testing_support::read_file(at.data / "disc.iso"), "the new copy");
    EXPECT_FALSE(fs::exists(at.data / "disc.iso.previous"));
    EXPECT_FALSE(fs::exists(at.data / ".replace-installation"));
  }
}

// The start as the program runs it: the image is kept and played, and the
// player is told of the note.
TEST(InstallationLeaves, TheStartKeepsAndPlaysTheImageSuchANoteWouldRemove) {
  // Both are needed before the image is made: genisoimage packs it, and the guest program becomes
  // its EBOOT.BIN.
  FARROW_REQUIRE_TOOL("genisoimage", "genisoimage");
  FARROW_REQUIRE_GUEST_PROGRAM(testing_support::hello_elf());
  TempDir dir;
  const fs::path data = dir.path / "data";
  fs::create_directories(data);
  testing_support::make_game_image(data / "disc.iso");
  // The finished installation is laid out by hand, without running a setup, so the planted note is
  // the only thing out of the ordinary.
  fs::copy_file(testing_support::hello_elf(), data / "EBOOT.ELF");
  testing_support::write_file(data / "settings.ini", "disc_image=disc.iso\n");
  testing_support::write_file(data / ".replace-installation", std::string("replace 1\n") + kImageSetAside);
  const std::string image = testing_support::read_file(data / "disc.iso");
  const testing_support::ProgramRun run = testing_support::run_command(
      {(fs::path(FARROW_TEST_BINARY_DIR) / "FarrowNative").string()}, dir.path,
      {"FARROW_STARVATION_INTERVAL=0", "FARROW_STALL_WATCHDOG=off"});
  EXPECT_EQ(run.code, 4) << run.out << run.err;
  EXPECT_NE(run.err.find("warning: The file \".replace-installation\" in the data folder asks to move files that no "
                         "replace of its kind moves; nothing it asks was done. The game's files stay as they are."),
            std::string::npos)
      << run.err;
  // Had the note been carried out before the image was looked up, disc.iso would be gone.
  EXPECT_EQ(run.err.find("Disc image not found"), std::string::npos) << run.err;
  // Compared inside EXPECT_TRUE so that a failure does not print two whole disc images, as
  // EXPECT_EQ would.
  EXPECT_TRUE(testing_support::read_file(data / "disc.iso") == image) << "the played image was removed or changed";
}

}  // namespace
}  // namespace velmora
