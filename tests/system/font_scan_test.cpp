/*
 * Checks the background scan that lists installed fonts, from the folder patterns to the published
 * list. The fixture lays out scratch data and system folders; tests fill them with small fonts,
 * start the scan and poll until its list is marked finished. Files are picked by extension, and
 * their faces are then listed under names not seen before. Hooks in font_services() replace the
 * data-folder query and the thread start, so a test can hold a scan halfway or make its start
 * fail. A finished result stays in shared state, so the test that scans twice calls
 * reset_font_scan in between.
 */
#include "system/font_scan.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "capped_wait.h"
#include "font_test_support.h"
#include "save_test_support.h"
#include "system/fonts.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace fonts;
using testing_support::test_font;

// Waits (generously) until the scan has published its list.
std::vector<InstalledFont> wait_for_scan() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    bool finished = false;
    std::vector<InstalledFont> fonts = installed_fonts(finished);
    if (finished) return fonts;
    // The deadline is checked only after a poll, so a scan that ends at the last moment still
    // counts. ADD_FAILURE is used because the fatal ASSERT macros cannot stand in a function that
    // returns a value; the caller goes on with whatever list there is.
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the font scan did not finish";
      return fonts;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Creates the target's folder first, so a test can name a nested path without preparing it. The
// target name is free, which lets one made font appear under several file names.
void copy_font(const std::string& made, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(test_font(made), to, fs::copy_options::overwrite_existing);
}

// A data folder (FARROW_DATA_DIR) with its fonts folder, and a folder that
// stands for the system's (WINDIR/Fonts), in the program's own wiring.
class FontScanTest : public ::testing::Test {
 protected:
  // The variables are set before the services are installed and before a scan starts. LOCALAPPDATA
  // is removed so that a value from the machine running the test cannot bring real fonts into the
  // list.
  void SetUp() override {
    ::setenv("FARROW_DATA_DIR", data.c_str(), 1);
    ::setenv("WINDIR", windows.c_str(), 1);
    ::unsetenv("LOCALAPPDATA");
    install_settings_services();
  }

  // Declaration order matters here: members are initialised from top to bottom, and each path
  // below is built from one above it.
  testing_support::ScratchDir scratch;
  fs::path data = scratch.path / "data";
  fs::path own = data / "fonts";
  fs::path windows = scratch.path / "windows";
  fs::path system = windows / "Fonts";
};

