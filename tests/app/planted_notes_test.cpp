// Replace notes planted in the data folder (or left by something else): the
// start's finish of the installation and of the texture packs, and the next
// setup or import, carry out no note that names what its own kind of replace
// never moves, nor an installation's note whose rows together would remove
// the disc image it plays. Such a note moves and removes nothing, stays where
// it is, and is named to the player with what to do.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "app/folders.h"
#include "app/installer.h"
#include "base/error.h"
#include "base/replace.h"
#include "install_fixture.h"
#include "required_tools.h"
#include "test_environment.h"
#include "test_support.h"
#include "texpack/pack_installer.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Writes the file, making its folders.
void plant_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  testing_support::write_file(path, text);
}

// Every entry below folder (links not followed) with its bytes or kind.
std::map<std::string, std::string> planted_notes_tree(const fs::path& folder) {
  std::map<std::string, std::string> tree;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, error), end; !error && it != end;
       it.increment(error)) {
    const fs::file_status status = it->symlink_status();
    const std::string name = it->path().lexically_relative(folder).string();
    if (fs::is_symlink(status)) {
      tree[name] = "link " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      tree[name] = "folder";
    } else if (!fs::is_regular_file(status)) {
      tree[name] = "other";  // a FIFO is never read: that would wait for a writer
    } else {
      tree[name] = testing_support::read_file(it->path());
    }
  }
  return tree;
}

struct PlantedNote {
  const char* name;
  const char* note;  // below the data folder
  std::string text;  // what follows "replace 1\n"
};

// An installation in the data folder beside a memory stick, a texture pack
// with a backup and a staging folder, and a folder outside.
struct PlantedNotes : ::testing::Test {
  void SetUp() override {
    data = dir.path / "data";
    outside = dir.path / "outside";
    plant_file(data / "disc.iso", "image");
    plant_file(data / "disc.iso.part", "new image");
    plant_file(data / "EBOOT.ELF", "executable");
    plant_file(data / "settings.ini", "disc_image=disc.iso\n");
    plant_file(data / "ms0/PSP/SAVEDATA/GAMEA/DATA.BIN", "save");
    plant_file(data / "textures/TQWZ73461/a.png", "pack");
    plant_file(data / "textures/.backup/2026-01-01_00-00-00/TQWZ73461/a.png", "backup");
    plant_file(data / "textures/.incomplete-2026/a.png", "staged");
    plant_file(outside / "victim", "outside");
    fs::create_directory_symlink(outside, data / "link");
  }
  TempDir dir;
  fs::path data;
  fs::path outside;
};

const PlantedNote kPlantedNotes[] = {
    // The installation's note.
    {"done, the memory stick as an aside", ".replace-installation", "state done\nitem\t1\t0\tdisc.iso\t\tms0\n"},
    {"done, the textures as an aside", ".replace-installation", "state done\nitem\t1\t0\tsettings.ini\t\ttextures\n"},
    {"moving, the memory stick as a name", ".replace-installation", "state moving\nitem\t1\t0\tms0\t\tms0.gone\n"},
    {"moving, the memory stick as the new disc image", ".replace-installation",
     "state moving\nitem\t1\t0\tdisc.iso\tms0\tdisc.iso.previous\n"},
    {"the installation's names, but kept aside", ".replace-installation",
     "state moving\nitem\t1\t1\tdisc.iso\tdisc.iso.part\tdisc.iso.previous\n"},
    {"the installation's names twice", ".replace-installation",
     "state moving\nitem\t1\t0\tdisc.iso\tdisc.iso.part\tdisc.iso.previous\n"
     "item\t1\t0\tdisc.iso\tdisc.iso.part\tdisc.iso.previous\n"},
    {"an aside inside the name", ".replace-installation", "state done\nitem\t1\t0\tEBOOT.ELF\t\tEBOOT.ELF/old\n"},
    {"the note itself as an aside", ".replace-installation",
     "state done\nitem\t1\t0\tdisc.iso\t\t.replace-installation\n"},
    {"another note as an aside", ".replace-installation",
     "state done\nitem\t1\t0\tdisc.iso\t\t.replace-other\n"},
    {"a pack's names in the data folder", ".replace-installation",
     "state moving\nitem\t1\t1\ttextures\t.incomplete-2026\t.backup/2026/textures\n"},
    {"a parent step", ".replace-installation", "state done\nitem\t1\t0\tdisc.iso\t\t../outside\n"},
    {"a path through a link", ".replace-installation", "state done\nitem\t1\t0\tdisc.iso\t\tlink/victim\n"},
    // The texture packs' notes.
    {"done, every backup as a pack's aside", "textures/.replace-pack-TQWZ73461",
     "state done\nitem\t1\t0\tTQWZ73461\t\t.backup\n"},
    {"done, the pack as the aside of another name", "textures/.replace-anything",
     "state done\nitem\t1\t0\tother\t\tTQWZ73461\n"},
    {"the pack under another pack's tag", "textures/.replace-pack-OTHER",
     "state done\nitem\t1\t0\tTQWZ73461\t.incomplete-2026\t.backup/2026-01-01_00-00-00/TQWZ73461\n"},
    {"the pack's names but removed, not kept", "textures/.replace-pack-TQWZ73461",
     "state done\nitem\t1\t0\tTQWZ73461\t.incomplete-2026\t.backup/2026-01-01_00-00-00/TQWZ73461\n"},
    {"the backup folder as the pack", "textures/.replace-pack-.backup",
     "state moving\nitem\t1\t1\t.backup\t.incomplete-2026\t.backup/s/.backup\n"},
    {"the staging folder as the backup", "textures/.replace-pack-TQWZ73461",
     "state moving\nitem\t1\t1\tTQWZ73461\t.backup/2026-01-01_00-00-00/TQWZ73461\t.incomplete-2026\n"},
    {"the installation's note in the textures", "textures/.replace-installation",
     "state done\nitem\t1\t0\tdisc.iso\t\tTQWZ73461\n"},
};

