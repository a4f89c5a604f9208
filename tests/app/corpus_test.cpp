/*
 * Checks how recompiled guest code is loaded from shared libraries, and how units that no longer
 * match the guest's code are taken out of use. The loader tests open small libraries from the
 * build folder and compare the reason given for each refusal. The code check tests fill a runtime
 * with known pages, give the profile a fingerprint table, then change the memory or the table. The
 * outcome is read from the captured output and from the units left in the runtime. Environment
 * variables, the current profile and the current edition are shared by the whole process, so a
 * test that sets one has to put it back.
 */
#include "app/corpus.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "app/builtin_profile.h"
#include "app/folders.h"
#include "core/game_profile.h"
#include "core/interpreter_options.h"
#include "core/runtime.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using tandril::AllegrexContext;
using tandril::Runtime;

// Has the length of a SHA-256 digest in hex. Tests pass it both through CORPUS_TEST_EXECUTABLE and
// as the expected digest, so that the two agree.
const std::string kDigest(64, 'e');

fs::path test_corpus(const std::string& name) {
  return fs::path(FARROW_TEST_BINARY_DIR) / "corpus-test" / "corpora" / ("farrow-test-" + name + ".so");
}

// Sets or removes one environment variable for the length of a test.
struct ScopedEnv {
  // A null value removes the variable, while "" sets it to an empty text. The difference matters,
  // since some switches below count as on when they are merely present.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied at once, because the pointer from getenv may no longer be valid after setenv or
    // unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // The optional tells a variable that was unset from one that was empty, so each goes back to
    // its own former state.
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// ---- Corpus libraries ----

TEST(CorpusLibrary, PathIsTheEditionKeyInTheProgramsCorporaFolder) {
  Edition edition{};
  edition.key = "en-test";
  EXPECT_EQ(corpus_library_path(edition), program_directory() / "corpora" / "en-test.so");
  EXPECT_TRUE(corpus_library_path(edition).is_absolute());
}

TEST(CorpusLibrary, GoodLibraryRegistersItsFunctions) {
  ScopedEnv executable("CORPUS_TEST_EXECUTABLE", kDigest.c_str());
  std::string error;
  const CorpusLibrary library = load_corpus_library(test_corpus("good"), kDigest, error);
  // Stops here on failure, since the steps below call through the library's function pointer.
  ASSERT_TRUE(library.ok) << error;
  EXPECT_EQ(library.path, test_corpus("good"));
  EXPECT_NE(library.handle, nullptr);
  ASSERT_NE(library.register_function, nullptr);
  Runtime runtime(0x02000000);
  // Loading registers nothing in this runtime; the functions arrive with this call.
  library.register_function(&runtime);
  EXPECT_EQ(runtime.registered_function_count(), 2u);
  ASSERT_NE(runtime.find_registration(0x09F00000), nullptr);
  EXPECT_EQ(runtime.find_registration(0x09F00000)->name, "corpus_test_leaf_a");
}

TEST(CorpusLibrary, EmptyExpectedDigestSkipsTheExecutableCheck) {
  ScopedEnv executable("CORPUS_TEST_EXECUTABLE", nullptr);
  std::string error;
  EXPECT_TRUE(load_corpus_library(test_corpus("good"), "", error).ok) << error;
  // The refusal cases below reject this same library when a digest is expected, so its success
  // here comes from the empty one.
  EXPECT_TRUE(load_corpus_library(test_corpus("other"), "", error).ok) << error;
}

// The short name handed to test_corpus, and the exact reason expected from the loader.
struct RefusalCase {
  const char* library;
  const char* error;
};

// Named by the library, so the case names stay the same from build to build.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.library; }

class CorpusLibraryRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(CorpusLibraryRefusal, GivesItsReason) {
  ScopedEnv executable("CORPUS_TEST_EXECUTABLE", kDigest.c_str());
  std::string error;
  const CorpusLibrary library = load_corpus_library(test_corpus(GetParam().library), kDigest, error);
  EXPECT_FALSE(library.ok);
  // A refused library must not leave a function behind that a caller could still register from.
  EXPECT_EQ(library.register_function, nullptr);
  EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Libraries, CorpusLibraryRefusal,
                         ::testing::Values(RefusalCase{"abi2", "built for corpus ABI 2, this program speaks 1"},
                                           RefusalCase{
                                               "other",
                                               "generated from another executable "
                                               "(0000000000000000000000000000000000000000000000000000000000000001)"},
                                           RefusalCase{"noregister", "not a corpus library"}));

TEST(CorpusLibrary, MissingFileFailsToLoad) {
  std::string error;
  const CorpusLibrary library = load_corpus_library(test_corpus("absent"), kDigest, error);
  EXPECT_FALSE(library.ok);
  EXPECT_EQ(library.handle, nullptr);
  // Only the beginning is compared, as the text in the brackets depends on the system's loader.
  EXPECT_TRUE(error.starts_with("LoadLibrary failed (")) << error;
}

// A bare or relative name would be looked up on the library search path or
// in the working directory; only absolute paths are opened.
TEST(CorpusLibrary, RelativePathIsNeverOpened) {
  const fs::path previous = fs::current_path();
  // The library does exist in this folder, so both names would be found if they were tried. The
  // refusal is therefore about the form of the path.
  fs::current_path(test_corpus("good").parent_path());
  std::string error;
  const CorpusLibrary bare = load_corpus_library("farrow-test-good.so", "", error);
  EXPECT_FALSE(bare.ok);
  EXPECT_EQ(error, "LoadLibrary failed (the path is not absolute)");
  const CorpusLibrary relative = load_corpus_library("./farrow-test-good.so", "", error);
  EXPECT_FALSE(relative.ok);
  // The working directory belongs to the whole process. The checks above are EXPECT, so a failure
  // does not skip this line.
  fs::current_path(previous);
}

// ---- Code check ----

void page_unit(Runtime*, AllegrexContext*) {}
// The bodies are empty because the tests look at which units stay registered and do not run them.
void page_alternate(Runtime*, AllegrexContext*, tandril::u32, void*) {}
void unit_entry(Runtime*, AllegrexContext*) {}

// Page n starts at kPageBase + n * kPageSize, so page 1 is at 0x08808000 and page 3 at 0x08810000.
constexpr tandril::u32 kPageBase = 0x08804000;
constexpr tandril::u32 kPageSize = 0x4000;

// A runtime with three occupied code pages (0, 1 and 3) of distinct bytes, a
// unit entry in each, and a test profile whose fingerprint table is set per
// test.
class CodeCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // Multiplying by an odd number modulo 2^32 maps different offsets to different words, so no
    // two pages have the same content. Page 2 is filled as well but gets no unit.
    for (tandril::u32 i = 0; i < 4 * kPageSize; i += 4) runtime_.memory().store32(kPageBase + i, i * 2654435761u);
    for (tandril::u32 page : {0u, 1u, 3u}) {
      tandril::host_register_page_unit(&runtime_, page, kPageBase + page * kPageSize, kPageSize, page_unit,
                                       page_alternate);
      const tandril::u32 entry = kPageBase + page * kPageSize + 0x10;
      runtime_.register_function(entry, unit_entry, "recomp_unit_" + std::to_string(page));
    }
    // Lies in page 1 without being a unit entry, so it has to survive when that page's unit is
    // dropped. It brings the registered functions to four.
    runtime_.register_function(kPageBase + kPageSize + 0x20, unit_entry, "replacement");
    // A copy, so that a test can change the table without touching the built-in profile.
    profile_ = builtin_game_profile();
    set_game_profile_for_testing(&profile_);
    set_current_edition(nullptr);
  }
  // The pointer refers to a member of this fixture and would dangle after the test.
  void TearDown() override { set_game_profile_for_testing(nullptr); }

  void use_table(const std::vector<std::uint64_t>& table) {
    // Kept in the fixture because callers pass temporaries that end with the call.
    table_ = table;
    profile_.code_hashes = table_;
  }

  // Returns all that the check printed to standard output, so an empty result means that it said
  // nothing.
  std::string check(std::span<const PatchCorpus> patches = {}) {
    ::testing::internal::CaptureStdout();
    check_recompiled_code(runtime_, kDigest, patches);
    return ::testing::internal::GetCapturedStdout();
  }

  Runtime runtime_{0x02000000};
  GameProfile profile_{};
  std::vector<std::uint64_t> table_;
};