// Covers the filter, the duplicate rule and the sort order in one scan. The same names are planted
// in both folders, so the path in an entry tells which copy won.
TEST_F(FontScanTest, TheListKeepsOneEntryPerNameOwnFontsFirst) {
  copy_font("trio.ttc", own / "trio.ttc");
  copy_font("oblique.ttf", own / "oblique.ttf");
  copy_font("shared-a.ttf", own / "shared.ttf");
  copy_font("upper.ttf", own / "Font.TTF");
  copy_font("dot-only.ttf", own / ".ttf");
  copy_font("lastresort.ttf", own / "lastresort.ttf");
  copy_font("hidden.ttf", own / "hidden.ttf");
  copy_font("no-ascii.ttf", own / "no-ascii.ttf");
  copy_font("no-name.ttf", own / "no-name.ttf");
  copy_font("japanese.ttf", own / "japanese.otf");
  // The font named alpha also lies in the system folder. If this copy were taken, the alpha entry
  // would carry the own path, as own fonts win over system ones.
  copy_font("alpha.ttf", own / "alpha.txt");  // not a font file by its name
  testing_support::write_text(own / "broken.ttf", "not a font");
  testing_support::write_text(own / "empty.ttc", "");
  fs::create_directories(own / "nested.ttf");
  // Works the same way: Zeta is expected from the system folder, which shows that the copy inside
  // nested.ttf was not reached, although that folder's name ends like a font file.
  copy_font("zeta.ttf", own / "nested.ttf" / "deep.ttf");  // folders are not entered

  // Both shared files carry the name Shared Face, and the copy in the own folder is the one
  // expected below. The same goes for oblique-too.ttf, whose different file name does not save it
  // from being a duplicate.
  copy_font("shared-b.ttf", system / "shared.ttf");
  copy_font("italic.ttf", system / "italic.ttf");
  copy_font("oblique.ttf", system / "oblique-too.ttf");
  copy_font("zeta.ttf", system / "zeta.ttf");
  copy_font("alpha.ttf", system / "alpha.ttf");

  start_font_scan();
  const std::vector<InstalledFont> fonts = wait_for_scan();

  const std::string trio = (own / "trio.ttc").string();
  struct Expected {
    std::string name, spec, path;
    std::int32_t face;
    bool covers, own;
  };
  // The list is sorted by name, not by folder or face, so Trio Three (face 2) comes before Trio
  // Two (face 1). A spec is the bare path for face 0 and the path with # and the face number for
  // the others.
  const std::vector<Expected> expected = {
      {"IPAGothic", (own / "japanese.otf").string(), (own / "japanese.otf").string(), 0, true, true},
      {"DejaVu Sans Oblique", (own / "oblique.ttf").string(), (own / "oblique.ttf").string(), 0, false, true},
      {"Shared Face", (own / "shared.ttf").string(), (own / "shared.ttf").string(), 0, false, true},
      {"Trio One", trio, trio, 0, false, true},
      {"Trio Three", trio + "#2", trio, 2, false, true},
      {"Trio Two", trio + "#1", trio, 1, false, true},
      {"Upper Case", (own / "Font.TTF").string(), (own / "Font.TTF").string(), 0, false, true},
      // By bytes: upper case before lower case.
      {"Zeta", (system / "zeta.ttf").string(), (system / "zeta.ttf").string(), 0, false, false},
      {"alpha", (system / "alpha.ttf").string(), (system / "alpha.ttf").string(), 0, false, false},
  };
  // A fatal check, because the loop below indexes both lists by the same counter.
  ASSERT_EQ(fonts.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(fonts[i].name, expected[i].name);
    EXPECT_EQ(fonts[i].spec, expected[i].spec);
    EXPECT_EQ(fonts[i].path, expected[i].path);
    EXPECT_EQ(fonts[i].face, expected[i].face);
    EXPECT_EQ(fonts[i].covers_sample, expected[i].covers);
    EXPECT_EQ(fonts[i].own_folder, expected[i].own);
  }
}

// A damaged font is left out of the list, and the scan says why.
TEST_F(FontScanTest, AFontThatFailsTheCheckIsLeftOutWithItsReason) {
  copy_font("zeta.ttf", own / "zeta.ttf");
  const std::vector<std::uint8_t> dejavu = testing_support::read_bytes(testing_support::kDejaVuSans);
  fs::create_directories(own);
  // The first 200 bytes keep the start of the file but end inside its table directory, which is
  // the reason the scan reports below.
  testing_support::write_text(own / "cut.ttf", std::string(dejavu.begin(), dejavu.begin() + 200));
  start_font_scan();
  const std::vector<InstalledFont> fonts = wait_for_scan();
  ASSERT_EQ(fonts.size(), 1u);
  EXPECT_EQ(fonts[0].name, "Zeta");
  // The refusal list belongs to the state shared with the scan thread, so it is read under that
  // state's mutex.
  std::lock_guard lock(font_scan_state().mutex);
  EXPECT_EQ(font_scan_state().refused,
            std::vector<std::string>{(own / "cut.ttf").string() +
                                     " is not a TrueType or OpenType font stb_truetype can read (its table directory "
                                     "runs past the end of the file)"});
}

TEST_F(FontScanTest, WithoutTheSystemVariablesOnlyTheOwnFolderIsScanned) {
  ::unsetenv("WINDIR");
  copy_font("zeta.ttf", own / "zeta.ttf");
  copy_font("alpha.ttf", system / "alpha.ttf");
  start_font_scan();
  const std::vector<InstalledFont> fonts = wait_for_scan();
  ASSERT_EQ(fonts.size(), 1u);
  EXPECT_EQ(fonts[0].name, "Zeta");

  // No data folder either: an empty list, finished.
  reset_font_scan();
  // The reset drops the finished list from above; otherwise the wait could end at once with Zeta
  // still in it. An empty data path and an unset WINDIR leave no folder to scan, and the scan
  // still has to finish.
  font_services().data_directory = [] { return fs::path(); };
  start_font_scan();
  EXPECT_TRUE(wait_for_scan().empty());
}