// The start's finish of the note's folder; the text of what it threw, or
// empty.
std::string finish_at_start(const fs::path& data, const PlantedNote& row) {
  try {
    if (fs::path(row.note).has_parent_path()) {
      finish_interrupted_pack_imports(data / "textures");
    } else {
      install::finish_interrupted_installation(data);
    }
  } catch (const tandril::Error& failure) {
    return failure.what();
  }
  return {};
}

TEST_F(PlantedNotes, ANoteNamingWhatItsKindNeverMovesMovesNothingAndStays) {
  for (const PlantedNote& row : kPlantedNotes) {
    SCOPED_TRACE(row.name);
    const fs::path note = data / row.note;
    plant_file(note, "replace 1\n" + row.text);
    const std::map<std::string, std::string> before = planted_notes_tree(dir.path);
    const std::string thrown = finish_at_start(data, row);
    EXPECT_NE(thrown, "") << "the note was carried out";
    EXPECT_EQ(planted_notes_tree(dir.path), before);
    // And the next start finds it as it was.
    EXPECT_NE(finish_at_start(data, row), "");
    EXPECT_EQ(planted_notes_tree(dir.path), before);
    fs::remove(note);
  }
}

// The player is told which file it is, below the data folder, and to move it
// away: at the start, and on the page of the setup or the import it stops.
TEST_F(PlantedNotes, ARefusedNoteIsNamedBelowTheDataFolderWithWhatToDo) {
  plant_file(data / ".replace-installation", "replace 1\nstate done\nitem\t1\t0\tdisc.iso\t\tms0\n");
  try {
    install::finish_interrupted_installation(data);
    ADD_FAILURE() << "the note was carried out";
  } catch (const ReplaceNoteRefused& refused) {
    EXPECT_EQ(refused_note_advice(refused, data, "The game's files stay as they are."),
              "The file \".replace-installation\" in the data folder asks to move files that no replace of its kind "
              "moves; nothing it asks was done. The game's files stay as they are. Move \".replace-installation\" "
              "out of the data folder, then try again. It is a hidden file (its name begins with a dot): have the "
              "file manager show hidden files to see it.");
  }

  plant_file(data / "textures/.replace-pack-TQWZ73461", "replace 1\nstate done\nitem\t1\t0\tTQWZ73461\t\t.backup\n");
  plant_file(data / "textures/.incomplete-new/a.png", "new");
  const std::map<std::string, std::string> before = planted_notes_tree(data / "textures");
  fs::path moved_to;
  std::string error;
  EXPECT_FALSE(put_pack_in_place(data / "textures/.incomplete-new", data / "textures", "TQWZ73461",
                                 data / "textures/.backup/stamp", moved_to, error));
  EXPECT_EQ(error,
            "The file \"textures/.replace-pack-TQWZ73461\" in the data folder asks to move files that no replace of "
            "its kind moves; nothing it asks was done. No pack can be imported until then. Move "
            "\"textures/.replace-pack-TQWZ73461\" out of the data folder, then try again. It is a hidden file (its "
            "name begins with a dot): have the file manager show hidden files to see it.");
  EXPECT_EQ(planted_notes_tree(data / "textures"), before);

  // The start's finish of the texture packs names it as the setup's does,
  // among other notes of the folder.
  plant_file(data / "textures/.replace-pack-other",
             "replace 1\nstate done\nitem\t1\t1\tother\t.incomplete-o\t.backup/s/other\n");
  try {
    finish_interrupted_pack_imports(data / "textures");
    ADD_FAILURE() << "the note was carried out";
  } catch (const ReplaceNoteRefused& refused) {
    EXPECT_EQ(refused_note_advice(refused, data, "The texture packs stay as they are."),
              "The file \"textures/.replace-pack-TQWZ73461\" in the data folder asks to move files that no replace "
              "of its kind moves; nothing it asks was done. The texture packs stay as they are. Move "
              "\"textures/.replace-pack-TQWZ73461\" out of the data folder, then try again. It is a hidden file "
              "(its name begins with a dot): have the file manager show hidden files to see it.");
  } catch (const tandril::Error& failure) {
    ADD_FAILURE() << "refused without the note for the player: " << failure.what();
  }
}

