/*
 * GoogleTest cases that pin down how the save store writes, reads, replaces and deletes a save on
 * a memory stick, using real files in a scratch folder. The usual path is to build a SaveContent
 * with content_of, write it through the fixture's save, then compare the raw bytes on disk with
 * what the load calls answer. Saving over a readable save moves the older state into a copy under
 * .previous, which the fallback cases then rely on. The later cases put links, odd names and game
 * files that look like temporaries in the way, and check that neighbouring files survive. Steps
 * inside a test build on the state left by the steps before them, so their order matters.
 */
#include "system/save_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "save_test_support.h"
#include "system/param_sfo.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing_support::read_bytes;
using testing_support::write_bytes;

// Game name and save name are joined without a separator, so this request lands in the folder
// TQWZ73461INS, with F as the data file inside it. The fixture's folder and previous paths are
// spelled out for this request.
const SaveRequest kIns{"TQWZ73461", "INS", "F"};

// Leaves the picture, animation and sound members empty, which the store takes as "nothing new to
// write". A test that wants one of those files sets the member itself afterwards.
SaveContent content_of(const std::string& data, const std::string& title = "Farrow") {
  SaveContent content;
  content.data.assign(data.begin(), data.end());
  content.title = title;
  content.savedata_title = "Moskel World";
  content.detail = "Chapter 2";
  content.parental_level = 3;
  return content;
}

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Every file and folder under folder, with the size and a hash of each file
// (links shown as their targets, never followed).
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  // A missing folder gives an empty map here, where the directory iterator below would throw.
  if (!fs::exists(fs::symlink_status(folder))) return entries;
  // By default this iterator does not descend into linked folders. That matters for the test that
  // links UP to the scratch folder itself: following it would walk in a circle.
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().lexically_relative(folder).string();
    // The link test has to come first, because is_regular_file looks at the target of a link and
    // would hash a file that may lie outside the folder.
    if (it->is_symlink()) {
      entries[name] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      const Bytes bytes = read_bytes(it->path());
      std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
      // The product wraps modulo 2^64, as unsigned arithmetic does. With the hash beside the size,
      // a file overwritten by other content of the same length still shows up as a difference.
      for (std::uint8_t b : bytes) hash = (hash ^ b) * 1099511628211ull;
      entries[name] = std::to_string(bytes.size()) + " bytes, hash " + std::to_string(hash);
    } else {
      entries[name] = "<dir>";
    }
  }
  return entries;
}

// Looks through subfolders too, so a leftover inside .previous counts. The extension is what
// follows the last dot, so a name such as DATA.old.tmp matches as well. The folder must exist, or
// the iterator throws.
bool any_tmp_file(const fs::path& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().extension() == ".tmp") return true;
  }
  return false;
}

// GoogleTest builds a new fixture for each test, so no save carries over from one to the next. The
// paths are initialised in the order declared: scratch has to stay first, as root is derived from
// it and the other two from root. The ms0 folder itself is not created here; the first write has
// to make it. A request other than kIns needs its own path, since folder and previous do not
// follow it.
class SaveStoreTest : public ::testing::Test {
 protected:
  testing_support::ScratchDir scratch;
  fs::path root = scratch.path / "ms0";
  fs::path folder = root / "PSP" / "SAVEDATA" / "TQWZ73461INS";
  fs::path previous = root / "PSP" / "SAVEDATA" / ".previous" / "TQWZ73461INS";

  // A failed ASSERT_TRUE returns from this helper alone, so the calling test goes on and may
  // report further failures that come from the same cause.
  void save(const SaveContent& content, const SaveRequest& request = kIns) {
    std::string error;
    ASSERT_TRUE(write_save(root, request, content, error)) << error;
    EXPECT_TRUE(error.empty());
  }
};

