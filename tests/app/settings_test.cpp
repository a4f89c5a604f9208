/*
 * Checks how settings are built from defaults, settings.ini and environment switches, and how they
 * are saved back. The fixture points the program at a temporary data folder; a test then writes a
 * file or sets variables, loads, and compares values as text along with what was printed. The
 * settings are one object shared by the whole process: the first current_settings call after a
 * reset loads it, and save tests change it in place before saving. A reset therefore has to come
 * between two loads. The value parsers at the end are tested without the fixture.
 */
#include "app/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <system_error>
#include <vector>

#include "app/builtin_profile.h"
#include "app/folders.h"
#include "app/settings_ini.h"
#include "base/env.h"
#include "base/part_file.h"
#include "core/game_profile.h"
#include "kernel/threads/kernel.h"
#include "test_support.h"

namespace velmora {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

constexpr const char* kSettingsHeader =
    "# Written by FarrowNative: the installer and the in-game menu (Esc, or L3+R3 on a gamepad).\n"
    "# disc_image: the disc image to play from; a relative path is inside this directory.\n";

// Searches all_fields rather than fields, because the input.bind keys are found in the longer
// table only. An unknown key throws, so a misspelt key in a test table fails the test instead of
// passing unnoticed.
const Field& field_of(std::string_view key) {
  for (const Field& field : all_fields()) {
    if (key == field.key) return field;
  }
  throw std::runtime_error("no field " + std::string(key));
}

// SetUp names the data folder but does not create it, so a test starts with neither folder nor
// file until write_ini makes them. The reset before and after a test keeps one test's loaded
// values out of the next.
class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Switches from the outside environment must not leak into the cases.
    for (const Field& field : fields()) {
      // A field without a switch has a null env and nothing to clear.
      if (field.env != nullptr) ::unsetenv(env_name(field.env).c_str());
    }
    ::unsetenv("FARROW_TRACE_PAD");
    data_ = dir_.path / "data";
    set_env("FARROW_DATA_DIR", data_.string());
    reset_settings_for_testing();
  }

  void TearDown() override {
    // Unsetting a name twice, or one the test has already removed, does no harm.
    for (const std::string& name : set_) ::unsetenv(name.c_str());
    // ProfileAdjustsTheDefaults passes the address of a local profile that is gone by the time
    // this runs, so it is withdrawn before the settings are reset.
    set_game_profile_for_testing(nullptr);
    reset_settings_for_testing();
  }

  // Overwrites an existing value and notes the name so that TearDown can remove it. A variable set
  // with setenv directly has to be removed by the test itself.
  void set_env(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    set_.push_back(name);
  }

  // Replaces the whole file. The text reaches the settings in memory at the next load, so after an
  // earlier load a reset must come first.
  void write_ini(const std::string& text) {
    std::filesystem::create_directories(data_);
    write_file(data_ / "settings.ini", text);
  }

  // Loads the settings and returns what the load printed on standard error.
  std::string load() {
    ::testing::internal::CaptureStderr();
    // The loading happens inside this call, but only when it is the first since a reset; otherwise
    // it hands back the object already loaded.
    current_settings();
    return ::testing::internal::GetCapturedStderr();
  }

  std::string save() {
    ::testing::internal::CaptureStderr();
    // A failed save is reported as a line on standard error, so the tests compare the returned
    // text; an empty string means the save had nothing to report.
    save_settings();
    return ::testing::internal::GetCapturedStderr();
  }

  // Uses the field's own formatter, so one table can check numbers, words, lists and key bindings
  // alike.
  static std::string formatted(std::string_view key) { return field_of(key).format(current_settings()); }

  TempDir dir_;
  std::filesystem::path data_;
  std::vector<std::string> set_;
};

// all_fields is the 69 entries of fields followed by 21 key bindings, 90 in total, which puts the
// first binding at index 69. A new field changes these counts and also the file sizes expected by
// the save tests below.
TEST_F(SettingsStore, FieldTables) {
  ASSERT_EQ(fields().size(), 69u);
  ASSERT_EQ(all_fields().size(), 90u);
  EXPECT_STREQ(fields().front().key, "video.internal_scale");
  EXPECT_STREQ(fields()[4].key, "video.keep_aspect");
  EXPECT_STREQ(fields()[5].key, "video.aspect");
  EXPECT_STREQ(fields().back().key, "ui.last_folder");
  EXPECT_STREQ(all_fields()[69].key, "input.bind.stick_up");
  EXPECT_STREQ(all_fields().back().key, "input.bind.jump");
  // A set drops duplicates, so a size of 90 at the end proves that no two fields share a key.
  std::set<std::string> keys;
  int switches = 0;
  for (const Field& field : all_fields()) {
    keys.insert(field.key);
    EXPECT_TRUE(field.parse && field.format) << field.key;
    // A switch name and the function that applies it come as a pair: both present or both absent.
    EXPECT_EQ(field.env != nullptr, static_cast<bool>(field.apply_env)) << field.key;
    if (field.env != nullptr) ++switches;
  }
  EXPECT_EQ(keys.size(), 90u);
  EXPECT_EQ(switches, 41);
}