TEST_F(CodeCheck, IdenticalCodeKeepsEveryUnit) {
  use_table(runtime_.code_page_fingerprints());
  EXPECT_EQ(check(), "Code check: 0 recompiled unit(s) differ from the executable they were generated from\n");
  EXPECT_EQ(runtime_.unit_page_count(), 3u);
  EXPECT_EQ(runtime_.registered_function_count(), 4u);
}

TEST_F(CodeCheck, ChangedPageIsDroppedToTheInterpreter) {
  use_table(runtime_.code_page_fingerprints());
  // XOR with a value other than zero changes the byte whatever it held before.
  runtime_.memory().store8(kPageBase + kPageSize + 0x100,
                           0x5A ^ runtime_.memory().read8(kPageBase + kPageSize + 0x100));
  EXPECT_EQ(check(),
            "Code check: 1 recompiled unit(s) differ from the executable they were generated from; 1 run under the "
            "interpreter\n");
  EXPECT_EQ(runtime_.unit_page_count(), 2u);
  EXPECT_EQ(runtime_.lookup_page_unit(kPageBase + kPageSize), nullptr);
  EXPECT_EQ(runtime_.find_registration(kPageBase + kPageSize + 0x10), nullptr);
  EXPECT_NE(runtime_.find_registration(kPageBase + kPageSize + 0x20), nullptr);  // not a unit entry
  EXPECT_NE(runtime_.find_registration(kPageBase + 0x10), nullptr);
}