// Compares computed paths; "R" need not exist for this. The last line covers an empty save name,
// where the folder is the game name by itself.
TEST_F(SaveStoreTest, PathsFollowTheMemoryStickLayout) {
  EXPECT_EQ(savedata_folder("R"), fs::path("R/PSP/SAVEDATA"));
  EXPECT_EQ(save_folder_path("R", kIns), fs::path("R/PSP/SAVEDATA/TQWZ73461INS"));
  EXPECT_EQ(previous_save_path("R", kIns), fs::path("R/PSP/SAVEDATA/.previous/TQWZ73461INS"));
  EXPECT_EQ(save_folder_path("R", SaveRequest{"TQWZ73461", "", "F"}), fs::path("R/PSP/SAVEDATA/TQWZ73461"));
}

TEST_F(SaveStoreTest, NameRuleAcceptsOnlyOnePlainElement) {
  struct Case {
    std::string name;
    bool folder;
    bool file;
  };
  // Names with a leading dot split the two rules: .previous is refused as a save folder, since the
  // store keeps its older copies under that name, but it is accepted as a data file inside a save
  // folder. The explicit length 3 in the last row keeps the NUL and the B; without it the string
  // would end after A and be a valid name.
  const Case cases[] = {
      {"TQWZ73461INS", true, true}, {"DATA.BIN", true, true},   {"a b~", true, true},
      {"", false, false},           {".", false, false},         {"..", false, false},
      {".previous", false, true},   {".backup", false, true},    {".import-1", false, true},
      {"a/b", false, false},        {"/etc", false, false},      {"a\\b", false, false},
      {"C:D", false, false},        {std::string("A\0B", 3), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_plain_save_folder_name(c.name), c.folder) << c.name;
    EXPECT_EQ(is_plain_save_file_name(c.name), c.file) << c.name;
  }
}