// With WINDIR unset the first system pattern has no folder, and the scan moves on to the one under
// LOCALAPPDATA. Fonts found there count as system fonts, so own_folder is false.
TEST_F(FontScanTest, TheSecondPatternIsScannedWhenTheFirstCannotBeExpanded) {
  ::unsetenv("WINDIR");
  ::setenv("LOCALAPPDATA", (scratch.path / "local").c_str(), 1);
  copy_font("zeta.ttf", scratch.path / "local" / "Microsoft" / "Windows" / "Fonts" / "zeta.ttf");
  start_font_scan();
  const std::vector<InstalledFont> fonts = wait_for_scan();
  ASSERT_EQ(fonts.size(), 1u);
  EXPECT_EQ(fonts[0].name, "Zeta");
  EXPECT_FALSE(fonts[0].own_folder);
}

// Holds the scan inside its data-folder query until released. Shared with
// the scan thread, which may still be inside the query when a failed test
// ends.
struct HeldScan {
  // Guards the fields below, which the test and the scan thread both use.
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int queries = 0;
  int threads = 0;

  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

// Releases the scan on every way out of the test, including the early return of a failed ASSERT,
// so the scan thread is not left waiting.
struct ReleaseAtEnd {
  std::shared_ptr<HeldScan> held;
  ~ReleaseAtEnd() { held->release(); }
};

TEST_F(FontScanTest, OneScanRunsAndItsListAppearsWhenItEnds) {
  copy_font("zeta.ttf", own / "zeta.ttf");
  const auto held = std::make_shared<HeldScan>();
  const ReleaseAtEnd release_at_end{held};
  const fs::path folder = data;
  // The captures are copies: the shared pointer keeps HeldScan alive and the folder does not refer
  // to the fixture, since the detached thread may outlast both. The count is raised before the
  // wait, so the test can tell that the scan has arrived here.
  font_services().data_directory = [held, folder] {
    std::unique_lock lock(held->mutex);
    ++held->queries;
    held->changed.notify_all();
    testing_support::wait_within(held->changed, lock, [&held] { return held->released; }, "the held scan's release");
    return folder;
  };
  font_services().start_thread = [held](std::function<void()> body) {
    {
      std::lock_guard lock(held->mutex);
      ++held->threads;
    }
    std::thread(std::move(body)).detach();
  };

  // Two starts in a row, and a third below while the scan is held; the counts at the end show that
  // they led to one thread and one query.
  start_font_scan();
  start_font_scan();
  {
    std::unique_lock lock(held->mutex);
    ASSERT_TRUE(held->changed.wait_for(lock, std::chrono::seconds(60), [&held] { return held->queries == 1; }));
  }
  // Starts as true so that the check proves installed_fonts wrote false.
  bool finished = true;
  EXPECT_TRUE(installed_fonts(finished).empty());
  EXPECT_FALSE(finished);
  start_font_scan();

  held->release();
  const std::vector<InstalledFont> fonts = wait_for_scan();
  ASSERT_EQ(fonts.size(), 1u);
  EXPECT_EQ(fonts[0].name, "Zeta");
  // Declared after release_at_end and so destroyed before it. That order matters, because
  // release() locks the same mutex, which cannot be locked twice by one thread.
  std::lock_guard lock(held->mutex);
  EXPECT_EQ(held->threads, 1);
  EXPECT_EQ(held->queries, 1);
}

// The exception from the thread start reaches the caller, and the started flag is false again
// afterwards. If it stayed set, the later start would be taken for a repeat and no list would ever
// appear.
TEST_F(FontScanTest, AScanWhoseThreadCannotStartCanBeStartedAgain) {
  copy_font("zeta.ttf", own / "zeta.ttf");
  font_services().start_thread = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  EXPECT_THROW(start_font_scan(), std::system_error);
  bool finished = true;
  installed_fonts(finished);
  EXPECT_FALSE(finished);
  {
    std::lock_guard lock(font_scan_state().mutex);
    EXPECT_FALSE(font_scan_state().started);
  }

  font_services().start_thread = nullptr;
  start_font_scan();
  const std::vector<InstalledFont> fonts = wait_for_scan();
  ASSERT_EQ(fonts.size(), 1u);
  EXPECT_EQ(fonts[0].name, "Zeta");
}

// A data-folder query that throws or is not set gives an empty string, not an exception or a
// relative path.
TEST_F(FontScanTest, TheFontsFolderIsInTheDataFolder) {
  EXPECT_EQ(fonts_folder(), own.string());
  font_services().data_directory = []() -> fs::path { throw std::runtime_error("no folder"); };
  EXPECT_EQ(fonts_folder(), "");
  font_services().data_directory = nullptr;
  EXPECT_EQ(fonts_folder(), "");
}

// Case does not matter, and only the last extension counts, so f.ttf.txt is refused. A name such
// as .ttf is all stem to std::filesystem and has no extension.
TEST(FontScan, FontFilesAreKnownByTheirExtension) {
  struct Case {
    const char* path;
    bool font;
  };
  const Case cases[] = {
      {"a.ttf", true},    {"Font.TTF", true}, {"b.otf", true},       {"c.ttc", true},   {"d.OtC", true},
      {"/x/y/e.ttf", true}, {".ttf", false},   {"dir/.ttc", false},   {"f.ttf.txt", false}, {"ttf", false},
      {"g.woff", false},  {"h.", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_font_file(c.path), c.font) << c.path;
}

// One unset variable or one percent sign without a partner empties the whole result, so a
// half-expanded path is never scanned. Adjacent variables join directly: /a and b give /ab.
TEST(FontScan, PatternsExpandFromTheEnvironment) {
  ::setenv("FARROW_TEST_A", "/a", 1);
  ::setenv("FARROW_TEST_B", "b", 1);
  ::setenv("FARROW_TEST_REF", "%FARROW_TEST_A%", 1);
  ::setenv("HOME", "/home/player", 1);
  ::unsetenv("FARROW_TEST_UNSET");
  struct Case {
    const char* pattern;
    const char* path;
  };
  const Case cases[] = {
      {"%FARROW_TEST_A%/Fonts", "/a/Fonts"},
      {"%FARROW_TEST_A%/%FARROW_TEST_B%/c", "/a/b/c"},
      {"%FARROW_TEST_A%%FARROW_TEST_B%", "/ab"},
      {"%FARROW_TEST_REF%/x", "%FARROW_TEST_A%/x"},  // a value is not expanded again
      {"~/.fonts", "/home/player/.fonts"},
      {"/plain/folder", "/plain/folder"},
      {"%FARROW_TEST_UNSET%/Fonts", ""},
      {"%FARROW_TEST_A", ""},
      {"/x/%FARROW_TEST_A%/%", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_path(c.pattern), fs::path(c.path)) << c.pattern;
  ::unsetenv("HOME");
  EXPECT_EQ(expand_path("~/.fonts"), fs::path());
  EXPECT_EQ(expand_path("/no/home/needed"), fs::path("/no/home/needed"));
}

TEST(FontScan, AFileIsListedFaceByFace) {
  std::vector<InstalledFont> fonts;
  // Trio Two is marked as seen beforehand, so face 1 is skipped while faces 0 and 2 are added,
  // which brings the set to three names.
  std::set<std::string> seen = {"Trio Two"};
  scan_font_file(test_font("trio.ttc"), false, fonts, seen);
  ASSERT_EQ(fonts.size(), 2u);
  EXPECT_EQ(fonts[0].name, "Trio One");
  EXPECT_EQ(fonts[1].name, "Trio Three");
  EXPECT_EQ(fonts[1].face, 2);
  EXPECT_EQ(seen.size(), 3u);
  // Neither a file that is gone nor a font without printable ASCII adds an entry, so the count
  // stays at two.
  scan_font_file("/nowhere/gone.ttf", false, fonts, seen);
  scan_font_file(test_font("box-eight.ttf"), true, fonts, seen);  // no printable ASCII
  EXPECT_EQ(fonts.size(), 2u);
}

}  // namespace
}  // namespace velmora