// What stands at a note's name and is no note (a FIFO, a folder, a link, text
// no replace writes, a file too large), or a note whose paths no replace
// writes, is named to the player as a refused note is, at the start and on
// the pack import's page; nothing of it is done and it stays.
TEST_F(PlantedNotes, WhatIsNoNoteOfItsKindAtANotesNameIsNamedWithWhatToDo) {
  struct Shape {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& outside)> plant;
    bool readable;  // a note's text, with paths no replace writes
  };
  const Shape shapes[] = {
      {"a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }, false},
      {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directories(at / "inside"); }, false},
      {"a link to a note", [](const fs::path& at, const fs::path& outside) {
         testing_support::write_file(outside / "note",
                                     "replace 1\nstate done\nitem\t1\t0\tdisc.iso\t\tdisc.iso.previous\n");
         fs::create_symlink(outside / "note", at);
       },
       false},
      {"text with Windows line ends", [](const fs::path& at, const fs::path&) {
         testing_support::write_file(at, "replace 1\r\nstate done\r\n");
       },
       false},
      {"a file of 70 KiB", [](const fs::path& at, const fs::path&) {
         testing_support::write_file(at, "replace 1\nstate done\n" + std::string(70 * 1024, 'x'));
       },
       false},
      {"a parent step", [](const fs::path& at, const fs::path&) {
         testing_support::write_file(at, "replace 1\nstate done\nitem\t1\t0\tdisc.iso\t\t../outside\n");
       },
       true},
      {"a leading dot step", [](const fs::path& at, const fs::path&) {
         testing_support::write_file(at, "replace 1\nstate done\nitem\t1\t0\t./TQWZ73461\t\t.backup\n");
       },
       true},
  };
  struct Place {
    const char* note;  // below the data folder
    const char* what;  // what the start says stays as it is
  };
  for (const Place place : {Place{".replace-installation", "The game's files stay as they are."},
                            Place{"textures/.replace-pack-TQWZ73461", "The texture packs stay as they are."}}) {
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(std::string(place.note) + ": " + shape.name);
      const fs::path at = data / place.note;
      shape.plant(at, outside);
      const std::map<std::string, std::string> before = planted_notes_tree(dir.path);
      const std::string note = place.note;
      const std::string advice =
          shape.readable ? "The file \"" + note +
                               "\" in the data folder asks to move files that no replace of its "
                               "kind moves; nothing it asks was done. " +
                               place.what + " Move \"" + note +
                               "\" out of the data folder, then try again. It is a hidden file (its name begins "
                               "with a dot): have the file manager show hidden files to see it."
                         : "\"" + note +
                               "\" in the data folder stands where the program keeps a note of files it is "
                               "replacing, and is no such note; nothing was done by it. " +
                               place.what + " Move \"" + note +
                               "\" out of the data folder, then try again. It is hidden (its name begins "
                               "with a dot): have the file manager show hidden files to see it.";
      try {
        if (fs::path(place.note).has_parent_path()) {
          finish_interrupted_pack_imports(data / "textures");
        } else {
          install::finish_interrupted_installation(data);
        }
        ADD_FAILURE() << "the note was carried out";
      } catch (const ReplaceNoteRefused& refused) {
        EXPECT_EQ(refused_note_advice(refused, data, place.what), advice);
      } catch (const tandril::Error& failure) {
        ADD_FAILURE() << "refused without the note for the player: " << failure.what();
      }
      EXPECT_EQ(planted_notes_tree(dir.path), before);
      if (fs::path(place.note).has_parent_path()) {
        fs::path moved_to;
        std::string error;
        EXPECT_FALSE(put_pack_in_place(data / "textures/.incomplete-2026", data / "textures", "TQWZ73461",
                                       data / "textures/.backup/stamp", moved_to, error));
        const std::string page = std::string(advice).replace(advice.find(place.what), std::string(place.what).size(),
                                                              "No pack can be imported until then.");
        EXPECT_EQ(error, page);
        EXPECT_EQ(planted_notes_tree(dir.path), before);
      }
      fs::remove_all(at);
      fs::remove(outside / "note");
    }
  }
}