TEST_F(CodeCheck, CodeBeyondTheTableCountsAsChanged) {
  std::vector<std::uint64_t> table = runtime_.code_page_fingerprints();
  // Leaves entries for pages 0 and 1 only. Pages 2 and 3 are beyond the end, but page 2 has no
  // unit, so the count is 1.
  table.resize(2);
  use_table(table);
  EXPECT_EQ(check(),
            "Code check: 1 recompiled unit(s) differ from the executable they were generated from; 1 run under the "
            "interpreter\n");
  EXPECT_EQ(runtime_.lookup_page_unit(kPageBase + 3 * kPageSize), nullptr);
}

TEST_F(CodeCheck, EmptySwitchValueTurnsTheCheckOff) {
  // Made-up fingerprints: with the check on, units would be dropped, so three remaining pages show
  // that it did not run.
  use_table({1, 2, 3, 4});
  ScopedEnv off("FARROW_NO_CODE_CHECK", "");
  EXPECT_EQ(check(), "Code check off (FARROW_NO_CODE_CHECK)\n");
  EXPECT_EQ(runtime_.unit_page_count(), 3u);
}

TEST_F(CodeCheck, NoTableAndNoLinkedEditionDoesNothing) {
  use_table({});
  EXPECT_EQ(check(), "");
  EXPECT_EQ(runtime_.unit_page_count(), 3u);
}

TEST_F(CodeCheck, LinkedEditionWithoutTableDropsEveryPage) {
  use_table({});
  Edition edition{};
  edition.key = "linked";
  edition.label = "Linked";
  edition.linked = 1;
  // With an edition marked as linked, a missing table means that no unit can be confirmed, so all
  // three go. Without an edition, as in the test before, the same empty table leaves them alone.
  set_current_edition(&edition);
  EXPECT_EQ(check(),
            "Code check: 3 recompiled unit(s) differ from the executable they were generated from; 3 run under the "
            "interpreter\n");
  // The edition is a local variable, so the pointer must be cleared before the test returns.
  set_current_edition(nullptr);
}

TEST_F(CodeCheck, DumpWritesTheFingerprintsInsteadOfChecking) {
  // This table does not fit the pages, so the three units left at the end show that the dump takes
  // the place of the check.
  use_table({1});
  testing_support::TempDir dir;
  const fs::path file = dir.path / "hashes.txt";
  testing_support::write_file(file, "old content that is much longer than nothing\n");
  // A link planted at the temporary name is replaced, not written through.
  testing_support::write_file(dir.path / "precious.txt", "precious");
  fs::create_symlink(dir.path / "precious.txt", file.string() + ".part");
  ScopedEnv dump("FARROW_WRITE_CODE_HASHES", file.c_str());
  EXPECT_EQ(check(), "Code hashes written to " + file.string() + "\n");
  EXPECT_EQ(testing_support::read_file(file), code_hash_dump(kPageSize, runtime_.code_page_fingerprints()));
  // symlink_status looks at the name itself, so a link left behind would be found even if its
  // target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(file.string() + ".part")));
  EXPECT_EQ(testing_support::read_file(dir.path / "precious.txt"), "precious");
  EXPECT_EQ(runtime_.unit_page_count(), 3u);
}

