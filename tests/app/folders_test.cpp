/*
 * Checks where the program looks for its data, overlays, patches, fonts and installed game.
 * Lookups that depend on what lies beside the program run in a child: a copy of this test binary
 * is placed in a temporary folder, started in a named mode, and its printed output is compared.
 * The other tests call the functions directly, several of them setting environment variables first
 * and clearing them afterwards, because that state is shared by the whole process.
 */
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/folders.h"
#include "app/settings_ini.h"
#include "test_support.h"

namespace velmora {
namespace {

using testing_support::ChildRun;
using testing_support::read_file;
using testing_support::run_child;
using testing_support::TempDir;
using testing_support::write_file;

TEST(Folders, Utf8PathRoundTrip) {
  // The escapes are UTF-8 for one two-byte letter and two three-byte katakana, so a conversion
  // through a narrower character set would change the text.
  const std::string text = "/tmp/F\xC3\xA4rrow/\xE3\x83\x95\xE3\x82\xA1.iso";
  EXPECT_EQ(path_to_utf8(utf8_to_path(text)), text);
  EXPECT_EQ(utf8_to_path(text).filename().string(), "\xE3\x83\x95\xE3\x82\xA1.iso");
}

TEST(Folders, ProgramFoldersAreBesideTheProgram) {
  std::filesystem::path program = program_path();
  ASSERT_FALSE(program.empty());
  EXPECT_TRUE(std::filesystem::is_regular_file(program));
  EXPECT_EQ(program_directory(), program.parent_path());
  EXPECT_EQ(overlays_directory(), program.parent_path() / "overlays");
  EXPECT_EQ(patches_directory(), program.parent_path() / "patches");
}

TEST(Folders, DataDirectoryFromSwitchIsUsedUnchanged) {
  ::setenv("FARROW_DATA_DIR", "/no/such/place/\xC3\xA9", 1);
  EXPECT_EQ(data_directory(), utf8_to_path("/no/such/place/\xC3\xA9"));
  // Asking for the data folder must not create it when the switch names it, unlike the preference
  // path in the next test.
  EXPECT_FALSE(std::filesystem::exists("/no/such/place"));
  ::unsetenv("FARROW_DATA_DIR");
}

TEST(Folders, EmptyDataDirSwitchFallsBackToThePreferencePath) {
  TempDir dir;
  ::setenv("FARROW_DATA_DIR", "", 1);
  // SDL reads its own copy of the environment, taken at its first use in
  // this process.
  SDL_Environment* sdl_environment = SDL_GetEnvironment();
  const char* before = SDL_GetEnvironmentVariable(sdl_environment, "XDG_DATA_HOME");
  // The optional keeps "unset" apart from "set but empty", so the restore below can either set the
  // old value or remove the variable. The string is a copy, independent of SDL's pointer once the
  // variable changes.
  const std::optional<std::string> saved = before != nullptr ? std::optional<std::string>(before) : std::nullopt;
  SDL_SetEnvironmentVariable(sdl_environment, "XDG_DATA_HOME", dir.path.c_str(), true);
  std::filesystem::path data = data_directory();
  if (saved) {
    SDL_SetEnvironmentVariable(sdl_environment, "XDG_DATA_HOME", saved->c_str(), true);
  } else {
    SDL_UnsetEnvironmentVariable(sdl_environment, "XDG_DATA_HOME");
  }
  ::unsetenv("FARROW_DATA_DIR");
  // rfind with position 0 can only match at the start, so a result of 0 means "begins with the
  // temporary folder".
  EXPECT_EQ(path_to_utf8(data).rfind(path_to_utf8(dir.path), 0), 0u) << data;
  EXPECT_NE(path_to_utf8(data).find("MoskelWorldFarrow"), std::string::npos) << data;
  EXPECT_TRUE(std::filesystem::is_directory(data));  // the preference path is created
}

// Runs a copy of this program placed in its own folder in a child mode and
// returns what it prints.
std::string run_copy(const TempDir& dir, const std::string& mode) {
  std::filesystem::path copy = dir.path / "bin" / "program";
  std::filesystem::create_directories(copy.parent_path());
  std::error_code error;
  // A hard link avoids copying the binary. It fails when, for example, the temporary folder is on
  // another file system, and then a real copy is made.
  std::filesystem::create_hard_link(program_path(), copy, error);
  if (error) std::filesystem::copy_file(program_path(), copy);
  ChildRun run;
  run.program = copy;
  // XDG_DATA_HOME points into the temporary folder, so a child that falls back to the preference
  // path writes there and not in the user's own data.
  run.environment = {std::string(testing_support::kChildModeVariable) + "=" + mode, "FARROW_DATA_DIR",
                     "XDG_DATA_HOME=" + (dir.path / "xdg").string()};
  run.out = dir.path / "out";
  run.err = dir.path / "err";
  // ASSERT cannot be used in a function that returns a value, so a failing child is reported with
  // its error output and the caller still gets whatever was printed.
  EXPECT_EQ(run_child(run), 0) << read_file(dir.path / "err");
  return read_file(dir.path / "out");
}

std::string data_directory_of_copy(const TempDir& dir) { return run_copy(dir, "data-dir"); }

TEST(Folders, PortableFolderBesideTheProgramIsTheDataFolder) {
  TempDir dir;
  std::filesystem::create_directories(dir.path / "bin" / "portable");
  // The whole output is compared, so this child mode must print the path without a line end.
  EXPECT_EQ(data_directory_of_copy(dir), path_to_utf8(dir.path / "bin" / "portable"));
}

TEST(Folders, PortableFileIsIgnored) {
  TempDir dir;
  std::filesystem::create_directories(dir.path / "bin");
  // Only a directory named "portable" switches the data folder. With a plain file of that name the
  // child must end up under xdg.
  write_file(dir.path / "bin" / "portable", "");
  std::string data = data_directory_of_copy(dir);
  EXPECT_EQ(data.rfind(path_to_utf8(dir.path / "xdg"), 0), 0u) << data;
}

TEST(Folders, FontFilesAreSortedAndMatchExactExtensions) {
  TempDir dir;
  std::filesystem::create_directories(dir.path / "bin" / "fonts");
  // The names are written out of order. "c.TTF" fails on letter case and "f.ttf.bak" because its
  // last extension is .bak.
  for (const char* name : {"b.ttf", "a.otf", "c.TTF", "d.ttc", "e.txt", "f.ttf.bak", "A.ttf"}) {
    write_file(dir.path / "bin" / "fonts" / name, "");
  }
  const std::string fonts = path_to_utf8(dir.path / "bin" / "fonts") + "/";
  // The order is by byte value, so "A.ttf" (0x41) comes before "a.otf" (0x61).
  EXPECT_EQ(run_copy(dir, "font-files"), fonts + "A.ttf\n" + fonts + "a.otf\n" + fonts + "b.ttf\n" + fonts + "d.ttc\n");
}

TEST(Folders, NoFontsFolderGivesNoFonts) {
  TempDir dir;
  EXPECT_EQ(run_copy(dir, "font-files"), "");
}

TEST(Folders, PathFromEnvAndAppdata) {
  ::setenv("APP_TEST_PATH", "", 1);
  // A variable that is set but empty gives the same empty path as one that is not set.
  EXPECT_TRUE(path_from_env("APP_TEST_PATH").empty());
  ::setenv("APP_TEST_PATH", "/a/b", 1);
  EXPECT_EQ(path_from_env("APP_TEST_PATH"), std::filesystem::path("/a/b"));
  ::unsetenv("APP_TEST_PATH");
  EXPECT_TRUE(path_from_env("APP_TEST_PATH").empty());

  ::unsetenv("APPDATA");
  EXPECT_TRUE(appdata_subfolder("Org", "App").empty());
  ::setenv("APPDATA", "/roaming", 1);
  EXPECT_EQ(appdata_subfolder("Org", "App"), std::filesystem::path("/roaming/Org/App"));
  ::unsetenv("APPDATA");
}

TEST(Folders, InstallationDiscImageRules) {
  struct Case {
    const char* settings;  // null: no settings.ini
    // A function rather than a path, because each case gets its own temporary folder, known only
    // inside the loop.
    std::filesystem::path (*expected_image)(const std::filesystem::path& data);
    // True when the image lies in the data folder, false for an absolute path elsewhere.
    bool copied;
  } cases[] = {
      {nullptr, [](const std::filesystem::path& d) { return d / "disc.iso"; }, true},
      {"disc_image=\n", [](const std::filesystem::path& d) { return d / "disc.iso"; }, true},
      {"disc_image=images/game.iso\n", [](const std::filesystem::path& d) { return d / "images/game.iso"; }, true},
      {"disc_image=/media/games/Farrow.iso\n",
       [](const std::filesystem::path&) { return std::filesystem::path("/media/games/Farrow.iso"); }, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.path / "EBOOT.ELF", "elf");
    if (c.settings != nullptr) write_file(dir.path / "settings.ini", c.settings);
    Installation found = find_installation(dir.path);
    // None of the image files exist here, so an installation counts as found from the executable
    // alone.
    EXPECT_TRUE(found.found);
    EXPECT_EQ(found.executable, dir.path / "EBOOT.ELF");
    EXPECT_EQ(found.disc_image, c.expected_image(dir.path)) << (c.settings ? c.settings : "none");
    EXPECT_EQ(found.copied_by_setup, c.copied);
  }
}

TEST(Folders, NoInstallationWithoutARegularExecutable) {
  TempDir dir;
  EXPECT_FALSE(find_installation(dir.path).found);
  std::filesystem::create_directory(dir.path / "EBOOT.ELF");
  Installation none = find_installation(dir.path);
  EXPECT_FALSE(none.found);
  EXPECT_TRUE(none.executable.empty());
  EXPECT_TRUE(none.disc_image.empty());
  // A folder that does not exist must give "not found" rather than an exception.
  EXPECT_FALSE(find_installation(dir.path / "missing").found);
}

TEST(Folders, InstalledDiscImageDefaultsToDiscIso) {
  TempDir dir;
  // The default comes back as a bare relative name; find_installation is what joins it to the data
  // folder.
  EXPECT_EQ(installed_disc_image(dir.path), std::filesystem::path("disc.iso"));
  write_disc_image_setting(dir.path, utf8_to_path("/x/\xC3\xA9.iso"));
  EXPECT_EQ(installed_disc_image(dir.path), utf8_to_path("/x/\xC3\xA9.iso"));
}

}  // namespace
}  // namespace velmora