// An installation's note is also judged by what its rows would leave
// together: one whose rows would remove the disc image settings.ini plays (by
// any spelling of its path, or through a link; the new settings.ini the note
// brings, while it waits at its partial name, is the one that counts), move
// it away to another name, or remove a folder or a link on its way, is
// refused and named as a note naming what its kind never moves is, and
// nothing of it is done.
enum class EarlierCopy { file, folder, link };  // what stands at "disc.iso.previous"

struct LeavingNote {
  const char* name;
  // settings.ini
  std::function<std::string(const fs::path& data, const fs::path& outside)> settings;
  // settings.ini.part; empty text: none
  std::function<std::string(const fs::path& outside)> new_settings;
  // what follows "replace 1\n"
  const char* note;
  // the image the refusal names, as settings.ini (or settings.ini.part, where
  // the note brings one) spells it (none: the settings' value)
  const char* played;
  // a file, or a folder (or a link to one elsewhere) holding "game.iso"
  EarlierCopy earlier = EarlierCopy::file;
};

constexpr const char* kPlayedImageSetAside = "state moving\nitem\t1\t0\tdisc.iso\t\tdisc.iso.previous\n";
// A copy's note with its new settings.
constexpr const char* kCopyWithNewSettings =
    "state moving\nitem\t1\t0\tdisc.iso\tdisc.iso.part\tdisc.iso.previous\n"
    "item\t1\t0\tsettings.ini\tsettings.ini.part\tsettings.ini.previous\n";

// No settings.ini.part.
std::string no_new_settings(const fs::path&) { return {}; }

