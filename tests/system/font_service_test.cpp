/*
 * Checks how the game's text font is chosen, opened, measured and fitted to its cell. A test sets
 * the font, weight and candidate lists, and the first query, such as has_game_font, makes the
 * choice and prints a summary line that is captured and compared. The named font becomes the
 * primary and the first usable candidate the fallback, which also serves alone when the primary
 * fails or is the same face. The choice is kept in font_state() until reload_fonts makes a new one
 * or a reset clears it, so tests that choose several times reset in between. The smaller helpers
 * for specs, names and mapped files are tested directly.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/settings.h"
#include "font_test_support.h"
#include "save_test_support.h"
#include "system/font_scan.h"
#include "system/fonts.h"
#include "system/register_system.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace fonts;
using testing_support::kDejaVuSans;
using testing_support::kIpaGothic;
using testing_support::kJapaneseGothic;
using testing_support::test_font;
using testing_support::use_fonts;

// Ends the capture begun by CaptureStdout, and must run before the next one begins, since
// GoogleTest allows one stdout capture at a time. The flush comes first so that text still
// buffered in std::cout is part of the result.
std::string captured_stdout() {
  std::cout.flush();
  return ::testing::internal::GetCapturedStdout();
}

// The summary line of a choice with these settings, and nothing else printed.
std::string summary_of(const std::string& font, std::vector<std::string> candidates,
                       std::vector<fs::path> program_fonts = {}) {
  use_fonts(font, 1, std::move(candidates), std::move(program_fonts));
  ::testing::internal::CaptureStdout();
  // Called for its side effect: the first query makes the choice and prints the line. The capture
  // therefore has to begin before it.
  has_game_font();
  return captured_stdout();
}

// Writes a float with the stream's default of six significant digits, as the summary does: 16.5 /
// 0.95 becomes 17.3684.
std::string float_text(float value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

TEST(FontService, TheGameFontAndTheFallbackAreNamedInTheSummary) {
  const std::string line = summary_of(kDejaVuSans, {"/nowhere/first.ttc", kJapaneseGothic});
  const FontState& state = font_state();
  ASSERT_TRUE(state.primary && state.fallback);
  // DejaVu Sans reaches 0.7598 em up and 0.2080 em down: the baseline rounds
  // from 15.7 to 16, and the descent limits the em to 3.5 / 0.2080 pixels.
  EXPECT_EQ(line, "Fonts: game text from DejaVu Sans (" + kDejaVuSans + "), 16.8263 px em, baseline 16" +
                      "; missing glyphs from IPAGothic\n");
  EXPECT_EQ(state.baseline, 16);
  // The scale turns font units into pixels, and DejaVu Sans has 2048 units to the em. At 16.8263
  // pixels that is about 0.0082 pixels a unit.
  EXPECT_FLOAT_EQ(state.primary->scale, state.primary->pixel_em / 2048.0f);
  EXPECT_EQ(state.fallback->path, kJapaneseGothic);
  EXPECT_EQ(game_font_name(), "DejaVu Sans");
  EXPECT_EQ(fallback_font_name(), "IPAGothic");
  EXPECT_EQ(font_error(), "");
  EXPECT_TRUE(has_game_font());
}

// Compares the extents, in fractions of an em, with those a Python tool computes from the same
// file, so an error in the C++ measurement cannot hide in expected numbers taken from it.
TEST(FontService, MeasuredExtentsAgreeWithFontTools) {
  for (const std::string& path : {kDejaVuSans, kIpaGothic, test_font("box-eight.ttf")}) {
    std::string error;
    const auto face = open_font_face(path, 0, error);
    ASSERT_TRUE(face) << error;
    float ascent = 0, descent = 0;
    face->vertical_extent(ascent, descent);
    const auto reference = testing_support::run_python({testing_support::font_tool().string(), "extent", path});
    ASSERT_TRUE(reference);
    float expected_ascent = 0, expected_descent = 0;
    // Both numbers must parse; otherwise the zeros set above would be compared as if they were the
    // reference.
    ASSERT_EQ(std::sscanf(reference->c_str(), "%f %f", &expected_ascent, &expected_descent), 2);
    EXPECT_NEAR(ascent, expected_ascent, 1e-6) << path;
    EXPECT_NEAR(descent, expected_descent, 1e-6) << path;
  }
}

TEST(FontService, AFontThatCannotBeOpenedLeavesTheFallback) {
  testing_support::ScratchDir scratch;
  const std::string missing = (scratch.path / "missing.ttf").string();
  const std::string out = summary_of(missing, {kJapaneseGothic});
  // The error must be the first line printed, ahead of the summary, so only the text up to the
  // first line break is compared.
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), "[font] cannot open " + missing + "; using the default font\n");
  EXPECT_NE(out.find("\nFonts: game text from IPAGothic (" + kJapaneseGothic + "), "), std::string::npos) << out;
  // The fallback now draws all the text itself, so the summary has no second font to name.
  EXPECT_EQ(out.find("missing glyphs"), std::string::npos);
  EXPECT_EQ(font_error(), "cannot open " + missing);
  EXPECT_EQ(game_font_name(), "IPAGothic");
  EXPECT_TRUE(has_game_font());
}

// The comparison is made on path and face index after the spec is split, so the bare path and the
// one with #0 both match the fallback. No primary is kept then, and the game font's name is the
// fallback's.
TEST(FontService, NamingTheFallbackItselfLeavesOnlyTheFallback) {
  for (const std::string& spec : {kJapaneseGothic, kJapaneseGothic + "#0"}) {
    // Without the reset the second round would find the choice of the first still in place and
    // print no new summary.
    reset_font_state();
    const std::string line = summary_of(spec, {kJapaneseGothic});
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test.
    EXPECT_EQ(line.rfind("Fonts: game text from IPAGothic (" + kJapaneseGothic + "), ", 0), 0u) << line;
    EXPECT_EQ(line.find("; missing glyphs from"), std::string::npos) << line;
    EXPECT_FALSE(font_state().primary);
    EXPECT_EQ(game_font_name(), fallback_font_name());
  }
  // The same file under another path text is a font of its own.
  reset_font_state();
  const std::string line = summary_of(kIpaGothic, {kJapaneseGothic});
  EXPECT_NE(line.find("; missing glyphs from IPAGothic"), std::string::npos) << line;
}

// The candidate does not exist and the program's font is an empty file, so both lists run out. The
// baseline still has its value of 16, and the names are empty strings.
TEST(FontService, WithoutAnyFontTheTextStaysBlank) {
  testing_support::ScratchDir scratch;
  testing_support::write_text(scratch.path / "empty.ttf", "");
  const std::string out = summary_of("", {"/nowhere/a.ttc"}, {scratch.path / "empty.ttf"});
  EXPECT_EQ(out,
            "[font] no TrueType font found; the game's text stays blank. Choose one in the menu or set "
            "<prefix>_FONT=<path to a .ttf, .otf or .ttc>\n");
  EXPECT_FALSE(has_game_font());
  EXPECT_EQ(game_font_name(), "");
  EXPECT_EQ(fallback_font_name(), "");
  EXPECT_EQ(font_state().baseline, 16);
}

// The program's fonts are tried in order after the candidates. The broken file is passed over, Box
// Eight opens, and DejaVu Sans behind it is not used.
TEST(FontService, TheProgramsFontsServeWhenNoCandidateOpens) {
  testing_support::ScratchDir scratch;
  testing_support::write_text(scratch.path / "broken.ttf", "not a font at all, but long enough to map");
  const std::string line = summary_of("", {"/nowhere/a.ttc"},
                                      {scratch.path / "broken.ttf", test_font("box-eight.ttf"), kDejaVuSans});
  EXPECT_EQ(line, "Fonts: game text from Box Eight (" + test_font("box-eight.ttf") + "), 17.5 px em, baseline 16\n");
  EXPECT_EQ(fallback_font_name(), "Box Eight");
}

TEST(FontService, TheBuiltInCandidatesGiveTheFirstThatExists) {
  std::string expected;
  // Works out the expected font from the files present, so the result follows the list's order on
  // whichever machine runs the test.
  for (const std::string& candidate : builtin_fallback_candidates()) {
    if (fs::exists(candidate)) {
      expected = candidate;
      break;
    }
  }
  ASSERT_EQ(builtin_fallback_candidates().size(), 13u);
  ASSERT_FALSE(expected.empty()) << "fonts-ipafont-gothic makes candidate 6; run scripts/setup.sh";
  // With no program fonts, the fallback found below can only have come from the candidate list.
  fonts::font_services().program_fonts = [] { return std::vector<fs::path>{}; };
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(has_game_font());
  captured_stdout();
  ASSERT_TRUE(font_state().fallback);
  EXPECT_EQ(font_state().fallback->path, expected);
  EXPECT_EQ(font_state().fallback->index, 0);
}

// The em is the smallest of three limits: 19 pixels, the room above the baseline divided by the
// ascent, and the room below divided by the descent. Box Eight at baseline 16 gets 15.5 / 0.8 =
// 19.375 and 3.5 / 0.2 = 17.5, so the descent decides. Box Nineteen at baseline 17 has 16.5 pixels
// above, and 16.5 / 0.95 is about 17.37. Box None has nothing to measure and stays at 19.
TEST(FontService, CellFittingFollowsTheExtent) {
  struct Case {
    const char* file;
    const char* name;
    std::int32_t baseline;
    float pixel_em;
  };
  const Case cases[] = {
      {"box-eight.ttf", "Box Eight", 16, 17.5f},           // 0.8 / 0.2 em: min(19, 19.375, 17.5)
      {"box-nineteen.ttf", "Box Nineteen", 17, 16.5f / 0.95f},  // lroundf(19) is lowered to 17
      {"box-none.ttf", "Box None", 16, 19.0f},             // no glyph of the sample
  };
  for (const Case& c : cases) {
    reset_font_state();
    const std::string path = test_font(c.file);
    const std::string line = summary_of(path, {});
    EXPECT_EQ(line, "Fonts: game text from " + std::string(c.name) + " (" + path + "), " + float_text(c.pixel_em) +
                        " px em, baseline " + std::to_string(c.baseline) + "\n");
    EXPECT_EQ(font_state().baseline, c.baseline);
    ASSERT_TRUE(font_state().primary);
    EXPECT_FLOAT_EQ(font_state().primary->pixel_em, c.pixel_em);
    // The box fonts have 1000 units to the em, unlike the 2048 of DejaVu Sans.
    EXPECT_FLOAT_EQ(font_state().primary->scale, c.pixel_em / 1000.0f);
  }
  EXPECT_EQ(float_text(17.5f), "17.5");
}

// The part after the last hash counts as a face index only if it is all digits and not empty;
// otherwise the whole text is the path and the index is 0. Leading zeros are accepted, and a
// number too large for 32 bits is held at 2147483647.
TEST(FontService, FontSpecificationsSplitAtTheLastHash) {
  struct Case {
    std::string spec;
    std::string path;
    std::int32_t index;
  };
  const Case cases[] = {
      {"C:/Fonts/x.ttc#2", "C:/Fonts/x.ttc", 2},
      {"x.ttf#", "x.ttf#", 0},
      {"x.ttf#2a", "x.ttf#2a", 0},
      {"a#1#3", "a#1", 3},
      {"plain.ttf", "plain.ttf", 0},
      {"", "", 0},
      {"f.ttc#007", "f.ttc", 7},
      {"f.ttc#99999999999", "f.ttc", 2147483647},
  };
  for (const Case& c : cases) {
    // The odd starting values show that both outputs are written in every case, even for an empty
    // spec.
    std::string path = "junk";
    std::int32_t index = -5;
    split_font_spec(c.spec, path, index);
    EXPECT_EQ(path, c.path) << c.spec;
    EXPECT_EQ(index, c.index) << c.spec;
  }
}

// Separates three failures by their message: a file that cannot be opened (absent, empty or a
// folder), one that is not a font, and a face index outside the file, negative ones included. A
// font without a name of its own goes by its file name.
TEST(FontService, OpeningFacesAndTheirErrors) {
  testing_support::ScratchDir scratch;
  const std::string empty = (scratch.path / "empty.ttf").string();
  const std::string text = (scratch.path / "notes.ttf").string();
  testing_support::write_text(empty, "");
  testing_support::write_text(text, "these are notes, not glyphs; stb_truetype finds no tables here");
  const std::string trio = test_font("trio.ttc");
  struct Case {
    std::string path;
    std::int32_t index;
    std::string error;  // empty: opens, with the name below
    std::string name;
  };
  const Case cases[] = {
      {kDejaVuSans, 0, "", "DejaVu Sans"},
      {trio, 0, "", "Trio One"},
      {trio, 2, "", "Trio Three"},
      {trio, 3, trio + " has no face 3", ""},
      {kDejaVuSans, 1, kDejaVuSans + " has no face 1", ""},
      {kDejaVuSans, -1, kDejaVuSans + " has no face -1", ""},
      {empty, 0, "cannot open " + empty, ""},
      {(scratch.path / "absent.ttf").string(), 0, "cannot open " + (scratch.path / "absent.ttf").string(), ""},
      {scratch.path.string(), 0, "cannot open " + scratch.path.string(), ""},
      {text, 0, text + " is not a TrueType or OpenType font stb_truetype can read", ""},
      {test_font("no-name.ttf"), 0, "", "no-name.ttf"},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto face = open_font_face(c.path, c.index, error);
    if (c.error.empty()) {
      ASSERT_TRUE(face) << c.path << ": " << error;
      EXPECT_EQ(face->name, c.name);
      EXPECT_EQ(face->path, c.path);
      EXPECT_EQ(face->index, c.index);
      // Opening a face does not fit it to the cell, so both sizes are still zero here; a choice
      // fills them in.
      EXPECT_EQ(face->scale, 0.0f);
      EXPECT_EQ(face->pixel_em, 0.0f);
    } else {
      EXPECT_FALSE(face) << c.path;
      EXPECT_EQ(error, c.error);
    }
  }
}

// The index from the spec has to reach the opened face: the summary shows the name of face 1 but
// the path without the # part.
TEST(FontService, AFaceOfACollectionDrawsTheText) {
  const std::string trio = test_font("trio.ttc");
  const std::string line = summary_of(trio + "#1", {});
  EXPECT_EQ(line.rfind("Fonts: game text from Trio Two (" + trio + "), ", 0), 0u) << line;
  EXPECT_EQ(font_state().primary->index, 1);
}

// The pair D83D DE00 combines to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, four bytes in UTF-8. A
// high surrogate with no partner is written as its own three bytes, and an odd last byte is
// dropped, not read past.
TEST(FontService, Utf16BigEndianBecomesUtf8) {
  struct Case {
    std::vector<unsigned char> bytes;
    std::string text;
  };
  const Case cases[] = {
      {{0x00, 'A', 0x00, 'b'}, "Ab"},
      {{0x00, 0xE9}, "\xC3\xA9"},
      {{0x30, 0x42, 0x30, 0xB4}, "\xE3\x81\x82\xE3\x82\xB4"},
      {{0xD8, 0x3D, 0xDE, 0x00}, "\xF0\x9F\x98\x80"},  // a surrogate pair
      {{0xD8, 0x3D}, "\xED\xA0\xBD"},                  // a lone high surrogate at the end
      {{0x00, 'A', 0x00}, "A"},                        // an odd last byte
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_utf16be(c.bytes.data(), c.bytes.size()), c.text);
}

// Kept outside the test because the callback takes no arguments and has nowhere else to count.
int g_font_changes = 0;
void count_font_change() { ++g_font_changes; }

TEST(FontService, ReloadingRaisesTheGenerationAndCallsTheCallback) {
  use_fonts(test_font("box-eight.ttf"), 1, {kJapaneseGothic});
  g_font_changes = 0;
  ::testing::internal::CaptureStdout();
  // The first choice does not raise the generation; only reloads do.
  EXPECT_EQ(font_generation(), 0u);
  reload_fonts();  // nothing changed: still a new generation
  EXPECT_EQ(font_generation(), 1u);
  EXPECT_EQ(g_font_changes, 0);
  // Setting the callback does not call it or count as a change, so the count starts with the next
  // reload.
  set_font_change_callback(&count_font_change);
  EXPECT_EQ(font_generation(), 1u);
  EXPECT_EQ(g_font_changes, 0);

  // Another font and another candidate list: the primary changes, the
  // fallback chosen first stays for the run.
  testing_support::test_font_settings() = {kDejaVuSans, 2};
  // The new candidate would give Box None as the fallback, but IPAGothic was already chosen and is
  // expected to remain.
  font_services().fallback_candidates = {test_font("box-none.ttf")};
  reload_fonts();
  const std::string out = captured_stdout();
  EXPECT_EQ(font_generation(), 2u);
  EXPECT_EQ(g_font_changes, 1);
  EXPECT_EQ(game_font_name(), "DejaVu Sans");
  EXPECT_EQ(fallback_font_name(), "IPAGothic");
  EXPECT_EQ(font_state().weight, 2);
  // One capture covers both reloads, so the Box Eight line shows that the first reload made its
  // choice at once and did not wait for a query.
  EXPECT_NE(out.find("Fonts: game text from Box Eight"), std::string::npos) << out;
  EXPECT_NE(out.find("Fonts: game text from DejaVu Sans"), std::string::npos) << out;

  // A font that no longer opens: the error lasts until the next choice.
  testing_support::test_font_settings() = {"/nowhere/gone.ttf", 0};
  ::testing::internal::CaptureStdout();
  // This reload fails to open its font but still calls the callback. With the next one that makes
  // three calls, as the first reload ran before the callback was set.
  reload_fonts();
  EXPECT_EQ(font_error(), "cannot open /nowhere/gone.ttf");
  testing_support::test_font_settings() = {"", 0};
  reload_fonts();
  captured_stdout();
  EXPECT_EQ(font_error(), "");
  EXPECT_EQ(game_font_name(), "IPAGothic");
  EXPECT_EQ(g_font_changes, 3);
}

// Follows one object through repeated opens and closes. An empty file, a missing one and a folder
// all fail to open, and each failure leaves the object as if closed.
TEST(FontService, MappedFilesMapWholeFilesReadOnly) {
  testing_support::ScratchDir scratch;
  testing_support::write_text(scratch.path / "a.bin", "mapped bytes");
  testing_support::write_text(scratch.path / "empty.bin", "");
  MappedFile file;
  ASSERT_TRUE(file.open(scratch.path / "a.bin"));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data), file.size), "mapped bytes");
  // A mapping stays valid after its descriptor is closed, so nothing needs to hold the descriptor
  // while the bytes are in use.
  EXPECT_EQ(file.file, -1);  // the descriptor is not kept
  EXPECT_NE(file.mapping, nullptr);
  // Opening again drops the earlier mapping first; a failure leaves nothing.
  EXPECT_FALSE(file.open(scratch.path / "empty.bin"));
  EXPECT_EQ(file.data, nullptr);
  EXPECT_EQ(file.size, 0u);
  EXPECT_FALSE(file.open(scratch.path / "absent.bin"));
  EXPECT_FALSE(file.open(scratch.path));
  EXPECT_EQ(file.mapping, nullptr);
  ASSERT_TRUE(file.open(scratch.path / "a.bin"));
  file.close();
  EXPECT_EQ(file.data, nullptr);
  // Closing an object that is already closed has no effect, so an owner may close early and again
  // on its way out.
  file.close();
}

// The program's own wiring: text.font from FARROW_FONT through the settings
// store, the weight's default, and the data folder of FARROW_DATA_DIR.
TEST(FontService, TheSettingsStoreFeedsTheService) {
  testing_support::ScratchDir scratch;
  ::setenv("FARROW_DATA_DIR", scratch.path.c_str(), 1);
  ::setenv("FARROW_FONT", test_font("box-eight.ttf").c_str(), 1);
  // Installed after the variables are set, and before the overrides below, which then stand on top
  // of the wiring it puts in place.
  install_settings_services();
  font_services().fallback_candidates = {};
  font_services().program_fonts = [] { return std::vector<fs::path>{}; };
  ::testing::internal::CaptureStdout();
  // This name query is the first one, so it makes the choice and prints the summary; the capture
  // keeps that out of the test's output.
  EXPECT_EQ(game_font_name(), "Box Eight");
  captured_stdout();
  EXPECT_EQ(font_state().weight, 1);
  EXPECT_EQ(fonts_folder(), (scratch.path / "fonts").string());

  // A boot starts the service afresh.
  reset_system_state();
  EXPECT_FALSE(font_state().chosen);
  EXPECT_FALSE(font_state().primary);
}

}  // namespace
}  // namespace velmora
