/*
 * Checks the string store at three levels: parsing and lookup rules on stores filled from text in
 * memory, the file readers on files in a temporary folder, and the start-up load steered by
 * environment variables. The start-up tests work on the one process-wide store and on the process
 * environment, so their fixture sets the variables before each test and removes them afterwards.
 * Failures on files are compared by their full message, which ties these tests to the loaders'
 * wording.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/strings_store.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

using namespace std::string_literals;
using Languages = std::vector<std::string>;

TEST(StringsStore, ParsesLanguageLists) {
  const struct {
    const char* text;
    Languages list;
  } cases[] = {
      {"pt-BR, en : ja", {"pt-BR", "en", "ja"}},
      {"en", {"en"}},
      {"\ten\v,\f\r\nja ", {"en", "ja"}},
      {"ja,,:en:", {"ja", "en"}},
      {"", {}},
      {" , : \t,", {}},
      {"EN, en", {"EN", "en"}},
      {"en ja", {"en ja"}},
  };
  // Commas and colons both separate, blanks around a piece are trimmed and empty pieces vanish, so
  // "ja,,:en:" gives two codes. A space inside a piece stays, and codes differing only in case
  // both stay.
  for (const auto& c : cases) EXPECT_EQ(parse_language_list(c.text), c.list) << c.text;
}

TEST(StringsStore, NewStoreAndClear) {
  StringsStore store;
  EXPECT_EQ(store.languages, (Languages{"en", "ja"}));
  store.set_languages({"de"});
  store.load_text("de", R"({"a": "A"})");
  store.add_alias("r", "x");
  // Clearing drops entries and both alias directions but keeps the language order, so "de" is
  // still there afterwards.
  store.clear();
  EXPECT_TRUE(store.entries.empty());
  EXPECT_TRUE(store.readable_to_archive.empty());
  EXPECT_TRUE(store.archive_to_readable.empty());
  EXPECT_EQ(store.languages, (Languages{"de"}));
  EXPECT_EQ(&strings_store(), &strings_store());
  // This reads the shared store, so it holds only while no earlier test in the process has left
  // another language list in it.
  EXPECT_EQ(strings_store().languages, (Languages{"en", "ja"}));
}

TEST(StringsStore, AliasesReachEntriesBothWays) {
  StringsStore store;
  store.set_languages({"pt-BR", "en", "ja"});
  store.load_text("pt-BR", R"({"ui.confirm": "Confirmar"})");
  store.load_text("en", R"({"archive#1": {"text": "Moskel", "speaker": 3, "voice": 42}})");
  store.add_alias("ui.confirm", "Keep#0#1");
  store.add_alias("dialog.moskel", "archive#1");

  // Here the text sits under the readable id and is asked for by archive id; the dialog.moskel
  // lookup below goes the opposite way.
  EXPECT_EQ(store.lookup_text("Keep#0#1", ""), "Confirmar");
  EXPECT_EQ(store.lookup_text("ui.confirm", ""), "Confirmar");
  const std::optional<StringEntry> entry = store.lookup_entry("dialog.moskel");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->text, "Moskel");
  EXPECT_EQ(entry->speaker, 3u);
  EXPECT_EQ(entry->voice, 42u);
}

TEST(StringsStore, FallsThroughEmptyAndMissingEntries) {
  StringsStore store;
  store.set_languages({"xx", "en", "ja"});  // xx is never loaded
  store.load_text("en", R"({"a": "", "b": {"speaker": 1}, "c": "en c"})");
  store.load_text("ja", R"({"a": "ja a", "b": "ja b", "c": "ja c"})");
  // An entry without text does not end the search: "a" is empty and "b" has only a speaker in en,
  // so both come from ja, while "c" stops at en.
  EXPECT_EQ(store.lookup_text("a", "fb"), "ja a");
  EXPECT_EQ(store.lookup_text("b", "fb"), "ja b");
  EXPECT_EQ(store.lookup_text("c", "fb"), "en c");
  EXPECT_EQ(store.lookup_text("missing", "fb"), "fb");
  EXPECT_FALSE(store.lookup_entry("missing").has_value());
}

TEST(StringsStore, AliasWithEmptyTargetTriesTheOtherDirection) {
  StringsStore store;
  store.set_languages({"en"});
  // "id" is a readable id linked to an archive id whose entry is empty, and
  // also an archive id of another readable id that has text.
  store.load_text("en", R"({"arch": "", "other": "found"})");
  store.add_alias("id", "arch");
  store.add_alias("other", "id");
  // The link from "id" to "arch" yields only empty text, so the lookup must go on to the reverse
  // link, from "id" to "other".
  EXPECT_EQ(store.lookup_text("id", "fb"), "found");
}

TEST(StringsStore, AliasLinksKeepFirstReadableAndLastArchive) {
  StringsStore store;
  // The count is of pairs read, 3, although only two readable ids result. The repeated "r" keeps
  // a1 but still records a2 as leading back to it, and "q" takes over a1 because it comes later.
  EXPECT_EQ(store.load_aliases_text(R"({"r": "a1", "r": "a2", "q": "a1"})"), 3u);
  EXPECT_EQ(store.readable_to_archive.at("r"), "a1");
  EXPECT_EQ(store.readable_to_archive.at("q"), "a1");
  EXPECT_EQ(store.archive_to_readable.at("a1"), "q");
  EXPECT_EQ(store.archive_to_readable.at("a2"), "r");
  EXPECT_EQ(store.load_aliases_text("{}"), 0u);
}

TEST(StringsStore, LoadingReplacesAndKeepsFirstOfRepeatedIds) {
  StringsStore store;
  EXPECT_EQ(store.load_text("en", R"({"a": "1", "b": "2"})"), 2u);
  // Loading a language again discards its earlier entries, so "a" is gone below. Unlike the alias
  // count, this one leaves out the repeated id: two pairs give 1.
  EXPECT_EQ(store.load_text("en", R"({"c": "3", "c": "4"})"), 1u);
  EXPECT_EQ(store.lookup_text("c", ""), "3");
  EXPECT_EQ(store.lookup_text("a", "gone"), "gone");
}

TEST(StringsStore, FailureKeepsWhatWasRead) {
  StringsStore store;
  // A bare number is not a valid entry, so reading stops at "b"; "a" was stored before that and
  // stays usable. Nothing is rolled back.
  EXPECT_THROW(store.load_text("en", R"({"a": "1", "b": 2})"), std::runtime_error);
  EXPECT_EQ(store.entries.at("en").size(), 1u);
  EXPECT_EQ(store.lookup_text("a", ""), "1");
  EXPECT_THROW(store.load_aliases_text(R"({"r": "a", "s": 1})"), std::runtime_error);
  EXPECT_EQ(store.readable_to_archive.size(), 1u);
}

// Returns the message of a failed read, or an empty string when the read succeeds. Other exception
// types pass through and fail the test.
std::string failure_of(const fs::path& path) {
  try {
    read_strings_file(path);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return {};
}

TEST(StringsStore, ReadsFilesUnchanged) {
  TempDir dir;
  // The s suffix keeps the bytes after the embedded zero; a plain literal would end there. The
  // byte-order mark and the CRLF pairs must also come back untouched.
  const std::string bytes = "\xEF\xBB\xBF{\r\n\"a\": \"b\"\r\n}\0x"s;
  write_file(dir.path / "bom.json", bytes);
  EXPECT_EQ(read_strings_file(dir.path / "bom.json"), bytes);
  write_file(dir.path / "empty.json", "");
  EXPECT_EQ(read_strings_file(dir.path / "empty.json"), "");
  const std::string big(100000, 'z');
  write_file(dir.path / "big.json", big);
  EXPECT_EQ(read_strings_file(dir.path / "big.json"), big);

  EXPECT_EQ(failure_of(dir.path / "none.json"), "Cannot open strings file: " + (dir.path / "none.json").string());
  // A folder can be opened but not read, so it reaches the second message instead of the "Cannot
  // open" one.
  fs::create_directory(dir.path / "folder.json");
  EXPECT_EQ(failure_of(dir.path / "folder.json"), "Cannot read strings file: " + (dir.path / "folder.json").string());

  StringsStore store;
  try {
    // The reader hands the byte-order mark on unchanged, so the parser meets it where it expects
    // the opening brace.
    store.load_file("en", dir.path / "bom.json");
    FAIL() << "a byte-order mark was accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "Strings file " + (dir.path / "bom.json").string() + ", line 1: Expected '{' in JSON");
  }
  // The text loaders keep the reader's message as it is; the file loaders
  // name the file and the line the reader stopped on.
  try {
    store.load_text("en", "{\n  \"a\": \"A\",\n  \"b\" \"B\"\n}");
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Expected ':' in JSON");
  }
  write_file(dir.path / "lines.json", "{\n  \"a\": \"A\",\n  \"b\" \"B\"\n}");
  write_file(dir.path / "aliases.json", "{\"x\": \"y\",\n\n\"z\": 5}");
  const struct {
    std::function<void()> load;
    std::string message;
  } cases[] = {
      {[&] { store.load_file("en", dir.path / "lines.json"); },
       "Strings file " + (dir.path / "lines.json").string() + ", line 3: Expected ':' in JSON"},
      {[&] { store.load_aliases_file(dir.path / "aliases.json"); },
       "Strings file " + (dir.path / "aliases.json").string() + ", line 3: Expected '\"' in JSON"},
  };
  for (const auto& c : cases) {
    try {
      c.load();
      // ADD_FAILURE lets the loop go on to the next case, where FAIL would leave the test.
      ADD_FAILURE() << "no failure: " << c.message;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

// Start-up loading: switches point at folders of this test; the program
// folder (the test's build folder) has no strings folder.
class TranslationStrings : public ::testing::Test {
 protected:
  void SetUp() override {
    first = dir.path / "first";
    // FARROW_DATA_DIR names the parent folder and the loader looks in "strings" below it, whereas
    // FARROW_STRINGS_DIR names the string folder itself.
    data_strings = dir.path / "data" / "strings";
    fs::create_directories(first);
    fs::create_directories(data_strings);
    ::setenv("FARROW_DATA_DIR", (dir.path / "data").c_str(), 1);
    ::setenv("FARROW_STRINGS_DIR", first.c_str(), 1);
    ::unsetenv("FARROW_LANG");
  }
  // The environment belongs to the whole process, so variables left set would steer later tests.
  void TearDown() override {
    ::unsetenv("FARROW_DATA_DIR");
    ::unsetenv("FARROW_STRINGS_DIR");
    ::unsetenv("FARROW_LANG");
  }
  // Runs the start-up load and returns what it printed. If the load throws, the capture must be
  // ended before rethrowing, because GoogleTest allows one stdout capture at a time and the next
  // call would abort.
  std::string load() {
    ::testing::internal::CaptureStdout();
    try {
      load_translation_strings();
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
    return ::testing::internal::GetCapturedStdout();
  }

  // GoogleTest builds a new fixture object for each test, so every test starts with empty folders.
  TempDir dir;
  fs::path first;
  fs::path data_strings;
};

TEST_F(TranslationStrings, FirstFolderWinsPerLanguage) {
  ::setenv("FARROW_LANG", "pt-BR, en : ja", 1);
  write_file(first / "en.json", R"({"a": "first a", "b": "first b"})");
  fs::create_directory(first / "aliases.json");  // a folder: ignored
  write_file(data_strings / "en.json", R"({"a": "data a", "c": "data c"})");
  write_file(data_strings / "ja.json", R"({"c": "ja c"})");
  write_file(data_strings / "aliases.json", R"({"ui.a": "a"})");

  // The first folder's en.json replaces the other one as a whole; they are not merged. That is why
  // "c" comes from ja and not from "data c". pt-BR has no file, so it appears in the fallback
  // chain but not among the loaded languages.
  EXPECT_EQ(load(), "[strings] loaded en (2), ja (1); fallback: pt-BR -> en -> ja; aliases: 1\n");
  const StringsStore& store = strings_store();
  EXPECT_EQ(store.languages, (Languages{"pt-BR", "en", "ja"}));
  EXPECT_EQ(store.lookup_text("a", ""), "first a");
  EXPECT_EQ(store.lookup_text("c", ""), "ja c");
  EXPECT_EQ(store.lookup_text("ui.a", ""), "first a");
}

TEST_F(TranslationStrings, AliasFilesOfEveryFolderAreRead) {
  write_file(first / "aliases.json", R"({"r": "first", "s": "shared"})");
  write_file(data_strings / "aliases.json", R"({"r": "data", "t": "shared"})");
  write_file(data_strings / "ja.json", "{}");
  // Four pairs are read but 3 are reported, matching the readable ids r, s and t. The first file
  // wins for "r", while the later one wins for the way back from "shared". A language file with no
  // entries still counts as loaded.
  EXPECT_EQ(load(), "[strings] loaded ja (0); fallback: en -> ja; aliases: 3\n");
  EXPECT_EQ(strings_store().readable_to_archive.at("r"), "first");
  EXPECT_EQ(strings_store().archive_to_readable.at("shared"), "t");
}

TEST_F(TranslationStrings, DefaultLanguagesWhenTheListIsEmpty) {
  write_file(first / "ja.json", R"({"a": "A"})");
  // An unset-like empty value and one made only of separators both leave no codes, so the default
  // order applies. With no aliases, the alias part of the line is left out.
  for (const char* value : {"", " , : "}) {
    ::setenv("FARROW_LANG", value, 1);
    EXPECT_EQ(load(), "[strings] loaded ja (1); fallback: en -> ja\n") << value;
    EXPECT_EQ(strings_store().languages, (Languages{"en", "ja"}));
  }
}

TEST_F(TranslationStrings, NothingPrintedWhenNothingLoaded) {
  ::setenv("FARROW_STRINGS_DIR", (dir.path / "no such folder").c_str(), 1);
  write_file(data_strings / "aliases.json", R"({"r": "a"})");
  write_file(data_strings / "de.json", R"({"a": "A"})");
  // de.json is not in the default list, so no language loads and the line is suppressed, even
  // though the alias was read. The missing folder is passed over without an error.
  EXPECT_EQ(load(), "");
  EXPECT_EQ(strings_store().readable_to_archive.size(), 1u);
}

TEST_F(TranslationStrings, StartsAfresh) {
  write_file(first / "en.json", R"({"a": "A"})");
  load();
  fs::remove(first / "en.json");
  // The entry from the first load must not survive once its file is gone.
  EXPECT_EQ(load(), "");
  EXPECT_TRUE(strings_store().entries.empty());
}

TEST_F(TranslationStrings, LanguageCodesNeverReachOutsideTheFolders) {
  fs::create_directories(first / "sub");
  write_file(first / "sub" / "en.json", R"({"a": "A"})");
  ::setenv("FARROW_LANG", "sub/en", 1);
  // The file first/sub/en.json does exist, so simply joining folder and code would find it; the
  // empty output shows the code was not used as a path.
  EXPECT_EQ(load(), "");
}

TEST_F(TranslationStrings, MalformedFileStopsWithTheReaderMessage) {
  write_file(first / "en.json", "\xEF\xBB\xBF{}");
  try {
    // Unlike a missing file, a malformed one ends the load with an exception, which the fixture's
    // load() passes on.
    load();
    FAIL() << "no failure";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "Strings file " + (first / "en.json").string() + ", line 1: Expected '{' in JSON");
  }
}

}  // namespace
}  // namespace velmora