TEST_F(SaveStoreTest, WriteSaveMakesTheFilesAndExactlyTheEightKeys) {
  // A former PARAM.SFO with a short file list and a key that is not kept.
  ParamSfo former;
  // Forty bytes running from 0xA0 to 0xC7, so a shifted or reordered copy would not compare equal.
  Bytes list(40);
  for (std::size_t i = 0; i < list.size(); ++i) list[i] = static_cast<std::uint8_t>(0xA0 + i);
  former.set_binary("SAVEDATA_FILE_LIST", list, 3168);
  former.set_text("EXTRA", "dropped", 16);
  write_bytes(folder / "PARAM.SFO", former.serialize());

  // The title is 200 characters long and is expected back as 127 below: overlong text is cut and
  // the save still succeeds.
  SaveContent content = content_of("game bytes", std::string(200, 'T'));
  content.pic1 = {0x89, 'P', 'N', 'G'};
  save(content);

  EXPECT_EQ(text_of(read_bytes(folder / "F")), "game bytes");
  EXPECT_EQ(read_bytes(folder / "PIC1.PNG"), content.pic1);
  // The three members behind these names were left empty and no former files existed, so nothing
  // may appear for them.
  EXPECT_FALSE(fs::exists(folder / "ICON0.PNG"));
  EXPECT_FALSE(fs::exists(folder / "ICON1.PMF"));
  EXPECT_FALSE(fs::exists(folder / "SND0.AT3"));
  EXPECT_FALSE(any_tmp_file(root));

  const auto sfo = parse_param_sfo(read_bytes(folder / "PARAM.SFO"));
  ASSERT_TRUE(sfo);
  std::vector<std::string> keys;
  // Comparing the whole key list catches a surplus key as well as a lost one, such as EXTRA
  // carried over from the former PARAM.SFO.
  for (const auto& [key, entry] : sfo->entries) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"CATEGORY", "PARENTAL_LEVEL", "SAVEDATA_DETAIL", "SAVEDATA_DIRECTORY",
                                            "SAVEDATA_FILE_LIST", "SAVEDATA_PARAMS", "SAVEDATA_TITLE", "TITLE"}));
  EXPECT_EQ(sfo->text("CATEGORY"), "MS");
  EXPECT_EQ(sfo->entries.at("CATEGORY").max_length, 4u);
  EXPECT_EQ(sfo->integer("PARENTAL_LEVEL"), 3u);
  EXPECT_EQ(sfo->text("SAVEDATA_DETAIL"), "Chapter 2");
  EXPECT_EQ(sfo->entries.at("SAVEDATA_DETAIL").max_length, 1024u);
  EXPECT_EQ(sfo->text("SAVEDATA_DIRECTORY"), "TQWZ73461INS");
  EXPECT_EQ(sfo->entries.at("SAVEDATA_DIRECTORY").max_length, 64u);
  // The former list is kept and filled up with zeros: 40 old bytes and 3128 zeros make the 3168
  // expected.
  Bytes expected_list(3168, 0);
  std::copy(list.begin(), list.end(), expected_list.begin());
  // ASSERT instead of EXPECT, because the next line dereferences the pointer and would crash on
  // null.
  ASSERT_NE(sfo->find("SAVEDATA_FILE_LIST"), nullptr);
  EXPECT_EQ(*sfo->find("SAVEDATA_FILE_LIST"), expected_list);
  ASSERT_NE(sfo->find("SAVEDATA_PARAMS"), nullptr);
  EXPECT_EQ(*sfo->find("SAVEDATA_PARAMS"), Bytes(128, 0));
  EXPECT_EQ(sfo->text("SAVEDATA_TITLE"), "Moskel World");
  EXPECT_EQ(sfo->text("TITLE"), std::string(127, 'T'));

  // The former folder held no readable save, so no previous copy.
  EXPECT_FALSE(fs::exists(previous));

  // An empty save name gives the folder named by the game name alone, with
  // an all-zero file list.
  save(content_of("other"), SaveRequest{"TQWZ73461", "", "DATA"});
  const auto plain = parse_param_sfo(read_bytes(root / "PSP" / "SAVEDATA" / "TQWZ73461" / "PARAM.SFO"));
  ASSERT_TRUE(plain);
  // This folder had no former PARAM.SFO, so there is no list to carry over, and the one in
  // TQWZ73461INS must not leak into it.
  EXPECT_EQ(*plain->find("SAVEDATA_FILE_LIST"), Bytes(3168, 0));
  EXPECT_EQ(plain->text("SAVEDATA_DIRECTORY"), "TQWZ73461");
}

// An empty member means "leave the file as it is", not "delete it". After both saves the folder
// holds icon0 and snd0 from the first, icon1 from the second, and no PIC1.PNG, as neither save
// supplied one.
TEST_F(SaveStoreTest, EmptyPictureMembersKeepTheFormerFiles) {
  SaveContent first = content_of("one");
  first.icon0 = {1, 1, 1};
  first.snd0 = {2, 2};
  save(first);
  SaveContent second = content_of("two");
  second.icon1 = {3};
  save(second);
  EXPECT_EQ(read_bytes(folder / "ICON0.PNG"), first.icon0);
  EXPECT_EQ(read_bytes(folder / "SND0.AT3"), first.snd0);
  EXPECT_EQ(read_bytes(folder / "ICON1.PMF"), second.icon1);
  EXPECT_FALSE(fs::exists(folder / "PIC1.PNG"));
}

