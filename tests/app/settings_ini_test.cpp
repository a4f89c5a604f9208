/*
 * Exercises reading and writing of settings.ini on the real file system; the tests that touch the
 * disk work in a temporary folder of their own. Reading is checked by comparing the whole
 * resulting map, so skipped lines must leave no trace. Writing is checked down to the bytes: the
 * header, the key order, and the step through settings.ini.part before the real file changes. The
 * refusal tests put an old file in place first and require the same bytes afterwards, so a write
 * that throws must not have touched it.
 */
#include <gtest/gtest.h>

#include "app/settings_ini.h"
#include "base/error.h"
#include "test_support.h"

namespace velmora {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The exact text a written file begins with. The byte comparison and the prefix check below rest
// on it, and settings_test.cpp holds its own copy, so a new header text has to be entered in both.
constexpr const char* kHeader =
    "# Written by FarrowNative: the installer and the in-game menu (Esc, or L3+R3 on a gamepad).\n"
    "# disc_image: the disc image to play from; a relative path is inside this directory.\n";

TEST(SettingsIni, TrimsWhitespace) {
  EXPECT_EQ(trim_whitespace(" \t\r\nab c\r\n\t "), "ab c");
  EXPECT_EQ(trim_whitespace(" \t\r\n"), "");
  EXPECT_EQ(trim_whitespace("\vx\f"), "\vx\f");  // only the four characters count
}

// The key ends at the first "=", so "a=b=c" gives a the value "b=c". Lines with an empty key or no
// "=" are skipped, a later duplicate wins, and "#" starts a comment only at the front of a trimmed
// line, which is why "C:/Games # mine" survives whole. Keys that differ in case are separate.
TEST(SettingsIni, ReadsLinesAsSpecified) {
  struct Case {
    const char* file;
    IniValues expected;
  } cases[] = {
      {"  video.msaa = 4  \n", {{"video.msaa", "4"}}},
      {"video.msaa=4\n", {{"video.msaa", "4"}}},
      {"video.msaa=4\r\n", {{"video.msaa", "4"}}},
      {"video.msaa=4", {{"video.msaa", "4"}}},  // no final line feed
      {"a=b=c\n", {{"a", "b=c"}}},
      {"=x\nnoequals\n   # video.msaa=8\n\n  \n", {}},
      {"video.msaa=2\nvideo.msaa=4\n", {{"video.msaa", "4"}}},
      {"ui.last_folder=C:/Games # mine\n", {{"ui.last_folder", "C:/Games # mine"}}},
      {"empty=\nKey=1\nkey=2\n", {{"empty", ""}, {"Key", "1"}, {"key", "2"}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.path / "settings.ini", c.file);
    EXPECT_EQ(read_settings_ini(dir.path), c.expected) << c.file;
  }
}

// Neither a missing file nor a missing folder is an error; both read as no values.
TEST(SettingsIni, MissingFileReadsEmpty) {
  TempDir dir;
  EXPECT_TRUE(read_settings_ini(dir.path).empty());
  EXPECT_TRUE(read_settings_ini(dir.path / "absent").empty());
}

TEST(SettingsIni, WritesHeaderThenKeysInByteOrder) {
  TempDir dir;
  // The keys are given out of order. In the file video.frame_rate precedes video.frame_rate_auto
  // because it is a prefix of it, and the key starting with byte 0xC3 comes last, which holds only
  // if bytes compare as unsigned.
  IniValues values = {{"video.performance", "off"},    {"video.frame_rate_auto", "1"},
                      {"video.aspect", "fill"},        {"audio.mute", "0"},
                      {"video.frame_rate", "2"},       {"input.aim_speed", "1.5"},
                      {"video.pace_at_pad_read", "1"}, {"\xC3\xA9t\xC3\xA9", "x"}};
  // Neither "new" nor "folder" exists yet, so the writer has to create both levels.
  write_settings_ini(dir.path / "new" / "folder", values);
  EXPECT_EQ(read_file(dir.path / "new" / "folder" / "settings.ini"), std::string(kHeader) +
                                                                         "audio.mute=0\n"
                                                                         "input.aim_speed=1.5\n"
                                                                         "video.aspect=fill\n"
                                                                         "video.frame_rate=2\n"
                                                                         "video.frame_rate_auto=1\n"
                                                                         "video.pace_at_pad_read=1\n"
                                                                         "video.performance=off\n"
                                                                         "\xC3\xA9t\xC3\xA9=x\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path / "new" / "folder" / "settings.ini.part"));
  EXPECT_EQ(read_settings_ini(dir.path / "new" / "folder"), values);
}

TEST(SettingsIni, FailedWriteThrowsAndKeepsTheOldFile) {
  TempDir dir;
  write_file(dir.path / "settings.ini", "video.msaa=4\n");
  // A folder in the way of the part file makes it impossible to create, even
  // for a privileged user.
  std::filesystem::create_directory(dir.path / "settings.ini.part");
  try {
    write_settings_ini(dir.path, {{"video.msaa", "8"}});
    FAIL() << "no exception";
  } catch (const tandril::Error& e) {
    // The message names the part file, not settings.ini: the failure comes while the new text is
    // still being put beside the old file.
    EXPECT_EQ(std::string(e.what()), "Cannot write " + (dir.path / "settings.ini.part").string() + ": Is a directory");
  }
  EXPECT_EQ(read_file(dir.path / "settings.ini"), "video.msaa=4\n");
}

TEST(SettingsIni, ValuesTheFileCannotHoldAreRefused) {
  TempDir dir;
  write_file(dir.path / "settings.ini", "video.msaa=4\n");
  // The value is a std::string because one case holds a NUL in the middle: 7 characters, the NUL
  // and "b" make the length 9, where a plain C string would stop at 7. The first case shows why
  // line breaks are refused: it would read back as a second setting, video.msaa=8.
  const struct {
    std::string value;
    const char* reason;
  } cases[] = {
      {"/isos/a\nvideo.msaa=8", "contains a line break"},    {"/isos/a\r", "contains a line break"},
      {std::string("/isos/a\0b", 9), "contains a NUL byte"}, {" /isos/a", "begins or ends with a blank"},
      {"/isos/a ", "begins or ends with a blank"},           {"/isos/a\t", "begins or ends with a blank"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(settings_value_problem(c.value), c.reason);
    try {
      // video.msaa=2 is a valid value, yet it must not arrive either: one bad value refuses the
      // whole write.
      write_settings_ini(dir.path, {{"disc_image", c.value}, {"video.msaa", "2"}});
      // ADD_FAILURE lets the remaining cases run, where FAIL would leave the test at once.
      ADD_FAILURE() << "no exception";
    } catch (const tandril::Error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Cannot store disc_image in settings.ini: its value ") + c.reason + ".");
    }
    EXPECT_EQ(read_file(dir.path / "settings.ini"), "video.msaa=4\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path / "settings.ini.part"));
  }
  // Blanks inside a value, "=" and "#" are fine.
  for (const char* value : {"a b", "a=b", "C:/Games # mine", ""}) EXPECT_EQ(settings_value_problem(value), "");
}

// A writer that opened the part file through the link would overwrite precious.txt, and one that
// renamed the link into place would leave settings.ini as a link. The checks rule out both.
TEST(SettingsIni, PlantedLinkAtThePartFileIsNotFollowed) {
  TempDir dir;
  write_file(dir.path / "precious.txt", "precious");
  std::filesystem::create_symlink(dir.path / "precious.txt", dir.path / "settings.ini.part");
  write_settings_ini(dir.path, {{"video.msaa", "2"}});
  EXPECT_EQ(read_file(dir.path / "precious.txt"), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(dir.path / "settings.ini"));
  EXPECT_EQ(read_settings_ini(dir.path).at("video.msaa"), "2");
}

TEST(SettingsIni, DiscImageSettingKeepsOtherKeysAndDropsComments) {
  TempDir dir;
  std::string file = "# my own note\n";
  IniValues expected;
  for (int i = 0; i < 90; ++i) {
    std::string key = "key." + std::to_string(i);
    // The value is seven times the index, so key.12 must come back as 84 and a mix-up between keys
    // shows.
    file += key + "=" + std::to_string(i * 7) + "\n";
    expected[key] = std::to_string(i * 7);
  }
  file += "disc_image=old.iso\n";
  write_file(dir.path / "settings.ini", file);

  write_disc_image_setting(dir.path, "/games/Farrow (JP).iso");
  expected["disc_image"] = "/games/Farrow (JP).iso";
  EXPECT_EQ(read_settings_ini(dir.path), expected);
  std::string written = read_file(dir.path / "settings.ini");
  EXPECT_EQ(written.find("my own note"), std::string::npos);
  // With position 0, rfind can match at the very start only, so a result of 0 means the text
  // begins with the header.
  EXPECT_EQ(written.rfind(kHeader, 0), 0u);
}

}  // namespace
}  // namespace velmora