TEST_F(PlantedNotes, ANoteWhoseRowsWouldRemoveThePlayedImageIsRefusedAndNamed) {
  fs::create_symlink(data / "disc.iso", outside / "played.iso");
  fs::create_symlink(data / "disc.iso.part", outside / "partial.iso");
  const LeavingNote rows[] = {
      {"a copy installation's image set aside with no copy to come",
       [](const fs::path&, const fs::path&) { return std::string("disc_image=disc.iso\n"); }, no_new_settings,
       kPlayedImageSetAside, "disc.iso"},
      {"the same, the settings spelling it ./disc.iso",
       [](const fs::path&, const fs::path&) { return std::string("disc_image=./disc.iso\n"); }, no_new_settings,
       kPlayedImageSetAside, "./disc.iso"},
      {"the same, the settings naming its full path",
       [](const fs::path& at, const fs::path&) { return "disc_image=" + (at / "disc.iso").string() + "\n"; },
       no_new_settings, kPlayedImageSetAside, nullptr},
      {"the same, the settings naming a link to it elsewhere",
       [](const fs::path&, const fs::path& away) { return "disc_image=" + (away / "played.iso").string() + "\n"; },
       no_new_settings, kPlayedImageSetAside, nullptr},
      {"the same, the settings naming no image (disc.iso is played)",
       [](const fs::path&, const fs::path&) { return std::string("video.fps=60\n"); }, no_new_settings,
       kPlayedImageSetAside, "disc.iso"},
      {"the note's own new settings playing the image it sets aside",
       [](const fs::path&, const fs::path& away) { return "disc_image=" + (away / "victim").string() + "\n"; },
       [](const fs::path&) { return std::string("disc_image=disc.iso\n"); },
       "state moving\nitem\t1\t0\tdisc.iso\t\tdisc.iso.previous\n"
       "item\t1\t0\tsettings.ini\tsettings.ini.part\tsettings.ini.previous\n",
       "disc.iso"},
      {"a done note removing the earlier copy the settings play",
       [](const fs::path&, const fs::path&) { return std::string("disc_image=disc.iso.previous\n"); }, no_new_settings,
       "state done\nitem\t1\t0\tdisc.iso\tdisc.iso.part\tdisc.iso.previous\n", "disc.iso.previous"},
      {"the note's own new settings playing the new copy at the partial name it moves away",
       [](const fs::path&, const fs::path&) { return std::string("disc_image=disc.iso\n"); },
       [](const fs::path&) { return std::string("disc_image=disc.iso.part\n"); }, kCopyWithNewSettings,
       "disc.iso.part"},
      {"the same, the new settings naming a link elsewhere to the partial copy",
       [](const fs::path&, const fs::path&) { return std::string("disc_image=disc.iso\n"); },
       [](const fs::path& away) { return "disc_image=" + (away / "partial.iso").string() + "\n"; },
       kCopyWithNewSettings, nullptr},
      {"a done note removing the folder the played image is in",
       [](const fs::path&, const fs::path&) { return std::string("disc_image=disc.iso.previous/game.iso\n"); },
       no_new_settings, "state done\nitem\t1\t0\tdisc.iso\tdisc.iso.part\tdisc.iso.previous\n",
       "disc.iso.previous/game.iso", EarlierCopy::folder},
      {"a done note removing the link the played image is reached through",
       [](const fs::path&, const fs::path&) { return std::string("disc_image=disc.iso.previous/game.iso\n"); },
       no_new_settings, "state done\nitem\t1\t0\tdisc.iso\tdisc.iso.part\tdisc.iso.previous\n",
       "disc.iso.previous/game.iso", EarlierCopy::link},
  };
  for (const LeavingNote& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.earlier == EarlierCopy::file) plant_file(data / "disc.iso.previous", "the earlier copy");
    if (row.earlier == EarlierCopy::folder) plant_file(data / "disc.iso.previous" / "game.iso", "the earlier copy");
    if (row.earlier == EarlierCopy::link) {
      plant_file(outside / "images" / "game.iso", "an image elsewhere");
      fs::create_directory_symlink(outside / "images", data / "disc.iso.previous");
    }
    plant_file(data / "settings.ini", row.settings(data, outside));
    const std::string new_settings = row.new_settings(outside);
    if (!new_settings.empty()) plant_file(data / "settings.ini.part", new_settings);
    const fs::path note = data / ".replace-installation";
    plant_file(note, std::string("replace 1\n") + row.note);
    const std::map<std::string, std::string> before = planted_notes_tree(dir.path);
    const std::string played = row.played != nullptr
                                   ? row.played
                                   : (new_settings.empty() ? row.settings(data, outside) : new_settings)
                                         .substr(std::string("disc_image=").size());
    // At the start, and at the next.
    for (int start = 0; start < 2; ++start) {
      try {
        install::finish_interrupted_installation(data);
        ADD_FAILURE() << "the note was carried out";
      } catch (const ReplaceNoteRefused& refused) {
        EXPECT_EQ(std::string(refused.what()),
                  "The replace note \"" + note.string() + "\" would leave \"" + played.substr(0, played.find('\n')) +
                      "\", the disc image settings.ini plays, missing; nothing of it was done and it was left where "
                      "it is.");
        EXPECT_EQ(refused_note_advice(refused, data, "The game's files stay as they are."),
                  "The file \".replace-installation\" in the data folder would leave \"" +
                      played.substr(0, played.find('\n')) +
                      "\", the disc image settings.ini plays, missing; nothing it asks was done. The game's files "
                      "stay as they are. Move \".replace-installation\" out of the data folder, then try again. It "
                      "is a hidden file (its name begins with a dot): have the file manager show hidden files to see "
                      "it.");
      }
      EXPECT_EQ(planted_notes_tree(dir.path), before);
    }
    EXPECT_FALSE(
        replace_unfinished(data, install::kInstallationTag, install::installation_names, install::installation_leaves));
    fs::remove(note);
    fs::remove(data / "settings.ini.part");
    fs::remove_all(data / "disc.iso.previous");
  }
}