TEST_F(SettingsStore, EmptyFolderGivesDefaultsAndFirstSaveWritesEveryKey) {
  EXPECT_EQ(load(), "");
  const Settings& s = current_settings();
  EXPECT_EQ(s.internal_scale, 2u);
  EXPECT_EQ(s.msaa, 1u);
  EXPECT_FALSE(s.confirm_south);
  EXPECT_EQ(s.name, "Player");
  EXPECT_EQ(s.host_port, 27312u);
  EXPECT_EQ(s.bindings, gpu::default_key_bindings());
  // Loading must leave the disk alone; the folder appears with the first save.
  EXPECT_FALSE(std::filesystem::exists(data_));

  EXPECT_EQ(save(), "");
  const std::string text = read_file(data_ / "settings.ini");
  ASSERT_EQ(text.rfind(kSettingsHeader, 0), 0u);
  std::vector<std::string> keys;
  // The lines are split by hand because read_settings_ini would hide a duplicate key and the order
  // of the lines, both of which are checked here.
  std::size_t pos = std::string(kSettingsHeader).size();
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    const std::string line = text.substr(pos, end - pos);
    keys.push_back(line.substr(0, line.find('=')));
    pos = end + 1;
  }
  ASSERT_EQ(keys.size(), 90u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  const IniValues values = read_settings_ini(data_);
  // Defaults as they appear in the file. Settings with an empty text, such as network.recent and
  // input.bind.jump, are still written, as a key with nothing after the "=".
  const std::pair<const char*, const char*> expected[] = {
      {"video.internal_scale", "2"},
      {"video.keep_aspect", "1"},
      {"video.aspect", "original"},
      {"video.frame_rate", "30"},
      {"video.performance", "off"},
      {"input.confirm", "east"},
      {"input.dead_zone", "0.15"},
      {"input.camera_speed", "190.00"},
      {"input.trigger_profile", "standard"},
      {"input.tilt_mode", "angle"},
      {"input.jump_button", "l3"},
      {"input.name", "Player"},
      {"network.recent", ""},
      {"network.host_port", "27312"},
      {"saves.backup_timestamp", "1"},
      {"input.bind.circle", "Mouse Right / F"},
      {"input.bind.jump", ""},
      {"ui.last_folder", ""},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(values.at(key), value) << key;
}

// A line has one of three outcomes. It is taken as written; it is taken but pulled into range
// without a message, as video.msaa=12 becomes 8 and network.host_port=80 becomes 1024; or it is
// refused, the default stays and the line is printed, as with video.msaa=twelve. An empty value is
// refused for video.msaa and input.name but accepted for network.recent and
// video.texture_pack_folder.
TEST_F(SettingsStore, FileValues) {
  // Some lines affect a second key. video.keep_aspect=0 alone turns video.aspect into stretch, but
  // an explicit video.aspect wins; the other way round, stretch gives keep_aspect 0 and fill gives
  // 1. A binding takes its key from the action that had it: with cross on Q, l is left empty, and
  // with cross on F, circle keeps only Mouse Right.
  struct Case {
    const char* file;
    const char* key;       // the key whose value is checked
    const char* expected;  // its formatted value after the load
    const char* ignored;   // the rejected line, or null
  } cases[] = {
      {"video.internal_scale=auto\n", "video.internal_scale", "auto", nullptr},
      {"video.internal_scale=0\n", "video.internal_scale", "auto", nullptr},
      {"video.internal_scale=9\n", "video.internal_scale", "8", nullptr},
      {"video.msaa=12\n", "video.msaa", "8", nullptr},
      {"video.msaa=twelve\n", "video.msaa", "1", "video.msaa=twelve"},
      {"video.msaa=\n", "video.msaa", "1", "video.msaa="},
      {"video.msaa=4x\n", "video.msaa", "1", "video.msaa=4x"},
      {"video.fov=10\n", "video.fov", "75", nullptr},
      {"network.host_port=80\n", "network.host_port", "1024", nullptr},
      {"network.host_port=70000\n", "network.host_port", "65534", nullptr},
      {"network.host_port=99999999999999\n", "network.host_port", "65534", nullptr},
      {"audio.mute=TRUE\n", "audio.mute", "0", "audio.mute=TRUE"},
      {"audio.mute=yes\n", "audio.mute", "1", nullptr},
      {"audio.mute=on\n", "audio.mute", "1", nullptr},
      {"video.texture_pack=off\n", "video.texture_pack", "0", nullptr},
      {"video.keep_aspect=0\n", "video.aspect", "stretch", nullptr},
      {"video.keep_aspect=0\nvideo.aspect=fill\n", "video.aspect", "fill", nullptr},
      {"video.aspect=fill\n", "video.keep_aspect", "1", nullptr},
      {"video.aspect=stretch\n", "video.keep_aspect", "0", nullptr},
      {"video.aspect=Fill\n", "video.aspect", "original", "video.aspect=Fill"},
      {"video.frame_rate=display\n", "video.frame_rate", "display", nullptr},
      {"video.frame_rate=144\n", "video.frame_rate", "30", "video.frame_rate=144"},
      {"input.tilt_mode=horizon\n", "input.tilt_mode", "level", nullptr},
      {"input.confirm=south\n", "input.confirm", "south", nullptr},
      {"input.confirm=South\n", "input.confirm", "east", "input.confirm=South"},
      {"input.trigger_profile=unassigned\n", "input.trigger_profile", "unassigned", nullptr},
      {"input.trigger_profile=Unassigned\n", "input.trigger_profile", "standard", "input.trigger_profile=Unassigned"},
      {"network.recent=a,,b,\n", "network.recent", "a,b", nullptr},
      {"network.recent=\n", "network.recent", "", nullptr},
      {"network.recent= x , y\n", "network.recent", "x , y", nullptr},
      {"input.camera_speed=1000\n", "input.camera_speed", "720.00", nullptr},
      {"input.mouse_sensitivity=0.005\n", "input.mouse_sensitivity", "0.01", nullptr},
      {"input.dead_zone=0.3\n", "input.dead_zone", "0.30", nullptr},
      {"input.dead_zone=0.3x\n", "input.dead_zone", "0.15", "input.dead_zone=0.3x"},
      {"input.dead_zone=nan\n", "input.dead_zone", "0.15", "input.dead_zone=nan"},
      {"input.name=\n", "input.name", "Player", "input.name="},
      {"input.name=Hero\n", "input.name", "Hero", nullptr},
      {"video.texture_pack_folder=\n", "video.texture_pack_folder", "", nullptr},
      {"ui.last_folder=C:/Games # mine\n", "ui.last_folder", "C:/Games # mine", nullptr},
      {"input.bind.cross=q\n", "input.bind.cross", "Q", nullptr},
      {"input.bind.cross=q\n", "input.bind.l", "", nullptr},
      {"input.bind.cross=Q / W / E\n", "input.bind.cross", "Space", "input.bind.cross=Q / W / E"},
      // Present but refused: cross keeps Space, so l keeps Q.
      {"input.bind.cross=Q / W / E\n", "input.bind.l", "Q", "input.bind.cross=Q / W / E"},
      {"input.bind.cross=F\n", "input.bind.circle", "Mouse Right", nullptr},
      {"input.bind.jump=\n", "input.bind.jump", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Without the reset, load would return the settings of the previous case and never look at the
    // new file.
    reset_settings_for_testing();
    write_ini(c.file);
    const std::string err = load();
    EXPECT_EQ(formatted(c.key), c.expected);
    // The whole output is compared, so a value that is accepted or clamped must print nothing.
    EXPECT_EQ(err, c.ignored ? "[settings] ignoring " + std::string(c.ignored) + "\n" : "");
    // A value from the file never locks its key here; only a switch gives an override name.
    EXPECT_EQ(settings_override(c.key), "");
  }
}

// A switch beats the file, and its presence locks the key even if its value is not taken:
// FARROW_MSAA=x leaves the file's 2 in force, yet video.msaa still reports FARROW_MSAA as its
// override. An empty value counts as present too, so an empty FARROW_ADHOC_SERVER replaces
// example.org with nothing.
TEST_F(SettingsStore, Switches) {
  // Bad values are not handled alike. FARROW_MSAA=x and FARROW_TILT_MODE=spin fall back to the
  // file, the latter with a message, while FARROW_PAD_DEADZONE=x gives the default 0.15 and not
  // the file's 0.5. That switch also reads a leading number, so 0.3abc gives 0.30, which the file
  // parser would refuse. FARROW_UNTHROTTLED turns its setting on even when it is 0, and
  // FARROW_MOUSE=OFF means on because the words are case-sensitive.
  struct Case {
    const char* variable;
    const char* value;
    const char* file;
    const char* key;
    const char* expected;
    const char* message;  // what the load prints, or null
  } cases[] = {
      {"FARROW_MSAA", "4", "video.msaa=2\n", "video.msaa", "4", nullptr},
      {"FARROW_MSAA", "x", "video.msaa=2\n", "video.msaa", "2", nullptr},
      {"FARROW_MSAA", "99", "", "video.msaa", "8", nullptr},
      {"FARROW_INTERNAL_SCALE", "auto", "", "video.internal_scale", "auto", nullptr},
      {"FARROW_INTERNAL_SCALE", "x", "video.internal_scale=3\n", "video.internal_scale", "3", nullptr},
      {"FARROW_ADHOC_HOST_PORT", "80", "", "network.host_port", "1024", nullptr},
      {"FARROW_PAD_DEADZONE", "x", "input.dead_zone=0.5\n", "input.dead_zone", "0.15", nullptr},
      {"FARROW_PAD_DEADZONE", "0.3abc", "", "input.dead_zone", "0.30", nullptr},
      {"FARROW_PAD_DEADZONE", "5", "", "input.dead_zone", "0.90", nullptr},
      {"FARROW_CAMERA_SPEED", "", "input.camera_speed=300\n", "input.camera_speed", "190.00", nullptr},
      {"FARROW_TILT_DEAD_ZONE", "nan", "", "input.tilt_dead_zone", "4.00", nullptr},
      {"FARROW_PERF", "1", "", "video.performance", "overlay+log", nullptr},
      {"FARROW_PERF", "overlay", "", "video.performance", "overlay+log", nullptr},
      {"FARROW_PERF", "0", "video.performance=fps\n", "video.performance", "off", nullptr},
      {"FARROW_PERF", "", "video.performance=fps\n", "video.performance", "off", nullptr},
      {"FARROW_PERF", "fps", "", "video.performance", "fps", nullptr},
      {"FARROW_PERF", "log", "", "video.performance", "log", nullptr},
      {"FARROW_PAD_FACE", "xbox", "", "input.confirm", "south", nullptr},
      {"FARROW_PAD_FACE", "south", "", "input.confirm", "south", nullptr},
      {"FARROW_PAD_FACE", "East", "input.confirm=south\n", "input.confirm", "east", nullptr},
      {"FARROW_FRAME_RATE", "144", "video.frame_rate=60\n", "video.frame_rate", "30", nullptr},
      {"FARROW_FRAME_RATE", "display", "", "video.frame_rate", "display", nullptr},
      {"FARROW_PAD_TRIGGERS", "unassigned", "", "input.trigger_profile", "unassigned", nullptr},
      {"FARROW_PAD_TRIGGERS", "nope", "input.trigger_profile=unassigned\n", "input.trigger_profile", "standard",
       nullptr},
      {"FARROW_PAD_RSTICK_DPAD", "1", "", "input.right_stick", "dpad", nullptr},
      {"FARROW_PAD_RSTICK_DPAD", "off", "input.right_stick=off\n", "input.right_stick", "camera", nullptr},
      {"FARROW_TILT_MODE", "spin", "input.tilt_mode=level\n", "input.tilt_mode", "level",
       "[settings] FARROW_TILT_MODE: angle, rate, or level (also horizon)\n"},
      {"FARROW_TILT_MODE", "horizon", "", "input.tilt_mode", "level", nullptr},
      {"FARROW_OSK_MODE", "never", "", "input.name_entry", "keyboard",
       "[settings] FARROW_OSK_MODE: keyboard or fixed\n"},
      {"FARROW_UNTHROTTLED", "0", "", "video.unthrottled", "1", nullptr},
      {"FARROW_MOUSE", "off", "", "input.mouse", "0", nullptr},
      {"FARROW_MOUSE", "", "input.mouse=0\n", "input.mouse", "1", nullptr},
      {"FARROW_MOUSE", "OFF", "input.mouse=0\n", "input.mouse", "1", nullptr},
      {"FARROW_FONT", "/fonts/a.ttf#1", "", "text.font", "/fonts/a.ttf#1", nullptr},
      {"FARROW_ADHOC_SERVER", "", "network.server=example.org\n", "network.server", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    reset_settings_for_testing();
    write_ini(c.file);
    ::setenv(c.variable, c.value, 1);
    // The variable exists only around the load. The value and the lock are checked after it is
    // gone, so both must have been recorded while loading.
    const std::string err = load();
    ::unsetenv(c.variable);
    EXPECT_EQ(formatted(c.key), c.expected);
    EXPECT_EQ(err, c.message ? c.message : "");
    EXPECT_EQ(settings_override(c.key), c.variable);  // set at all: locked
  }
}

TEST_F(SettingsStore, SaveKeepsTheFilesValueOfAnOverriddenKey) {
  write_ini("video.msaa=2\n");
  set_env("FARROW_MSAA", "4");
  set_env("FARROW_FOV", "120");
  load();
  EXPECT_EQ(current_settings().msaa, 4u);
  EXPECT_EQ(current_settings().fov, 120u);
  EXPECT_EQ(settings_override("video.msaa"), "FARROW_MSAA");
  EXPECT_EQ(settings_override("video.window_scale"), "");
  current_settings().window_scale = 3;
  current_settings().fov = 90;  // a locked key: the switch's value is never written
  EXPECT_EQ(save(), "");
  const IniValues values = read_settings_ini(data_);
  EXPECT_EQ(values.at("video.msaa"), "2");
  EXPECT_EQ(values.count("video.fov"), 0u);
  EXPECT_EQ(values.at("video.window_scale"), "3");
  // 89 is the 90 fields less video.fov, which is locked and had no line to keep.
  EXPECT_EQ(values.size(), 89u);
  EXPECT_EQ(current_settings().msaa, 4u);
}

// FARROW_OSK_TEXT fills two fields at once: it supplies the name and switches name entry to fixed,
// and so it locks both keys.
TEST_F(SettingsStore, NameSwitches) {
  set_env("FARROW_OSK_TEXT", "Hero");
  load();
  EXPECT_EQ(current_settings().name, "Hero");
  EXPECT_EQ(current_settings().name_entry, kNameEntryFixed);
  EXPECT_EQ(settings_override("input.name"), "FARROW_OSK_TEXT");
  EXPECT_EQ(settings_override("input.name_entry"), "FARROW_OSK_TEXT");

  reset_settings_for_testing();
  // FARROW_OSK_TEXT is still set from the first part, so this shows that FARROW_OSK_MODE wins over
  // it for the entry mode, and over the file as well.
  set_env("FARROW_OSK_MODE", "keyboard");
  write_ini("input.name_entry=fixed\n");
  load();
  EXPECT_EQ(current_settings().name_entry, kNameEntryKeyboard);
  EXPECT_EQ(settings_override("input.name_entry"), "FARROW_OSK_MODE");

  reset_settings_for_testing();
  ::unsetenv("FARROW_OSK_MODE");
  set_env("FARROW_OSK_TEXT", "");  // taken even when empty
  load();
  // An empty name is accepted from the switch, whereas an empty input.name line in the file is
  // refused and leaves "Player".
  EXPECT_EQ(current_settings().name, "");
  EXPECT_EQ(current_settings().name_entry, kNameEntryFixed);
}

TEST_F(SettingsStore, PadTraceStarsTheGamesDefaults) {
  write_ini("input.bind.cross=Q\n");
  set_env("FARROW_TRACE_PAD", "1");
  ::testing::internal::CaptureStdout();
  // The trace goes to standard output during the load, hence the separate capture instead of
  // load(). Only cross, the action named in the file, has no star; l has lost its Q to cross and
  // is printed empty, yet keeps its star.
  current_settings();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[pad] keyboard: stick_up=W* stick_left=A* stick_down=S* stick_right=D* triangle=Mouse Left*"
            " circle=Mouse Right / F* cross=Q square=E* l=* r=Left Shift* start=Enter / Tab* select=Backspace*"
            " dpad_up=Up* dpad_left=Left* dpad_down=Down* dpad_right=Right* camera_up=I* camera_left=J*"
            " camera_down=K* camera_right=L* jump=* (* the game's default); mouse on\n");
}

// Saving reads the file again and merges into what it finds there, instead of writing back what
// was seen at load time. That is how disc_image=other.iso and later.key survive, while
// input.type_name is the one key taken out.
TEST_F(SettingsStore, SaveDropsTypeNameAndKeepsUnknownKeys) {
  write_ini("input.type_name=1\ndisc_image=game.iso\nsomeone.else=keep me\n");
  load();
  // Keys written by others after the load survive too.
  write_ini("input.type_name=1\ndisc_image=other.iso\nsomeone.else=keep me\nlater.key=x\n");
  current_settings().volume = 40;
  EXPECT_EQ(save(), "");
  const IniValues values = read_settings_ini(data_);
  EXPECT_EQ(values.count("input.type_name"), 0u);
  EXPECT_EQ(values.at("disc_image"), "other.iso");
  EXPECT_EQ(values.at("someone.else"), "keep me");
  EXPECT_EQ(values.at("later.key"), "x");
  EXPECT_EQ(values.at("audio.volume"), "40");
  // The 90 fields plus disc_image, someone.else and later.key.
  EXPECT_EQ(values.size(), 93u);
}

TEST_F(SettingsStore, FailedSaveKeepsTheChangeInMemory) {
  write_ini("audio.volume=50\n");
  load();
  // A folder in the way of the part file makes the write fail, whoever runs the test.
  std::filesystem::create_directory(data_ / "settings.ini.part");
  current_settings().volume = 70;
  const std::string err = save();
  EXPECT_EQ(err, "[settings] cannot write settings.ini: Cannot write " + path_to_utf8(data_ / "settings.ini.part") +
                     ": Is a directory\n");
  // A write that fails keeps the new value in memory, unlike a text the file cannot hold, where
  // the earlier value is put back.
  EXPECT_EQ(current_settings().volume, 70u);
  EXPECT_EQ(read_settings_ini(data_).at("audio.volume"), "50");
}

// A text settings.ini cannot hold is refused with its key named: the file
// keeps its bytes, the earlier value comes back in memory, and later saves go
// on.
TEST_F(SettingsStore, TextTheFileCannotHoldIsRefused) {
  write_ini("network.nickname=Kit\n");
  load();
  current_settings().volume = 60;
  // This save produces the full file that every refused save below must leave byte for byte as it
  // is.
  ASSERT_EQ(save(), "");
  const std::string saved = read_file(data_ / "settings.ini");
  const struct {
    const char* key;
    // A pointer to member lets the same loop change either of the two text settings.
    std::string Settings::*member;
    // Holds a NUL in one case, so the length of 4 is given explicitly.
    std::string value;
    const char* reason;
  } cases[] = {
      {"network.nickname", &Settings::nickname, "Kit\nvideo.msaa=8", "contains a line break"},
      {"network.nickname", &Settings::nickname, "Kit\r", "contains a line break"},
      {"network.nickname", &Settings::nickname, std::string("Ki\0t", 4), "contains a NUL byte"},
      {"network.nickname", &Settings::nickname, " Kit", "begins or ends with a blank"},
      {"ui.last_folder", &Settings::last_folder, "/home/me/isos ", "begins or ends with a blank"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Read before the change, because the refused save has to bring back exactly this: "Kit" for
    // the nickname and an empty text for the folder.
    const std::string earlier = current_settings().*c.member;
    current_settings().*c.member = c.value;
    EXPECT_EQ(save(), std::string("[settings] cannot store ") + c.key + " in settings.ini: its value " + c.reason +
                          "; the earlier value stays\n");
    EXPECT_EQ(read_file(data_ / "settings.ini"), saved);
    EXPECT_EQ(current_settings().*c.member, earlier);
  }
  current_settings().volume = 70;
  // Succeeds because the refused text is no longer in memory; had it stayed, this save would be
  // refused as well.
  EXPECT_EQ(save(), "");
  EXPECT_EQ(read_settings_ini(data_).at("audio.volume"), "70");
  EXPECT_EQ(read_settings_ini(data_).at("network.nickname"), "Kit");
}

// The folder whose permission bits refuse new files in
// SaveIntoAReadOnlyFolderFails. They do not stop the superuser (and the test
// command runs as root), who meets the same refusal through the file-fault
// seam at the create step.
std::filesystem::path g_read_only_folder;

// Refuses a file step by returning an error, and lets it go ahead by returning an empty code. Only
// the creation of a file directly inside the chosen folder is refused. The folder comes from the
// global because the arguments carry nothing but the step and the path.
std::error_code refuse_creating_in_the_read_only_folder(FileStep step, const std::filesystem::path& path) {
  if (step == FileStep::create && path.parent_path() == g_read_only_folder) {
    return std::make_error_code(std::errc::permission_denied);
  }
  return {};
}

TEST_F(SettingsStore, SaveIntoAReadOnlyFolderFails) {
  write_ini("audio.volume=50\n");
  load();
  // Without write permission on the folder no new entry can be made in it, so the part file
  // already fails; the permissions of settings.ini itself play no role.
  ASSERT_EQ(::chmod(data_.c_str(), 0555), 0);
  if (::geteuid() == 0) {
    g_read_only_folder = data_;
    set_file_fault(refuse_creating_in_the_read_only_folder);
  }
  current_settings().volume = 70;
  const std::string err = save();
  // The hook and the folder's permissions are restored before the checks: the hook is shared by
  // the process and would affect later tests, and the temporary folder cannot be emptied while it
  // is read-only.
  set_file_fault(nullptr);
  ::chmod(data_.c_str(), 0755);
  EXPECT_EQ(err, "[settings] cannot write settings.ini: Cannot write " + path_to_utf8(data_ / "settings.ini.part") +
                     ": Permission denied\n");
  EXPECT_EQ(current_settings().volume, 70u);
  // The file on disk is the user's as it was.
  EXPECT_EQ(read_file(data_ / "settings.ini"), "audio.volume=50\n");
  EXPECT_FALSE(std::filesystem::exists(data_ / "settings.ini.part"));
}

// Something at settings.ini that is no file the program reads: the run goes
// on with the defaults, and no save replaces what the user put there.
TEST_F(SettingsStore, AnOddSettingsFileIsNeverReplaced) {
  std::filesystem::create_directories(data_);
  const std::filesystem::path settings = data_ / "settings.ini";
  // make puts the odd thing in place when its turn comes, since all cases use the same path.
  // problem begins with a blank because the path is put in front of it.
  const struct {
    const char* name;
    std::function<void()> make;
    const char* problem;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(settings.c_str(), 0644), 0); },
       " is a FIFO (named pipe), not a regular file"},
      {"a folder", [&] { std::filesystem::create_directory(settings); }, " is a folder, not a regular file"},
      {"17 MiB", [&] { write_file(settings, "audio.volume=50\n" + std::string(17 << 20, '#')); },
       " is 17 MiB, larger than the 16 MiB such a file can be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The thing left by the previous case may be a folder, which a plain write or mkfifo could not
    // replace.
    std::filesystem::remove_all(settings);
    c.make();
    // Looks at the entry without opening it; opening a FIFO for reading would wait until something
    // writes to it.
    const auto before = std::filesystem::symlink_status(settings).type();
    reset_settings_for_testing();
    const std::string problem = path_to_utf8(settings) + c.problem;
    EXPECT_EQ(load(), "[settings] cannot read settings.ini: " + problem +
                          "; the default settings are used and the file is left as it is\n");
    EXPECT_EQ(current_settings().volume, default_settings().volume);
    current_settings().volume = 70;
    // The save gives the same reason as the load and writes nothing, yet the changed volume stays
    // in force for the rest of the run.
    EXPECT_EQ(save(), "[settings] cannot write settings.ini: " + problem +
                          "; it is left as it is, and the changed settings last until the program ends\n");
    EXPECT_EQ(current_settings().volume, 70u);
    EXPECT_EQ(std::filesystem::symlink_status(settings).type(), before);
    EXPECT_FALSE(std::filesystem::exists(data_ / "settings.ini.part"));
  }
  // The oversized file comes last and is still there: "audio.volume=50" with its line feed is 16
  // bytes, followed by 17 MiB of "#".
  EXPECT_EQ(std::filesystem::file_size(settings), 16u + (17u << 20));
}

// A game profile changes the defaults in two ways: through plain fields, where confirm_button 1
// gives confirm_south and a null default_name gives an empty name, and through hooks that edit the
// bindings, the mouse flag or the settings directly.
TEST_F(SettingsStore, ProfileAdjustsTheDefaults) {
  GameProfile profile = builtin_game_profile();
  profile.confirm_button = 1;
  profile.default_name = nullptr;
  profile.default_bindings_hook = [](gpu::KeyBindings& bindings, bool& mouse) {
    bindings.keys[gpu::kActionJump] = {44, 0};
    mouse = false;
  };
  profile.default_settings_hook = [](Settings& settings) { settings.msaa = 4; };
  set_game_profile_for_testing(&profile);
  // The profile has to be installed before the reset, so that the defaults asked for next are
  // worked out from it.
  reset_settings_for_testing();

  const Settings& defaults = default_settings();
  EXPECT_TRUE(defaults.confirm_south);
  EXPECT_EQ(defaults.name, "");
  EXPECT_FALSE(defaults.mouse);
  EXPECT_EQ(defaults.bindings.keys[gpu::kActionJump], (gpu::ActionKeys{44, 0}));
  EXPECT_EQ(defaults.msaa, 4u);
  // There is no file and no switch, so the loaded settings show the profile's defaults unchanged;
  // the key code 44 given to jump is formatted as "Space".
  load();
  EXPECT_EQ(formatted("input.confirm"), "south");
  EXPECT_EQ(formatted("input.bind.jump"), "Space");
  EXPECT_EQ(current_settings().msaa, 4u);
}

// The kernel gets a function and not a copy of the value: after installation, a change to
// current_settings shows at the next call.
TEST_F(SettingsStore, KernelAsksTheSettingsWhetherToPace) {
  install_settings_services();
  ASSERT_NE(tandril::kernel_services().unthrottled, nullptr);
  EXPECT_FALSE(tandril::kernel_services().unthrottled());
  current_settings().unthrottled = true;
  EXPECT_TRUE(tandril::kernel_services().unthrottled());
  // The table of services outlives the test and TearDown does not touch it, so the entry is
  // removed here.
  tandril::kernel_services().unthrottled = nullptr;
}

TEST(SettingsValues, Rules) {
  // parse_bool_word returns whether it knew the word and puts the meaning in b, so both have to be
  // checked. Exact lower-case words only; " 1" with a blank is refused.
  bool b = false;
  for (const char* word : {"1", "true", "on", "yes"}) EXPECT_TRUE(parse_bool_word(word, b) && b) << word;
  for (const char* word : {"0", "false", "off", "no"}) EXPECT_TRUE(parse_bool_word(word, b) && !b) << word;
  for (const char* word : {"", "TRUE", "Yes", " 1", "2"}) EXPECT_FALSE(parse_bool_word(word, b)) << word;

  // env_bool has no refusal: these four exact words are false and the others tried here, even an
  // empty text and "False", are true.
  for (const char* value : {"0", "no", "off", "false"}) EXPECT_FALSE(env_bool(value)) << value;
  for (const char* value : {"", "1", "NO", "False", "x"}) EXPECT_TRUE(env_bool(value)) << value;

  // Starts at 7, a value no parse here produces, to show that a refused text leaves the variable
  // untouched.
  std::uint32_t u = 7;
  EXPECT_FALSE(parse_clamped_uint("", 0, 10, u));
  EXPECT_FALSE(parse_clamped_uint("1.5", 0, 10, u));
  EXPECT_EQ(u, 7u);
  // One more than 32 bits can hold. It must be clamped to the maximum; cut down to 32 bits it
  // would become 0.
  EXPECT_TRUE(parse_clamped_uint("4294967296", 0, 0xFFFFFFFFu, u));
  EXPECT_EQ(u, 0xFFFFFFFFu);

  EXPECT_EQ(format_setting_float(0.15f), "0.15");
  EXPECT_EQ(format_setting_float(190.0f), "190.00");

  std::int32_t choice = -1;
  // "horizon" is a second name for choice 1, which is formatted as "level", so a saved file shows
  // "level" whichever was read. A number outside the table, like 9, is formatted as "angle".
  EXPECT_TRUE(parse_enum_name(kTiltModeChoices, "horizon", choice));
  EXPECT_EQ(choice, 1);
  EXPECT_EQ(format_enum_name(kTiltModeChoices, 1), "level");
  EXPECT_EQ(format_enum_name(kTiltModeChoices, 9), "angle");
  EXPECT_EQ(format_trigger_profile(5), "standard");

  // Filled beforehand to show that parsing replaces the list instead of adding to it; the empty
  // parts of "a,,b," are dropped.
  std::vector<std::string> recent{"old"};
  parse_recent_list("a,,b,", recent);
  EXPECT_EQ(recent, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(format_recent_list(recent), "a,b");
}

}  // namespace
}  // namespace velmora