// One long sequence on a single save: missing, first save, second save, then one kind of damage
// after another. The copy under .previous stays at "first" from the second save until it is
// spoiled near the end, which is why the fallbacks keep answering "first".
TEST_F(SaveStoreTest, ReadsAndFallsBackToThePreviousCopy) {
  EXPECT_EQ(load_save_with_fallback(root, kIns).status, kSaveMissing);

  save(content_of("first", "One"));
  EXPECT_FALSE(fs::exists(previous));
  const SaveResult first = load_save_with_fallback(root, kIns);
  EXPECT_EQ(first.status, kSaveOk);
  EXPECT_EQ(text_of(first.content.data), "first");
  EXPECT_EQ(first.content.title, "One");
  EXPECT_EQ(first.content.savedata_title, "Moskel World");
  EXPECT_EQ(first.content.detail, "Chapter 2");
  EXPECT_EQ(first.content.parental_level, 3);
  EXPECT_TRUE(first.message.empty());
  // Kept as raw bytes so the copy can be compared exactly, not merely by its parsed fields.
  const Bytes first_sfo = read_bytes(folder / "PARAM.SFO");

  // The second save keeps the first one's PARAM.SFO and data file.
  save(content_of("second", "Two"));
  EXPECT_EQ(read_bytes(previous / "PARAM.SFO"), first_sfo);
  EXPECT_EQ(text_of(read_bytes(previous / "F")), "first");
  // Two entries, PARAM.SFO and F, so no temporary file or folder stays behind in the copy.
  EXPECT_EQ(tree(previous).size(), 2u);

  // A broken PARAM.SFO loads the copy before it.
  testing_support::write_text(folder / "PARAM.SFO", "not a PARAM.SFO");
  const SaveResult fallback = load_save_with_fallback(root, kIns);
  EXPECT_EQ(fallback.status, kSaveOk);
  EXPECT_EQ(text_of(fallback.content.data), "first");
  EXPECT_EQ(fallback.content.title, "One");
  EXPECT_EQ(fallback.message, "PARAM.SFO is unreadable; loaded the save before it instead");
  // read_save looks at the one folder it is given, so it reports the damage that
  // load_save_with_fallback has just covered with the older copy.
  const SaveResult broken = read_save(folder, kIns);
  EXPECT_EQ(broken.status, kSaveBroken);
  EXPECT_EQ(broken.message, "PARAM.SFO is unreadable");

  // Overwriting the broken save keeps the older good copy.
  save(content_of("third", "Three"));
  // Were the broken PARAM.SFO copied here, the last good state would be lost at the very moment it
  // is needed.
  EXPECT_EQ(read_bytes(previous / "PARAM.SFO"), first_sfo);
  EXPECT_EQ(text_of(read_bytes(previous / "F")), "first");
  EXPECT_EQ(text_of(load_save_with_fallback(root, kIns).content.data), "third");

  // A data file that cannot be read falls back too.
  fs::remove(folder / "F");
  // A folder in place of F exists but cannot be read as a file, whatever rights the test runs
  // with; taking away read permission would not stop root. The message therefore differs from the
  // one for a missing file further down.
  fs::create_directory(folder / "F");
  EXPECT_EQ(read_save(folder, kIns).message, "F cannot be read");
  const SaveResult unreadable = load_save_with_fallback(root, kIns);
  EXPECT_EQ(unreadable.status, kSaveOk);
  EXPECT_EQ(unreadable.message, "F cannot be read; loaded the save before it instead");

  // PARAM.SFO without a data file has lost it: the copy before it loads.
  fs::remove(folder / "F");
  const SaveResult lost = load_save_with_fallback(root, kIns);
  EXPECT_EQ(lost.status, kSaveOk);
  EXPECT_EQ(text_of(lost.content.data), "first");
  EXPECT_EQ(lost.message, "F is missing; loaded the save before it instead");
  // A missing data file counts as no save, while an unreadable PARAM.SFO counts as a broken one.
  // The difference decides what is answered when the older copy cannot help.
  EXPECT_EQ(read_save(folder, kIns).status, kSaveMissing);

  // So does a save folder gone as a whole.
  const fs::path away = scratch.path / "away";
  // Moved aside and not deleted, because the steps after this need the folder back in the state it
  // had: a good PARAM.SFO and no F.
  fs::rename(folder, away);
  const SaveResult gone = load_save_with_fallback(root, kIns);
  EXPECT_EQ(gone.status, kSaveOk);
  EXPECT_EQ(text_of(gone.content.data), "first");
  EXPECT_EQ(gone.message, "TQWZ73461INS is missing; loaded the save before it instead");
  fs::rename(away, folder);

  // Without a copy that reads, it is no save.
  testing_support::write_text(previous / "PARAM.SFO", "junk");
  // The folder still lacks F and now the copy is junk too, so the answer is the folder's own:
  // missing, with no message and no data.
  const SaveResult missing = load_save_with_fallback(root, kIns);
  EXPECT_EQ(missing.status, kSaveMissing);
  EXPECT_TRUE(missing.message.empty());
  EXPECT_TRUE(missing.content.data.empty());

  // A save folder without PARAM.SFO is no save either.
  write_bytes(folder / "F", {1});
  fs::remove(folder / "PARAM.SFO");
  EXPECT_EQ(load_save_with_fallback(root, kIns).status, kSaveMissing);
  EXPECT_FALSE(param_sfo_of(root, kIns));
}