// The notes of real setups keep the played image, and are carried out.
TEST_F(PlantedNotes, TheNotesOfSetupsThatKeepThePlayedImageAreCarriedOut) {
  // A copy: the new copy takes the played image's name.
  plant_file(data / ".replace-installation",
             "replace 1\nstate moving\nitem\t1\t0\tdisc.iso\tdisc.iso.part\tdisc.iso.previous\n");
  install::finish_interrupted_installation(data);
  EXPECT_EQ(testing_support::read_file(data / "disc.iso"), "new image");
  EXPECT_FALSE(fs::exists(data / "disc.iso.previous"));
  EXPECT_FALSE(fs::exists(data / ".replace-installation"));

  // In place: the earlier copy goes, and the new settings play an image
  // elsewhere.
  plant_file(data / "settings.ini.part", "disc_image=" + (outside / "victim").string() + "\n");
  plant_file(data / ".replace-installation",
             "replace 1\nstate moving\nitem\t1\t0\tdisc.iso\t\tdisc.iso.previous\n"
             "item\t1\t0\tsettings.ini\tsettings.ini.part\tsettings.ini.previous\n");
  install::finish_interrupted_installation(data);
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "disc.iso")));
  EXPECT_FALSE(fs::exists(data / ".replace-installation"));
  EXPECT_EQ(find_installation(data).disc_image, outside / "victim");

  // A copy over a link at the played image's name: the new copy takes the
  // name, and what the link led to stays.
  fs::create_symlink(outside / "victim", data / "disc.iso");
  plant_file(data / "disc.iso.part", "newer image");
  plant_file(data / "settings.ini.part", "disc_image=disc.iso\n");
  plant_file(data / ".replace-installation", std::string("replace 1\n") + kCopyWithNewSettings);
  install::finish_interrupted_installation(data);
  EXPECT_EQ(testing_support::read_file(data / "disc.iso"), "newer image");
  EXPECT_FALSE(fs::is_symlink(data / "disc.iso"));
  EXPECT_EQ(testing_support::read_file(outside / "victim"), "outside");
  EXPECT_FALSE(fs::exists(data / ".replace-installation"));
}

// The start as the program runs it keeps the image such a note would remove,
// names the note, and plays.
TEST(PlantedNotesStart, TheStartKeepsAndPlaysTheImageANoteWouldRemove) {
  FARROW_REQUIRE_TOOL("genisoimage", "genisoimage");
  FARROW_REQUIRE_GUEST_PROGRAM(testing_support::hello_elf());
  TempDir dir;
  const fs::path data = dir.path / "data";
  fs::create_directories(data);
  testing_support::make_game_image(data / "disc.iso");
  fs::copy_file(testing_support::hello_elf(), data / "EBOOT.ELF");
  testing_support::write_file(data / "settings.ini", "disc_image=disc.iso\n");
  testing_support::write_file(data / ".replace-installation", std::string("replace 1\n") + kPlayedImageSetAside);
  const std::string image = testing_support::read_file(data / "disc.iso");
  const testing_support::ProgramRun run =
      testing_support::run_command({(fs::path(FARROW_TEST_BINARY_DIR) / "FarrowNative").string()}, dir.path,
                                   {"FARROW_STARVATION_INTERVAL=0", "FARROW_STALL_WATCHDOG=off"});
  EXPECT_EQ(run.code, 4) << run.out << run.err;
  EXPECT_NE(run.err.find("warning: The file \".replace-installation\" in the data folder would leave \"disc.iso\", "
                         "the disc image settings.ini plays, missing; nothing it asks was done. The game's files "
                         "stay as they are."),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("Disc image not found"), std::string::npos) << run.err;
  EXPECT_TRUE(testing_support::read_file(data / "disc.iso") == image) << "the played image was removed or changed";
}

}  // namespace
}  // namespace velmora