TEST_F(CodeCheck, DumpThatCannotBeWrittenIsNotAnnouncedAsWritten) {
  testing_support::TempDir dir;
  const fs::path file = dir.path / "no-such-folder" / "hashes.txt";
  ScopedEnv dump("FARROW_WRITE_CODE_HASHES", file.c_str());
  ::testing::internal::CaptureStderr();
  // The missing folder is not created, and the failure goes to standard error, so standard output
  // stays empty.
  EXPECT_EQ(check(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: cannot write the code hashes to " + file.string() + "\n");
}

TEST(CodeHashDump, SpanLineThenOneLowerCaseLinePerPage) {
  // The numbers are not padded: 0 becomes 0x0ull, and each line ends with a comma, so the lines
  // can stand in a C++ table.
  EXPECT_EQ(code_hash_dump(16384, {0, 0x1234ABCDull, 0xFFFFFFFFFFFFFFFFull}),
            "// unit span 16384\n0x0ull,\n0x1234abcdull,\n0xffffffffffffffffull,\n");
  EXPECT_EQ(code_hash_dump(0, {}), "// unit span 0\n");
}

// A patch corpus that supplies a new unit for page 1 only.
const char* patch_digest() { return kDigest.c_str(); }
// Differs from kDigest, so the corpus that returns it must be passed over; its register function
// fails the test if it is called.
const char* other_digest() { return "0123"; }
void patch_register(Runtime* runtime) {
  tandril::host_register_page_unit(runtime, 1, kPageBase + kPageSize, kPageSize, page_unit, page_alternate);
}
void other_register(Runtime*) { ADD_FAILURE() << "the corpus of another executable was used"; }
// The first two corpora both match kDigest, and the expected text names "chosen", so the later
// match wins.
const PatchCorpus kPatches[] = {
    {"first", patch_digest, patch_register},
    {"chosen", patch_digest, patch_register},
    {"elsewhere", other_digest, other_register},
};

TEST_F(CodeCheck, PatchCorpusSuppliesChangedPages) {
  std::vector<std::uint64_t> table = runtime_.code_page_fingerprints();
  // Flipping one bit in the table has the same effect as changed code in memory.
  table[1] ^= 1;
  table[3] ^= 1;
  use_table(table);
  EXPECT_EQ(check(kPatches),
            "Code check: 2 recompiled unit(s) differ from the executable they were generated from; patch corpus "
            "chosen supplies 1 of them; 1 run under the interpreter\n");
  // Page 0 is unchanged and page 1 comes from the patch corpus, while page 3 has lost its unit.
  EXPECT_EQ(runtime_.unit_page_count(), 2u);
}

TEST_F(CodeCheck, PatchCorpusSwitchedOff) {
  std::vector<std::uint64_t> table = runtime_.code_page_fingerprints();
  table[1] ^= 1;
  use_table(table);
  // The variable only has to exist. Page 1, which the corpus could supply, then goes to the
  // interpreter.
  ScopedEnv off("FARROW_NO_PATCH_CORPUS", "");
  EXPECT_EQ(check(kPatches),
            "Code check: 1 recompiled unit(s) differ from the executable they were generated from; 1 run under the "
            "interpreter\n");
}

TEST_F(CodeCheck, InterpreterOff) {
  ScopedEnv no_interpreter("TANDRIL_NO_INTERPRETER", "1");
  // Makes the interpreter setting follow the variable that was just set.
  tandril::reset_interpreter_state();
  std::vector<std::uint64_t> table = runtime_.code_page_fingerprints();
  table[1] ^= 1;
  table[3] ^= 1;
  use_table(table);
  EXPECT_EQ(check(), "Code check skipped: the interpreter is off, so changed code has nowhere to run.\n");
  // Without a corpus the check is skipped as a whole and both changed units stay. With one, the
  // call below goes ahead and warns about page 3, which nothing can run.
  EXPECT_EQ(runtime_.unit_page_count(), 3u);
  EXPECT_EQ(check(kPatches),
            "Code check: 2 recompiled unit(s) differ from the executable they were generated from; patch corpus "
            "chosen supplies 1 of them; 1 run under the interpreter (TANDRIL_NO_INTERPRETER is set, so that code "
            "cannot run)\n");
  ::unsetenv("TANDRIL_NO_INTERPRETER");
  // The variable is removed by hand first, because ScopedEnv acts only at the end of the test,
  // after this reset.
  tandril::reset_interpreter_state();
}

}  // namespace
}  // namespace velmora