// The counterpart to the fallback test: when both PARAM.SFO files are junk, the status stays
// broken and the message lacks the "loaded the save before it" part. Two saves are needed, since
// the first one makes no previous copy.
TEST_F(SaveStoreTest, BrokenPreviousCopyLeavesTheBrokenAnswer) {
  save(content_of("first"));
  save(content_of("second"));
  testing_support::write_text(previous / "PARAM.SFO", "junk");
  testing_support::write_text(folder / "PARAM.SFO", "junk");
  const SaveResult result = load_save_with_fallback(root, kIns);
  EXPECT_EQ(result.status, kSaveBroken);
  EXPECT_EQ(result.message, "PARAM.SFO is unreadable");
}

TEST_F(SaveStoreTest, ProtectedSaveIsNotReadAsPlain) {
  save(content_of("plain"));
  // Starts from the PARAM.SFO the store has just written, so the SAVEDATA_PARAMS bytes are the one
  // thing changed and must be what causes the refusal.
  ParamSfo sfo = *parse_param_sfo(read_bytes(folder / "PARAM.SFO"));
  Bytes params(128, 0);
  // Plain saves carry 128 zero bytes here. With the first byte set, the read must fail without
  // handing out the content of F, even though that file is intact.
  params[0] = 1;
  sfo.set_binary("SAVEDATA_PARAMS", params, 128);
  write_bytes(folder / "PARAM.SFO", sfo.serialize());
  const SaveResult result = read_save(folder, kIns);
  EXPECT_EQ(result.status, kSaveBroken);
  EXPECT_TRUE(result.content.data.empty());
}

TEST_F(SaveStoreTest, WriteFileAtomicReplacesWholeFiles) {
  const fs::path target = scratch.path / "file.bin";
  // The old content is longer than the new (100 bytes against 3), so writing over it in place
  // without truncating would leave a tail.
  write_bytes(target, Bytes(100, 7));
  ASSERT_TRUE(write_file_atomic(target, Bytes{1, 2, 3}));
  EXPECT_EQ(read_bytes(target), (Bytes{1, 2, 3}));
  ASSERT_TRUE(write_file_atomic(target, Bytes{}));
  EXPECT_TRUE(read_bytes(target).empty());
  EXPECT_FALSE(fs::exists(scratch.path / "file.bin.tmp"));

  // No folder to write in.
  EXPECT_FALSE(write_file_atomic(scratch.path / "missing" / "file.bin", Bytes{1}));

  // A link at the temporary name is not written through: it is replaced by
  // the temporary file itself.
  const fs::path victim = scratch.path / "victim";
  testing_support::write_text(victim, "keep");
  // The temporary name is the target's full name with .tmp added, so this link sits exactly where
  // the next write puts its temporary file.
  fs::create_symlink(victim, scratch.path / "file.bin.tmp");
  EXPECT_TRUE(write_file_atomic(target, Bytes{9}));
  EXPECT_EQ(text_of(read_bytes(victim)), "keep");
  EXPECT_EQ(read_bytes(target), Bytes{9});
  // symlink_status looks at the name itself. A plain exists would follow a leftover link and
  // report on its target instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratch.path / "file.bin.tmp")));
}

TEST_F(SaveStoreTest, WriteFileAtomicGivesUpAfterTenRenames) {
  // A folder that is not empty cannot be replaced by a file.
  const fs::path target = scratch.path / "target";
  // write_text creates the parent folder, which is how target becomes a folder with something in
  // it.
  testing_support::write_text(target / "inside", "kept");
  // The pauses between attempts are counted, not timed.
  static std::vector<std::chrono::milliseconds> pauses;
  // The vector is static, so it outlives the test body and would still hold old entries if the
  // test ran again in the same process. Being static also lets the lambda below use it without a
  // capture.
  pauses.clear();
  set_rename_pause([](std::chrono::milliseconds span) { pauses.push_back(span); });
  const bool written = write_file_atomic(target, Bytes{1, 2, 3});
  // Taken out before the first expectation, so the recording hook does not stay in place for later
  // tests.
  set_rename_pause(nullptr);
  EXPECT_FALSE(written);
  // Compares count and length together: ten entries of 50 ms, which would add up to half a second
  // if really waited for.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(10, std::chrono::milliseconds(50)))
      << "ten attempts, 50 ms apart";
  // Giving up must also clear away the temporary file, or it would stay beside the target.
  EXPECT_FALSE(fs::exists(scratch.path / "target.tmp"));
  EXPECT_EQ(text_of(read_bytes(target / "inside")), "kept");
}

TEST_F(SaveStoreTest, FolderQueriesAndDelete) {
  EXPECT_FALSE(param_sfo_of(root, kIns));
  // A folder that does not exist counts as 0 bytes and is not an error.
  EXPECT_EQ(save_folder_bytes(root, kIns), 0u);
  EXPECT_FALSE(delete_save(root, kIns));

  save(content_of("12345"));
  save(content_of("123"));  // makes a previous copy
  EXPECT_TRUE(param_sfo_of(root, kIns));
  testing_support::write_text(folder / "sub" / "deep.bin", "not counted");
  const std::uint64_t sfo_size = fs::file_size(folder / "PARAM.SFO");
  // The 3 is the length of "123". The five bytes of the older "12345" lie under .previous and do
  // not count, nor does the file in the subfolder.
  EXPECT_EQ(save_folder_bytes(root, kIns), sfo_size + 3);

  // Only a previous copy: it goes, and the answer is false.
  fs::remove_all(folder);
  EXPECT_TRUE(fs::exists(previous));
  // The answer tells whether the save folder itself was there, not whether something was removed.
  EXPECT_FALSE(delete_save(root, kIns));
  EXPECT_FALSE(fs::exists(previous));

  save(content_of("again"));
  save(content_of("again 2"));
  EXPECT_TRUE(delete_save(root, kIns));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(previous));
  // Deleting takes this save's own copy and leaves the shared .previous folder, which may hold
  // copies of other saves.
  EXPECT_TRUE(fs::exists(root / "PSP" / "SAVEDATA" / ".previous"));
}

TEST_F(SaveStoreTest, UnsafeRequestsTouchNothingOutsideTheSaveFolder) {
  // Beside the memory stick: a folder that looks like a save, and a save
  // folder whose name is a link to it.
  const fs::path outside = scratch.path / "outside";
  // Gives a store that followed the link something to find, so a wrong load, count or delete would
  // become visible.
  write_bytes(outside / "PARAM.SFO", ParamSfo{}.serialize());
  testing_support::write_text(outside / "F", "outside data");
  save(content_of("good"), SaveRequest{"TQWZ73461", "", "F"});
  save(content_of("good 2"), SaveRequest{"TQWZ73461", "", "F"});  // .previous/TQWZ73461 exists
  fs::create_directory_symlink(outside, root / "PSP" / "SAVEDATA" / "LINKED");
  fs::create_directory_symlink(scratch.path, root / "PSP" / "SAVEDATA" / "UP");

  struct Case {
    const char* what;
    fs::path root;
    SaveRequest request;
    bool bad_folder;  // else only the file name is bad, and the folder calls may work
  };
  // An absolute file name inside the scratch folder stands for "/etc/hosts".
  const std::string absolute = (outside / "F").string();
  // The rows with a bad file name use the real folder TQWZ73461, so the refusal has to come from
  // the file name alone. In the NUL row, 12 counts the nine characters of the game name, the NUL
  // and "/x"; without it the string would end at the NUL and name a valid folder.
  const Case cases[] = {
      {"game ..", root, {"..", "", "F"}, true},
      {"save ../x", root, {"TQWZ73461", "../x", "F"}, true},
      {"absolute file", root, {"TQWZ73461", "", absolute}, false},
      {"file a/b", root, {"TQWZ73461", "", "a/b"}, false},
      {"file ..", root, {"TQWZ73461", "", ".."}, false},
      {"game .previous", root, {".previous", "", "F"}, true},
      {"both names empty", root, {"", "", "F"}, true},
      {"backslash", root, {"TQWZ73461", "\\..", "F"}, true},
      {"colon", root, {"C:", "", "F"}, true},
      {"NUL in the name", root, {std::string("TQWZ73461\0/x", 12), "", "F"}, true},
      {"linked save folder", root, {"LINKED", "", "F"}, true},
      {"folder linked upwards", root, {"UP", "", "F"}, true},
      {"empty root", fs::path(), {"TQWZ73461", "", "F"}, true},
  };
  // Taken after the set-up and compared again after each case. Links are listed by target, so a
  // link replaced by a real folder would show too.
  const auto before = tree(scratch.path);
  // With an empty root, a relative path would start at PSP in the working directory, which the
  // scratch tree does not cover. One may already be there, so the test compares before and after.
  const bool cwd_had_psp = fs::exists("PSP");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_FALSE(write_save(c.root, c.request, content_of("evil"), error));
    EXPECT_FALSE(error.empty());
    const SaveResult loaded = load_save_with_fallback(c.root, c.request);
    // A refused name is answered as missing, the same as a save that was never made.
    EXPECT_EQ(loaded.status, kSaveMissing);
    EXPECT_TRUE(loaded.content.data.empty());
    if (c.bad_folder) {
      EXPECT_FALSE(param_sfo_of(c.root, c.request));
      EXPECT_EQ(save_folder_bytes(c.root, c.request), 0u);
      EXPECT_FALSE(delete_save(c.root, c.request));
    }
    EXPECT_EQ(tree(scratch.path), before);
  }
  EXPECT_EQ(fs::exists("PSP"), cwd_had_psp);

  // The errors say what was refused.
  std::string error;
  // The same string is passed to all four calls. The exact comparisons show that a new error
  // replaces the former one and is not appended to it.
  write_save(root, SaveRequest{"TQWZ73461", "", "a/b"}, content_of("x"), error);
  EXPECT_EQ(error, "\"a/b\" is not a plain save file name");
  write_save(root, SaveRequest{"..", "", "F"}, content_of("x"), error);
  EXPECT_EQ(error, "\"..\" is not a plain save folder name");
  write_save(fs::path(), kIns, content_of("x"), error);
  EXPECT_EQ(error, "no memory-stick folder is set");
  write_save(root, SaveRequest{"LINKED", "", "F"}, content_of("x"), error);
  // Matches just a part, as the rest of this message is not fixed by the test.
  EXPECT_NE(error.find(" leads outside "), std::string::npos) << error;
}

TEST_F(SaveStoreTest, LinkedFilesAreNotReadAndAreReplacedNotWrittenThrough) {
  const fs::path outside = scratch.path / "outside";
  testing_support::write_text(outside / "F", "outside data");
  save(content_of("mine"));
  fs::remove(folder / "F");
  // The save was complete until F became a link, and a single save has no previous copy, so the
  // load has nothing to fall back on and must answer missing.
  fs::create_symlink(outside / "F", folder / "F");

  const SaveResult loaded = load_save_with_fallback(root, kIns);
  EXPECT_EQ(loaded.status, kSaveMissing);
  EXPECT_TRUE(loaded.content.data.empty());

  save(content_of("new"));
  // The link itself is replaced by a regular file; the file it pointed to keeps its content, as
  // the last line checks.
  EXPECT_FALSE(fs::is_symlink(folder / "F"));
  EXPECT_EQ(text_of(read_bytes(folder / "F")), "new");
  EXPECT_EQ(text_of(read_bytes(outside / "F")), "outside data");
}

TEST_F(SaveStoreTest, PreviousFolderLinkedOutsideIsLeftAlone) {
  const fs::path outside = scratch.path / "outside";
  // The outside folder holds the very name the copy would get, so following the .previous link
  // would overwrite F on the second save or remove it on delete.
  testing_support::write_text(outside / "TQWZ73461INS" / "F", "outside data");
  fs::create_directories(root / "PSP" / "SAVEDATA");
  fs::create_directory_symlink(outside, root / "PSP" / "SAVEDATA" / ".previous");
  save(content_of("one"));
  save(content_of("two"));  // cannot keep a copy, but saves
  EXPECT_EQ(text_of(read_bytes(folder / "F")), "two");
  EXPECT_TRUE(delete_save(root, kIns));
  EXPECT_EQ(text_of(read_bytes(outside / "TQWZ73461INS" / "F")), "outside data");
}


// The game names its files as it likes: a data file whose name ends in
// ".tmp" (or ".old.tmp") is the game's, not a leftover of a stopped save.
// A load or a save removes only the temporary names of the files it writes,
// never a file of the game, nor another file of the same folder.
TEST_F(SaveStoreTest, AGameFileNamedLikeATemporaryIsNeverTakenForALeftover) {
  struct Case {
    const char* what;
    const char* file;   // the file loaded and saved
    const char* other;  // another file of the same folder, or none
  };
  // In the last row the two names collide on purpose: B.tmp is a game file here and also the
  // temporary name belonging to B.
  const Case cases[] = {
      {"a data file ending in .tmp", "DATA.tmp", nullptr},
      {"a data file ending in .old.tmp", "DATA.old.tmp", nullptr},
      {"another file ending in .tmp", "A", "B.tmp"},
      {"another file ending in .old.tmp", "A", "B.old.tmp"},
      {"a file named like another file's temporary name", "B.tmp", "B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case without a memory stick, so a file left by one row cannot satisfy or upset
    // the next.
    fs::remove_all(root);
    const SaveRequest request{"TQWZ73461", "INS", c.file};
    // The other file is saved first. In the last row this means B has been written before B.tmp
    // exists as a game file.
    if (c.other != nullptr) save(content_of("the other file"), {"TQWZ73461", "INS", c.other});
    save(content_of("the first save"), request);
    save(content_of("the second save"), request);
    // Loads twice because a load may clear leftovers: if the first one removed a game file by
    // mistake, the second would no longer find it.
    for (int load = 0; load < 2; ++load) {
      const SaveResult loaded = load_save_with_fallback(root, request);
      EXPECT_EQ(loaded.status, kSaveOk) << loaded.message;
      EXPECT_EQ(text_of(loaded.content.data), "the second save");
    }
    EXPECT_EQ(text_of(read_bytes(previous / c.file)), "the first save");
    if (c.other != nullptr) {
      EXPECT_EQ(text_of(read_bytes(folder / c.other)), "the other file");
      EXPECT_EQ(text_of(load_save_with_fallback(root, {"TQWZ73461", "INS", c.other}).content.data), "the other file");
    }
  }
}

}  // namespace
}  // namespace velmora
