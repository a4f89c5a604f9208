/*
 * Checks which command lines are accepted, the exact message for those that are refused, and the
 * usage text. The parsing tests go through parse, which supplies the program name, and rejection,
 * which turns a UsageError into its message. The usage tests swap in a changed game profile,
 * because the patch option, its default and the program name in the text come from the profile.
 * That profile is global state, so each test must put the built-in one back before its own copy
 * goes away.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/builtin_profile.h"
#include "app/command_line.h"
#include "app/folders.h"
#include "core/game_profile.h"

namespace velmora {
namespace {

// Puts the program name in front, as argv[0], so parse({"--install"}) has a count of 2. No null
// follows the last argument, so the parser has to go by the count.
CommandLineOptions parse(std::vector<const char*> args) {
  args.insert(args.begin(), "FarrowNative");
  return parse_command_line(static_cast<int>(args.size()), args.data());
}

// Help is refused with an empty message, so an accepted line needs a marker of its own to be told
// apart from it. An exception of another type is not caught and fails the test.
std::string rejection(std::vector<const char*> args) {
  try {
    parse(std::move(args));
  } catch (const UsageError& e) {
    return e.what();
  }
  return "<accepted>";
}

// Arguments are read from left to right and a bad one is reported where it stands, so "--bogus"
// wins over a later "-h". Checks on combinations come at the end, so help goes before them. An
// option that takes a value takes the next word whatever it is: in "--patch --install" the second
// word is the patch, and the install image is then missing. When both are wrong, --in-place is
// reported before --patch.
TEST(CommandLine, Rejections) {
  struct Case {
    std::vector<const char*> args;
    const char* message;
  } cases[] = {
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"game", "--install", "-h"}, ""},
      {{"--in-place", "-h"}, ""},  // help wins over the end checks
      {{"--bogus", "-h"}, "unknown option --bogus"},
      {{"--patch"}, "--patch needs a value"},
      {{"--install", "a.iso", "--patch"}, "--patch needs a value"},
      {{"--patch", "--install"}, "--patch needs --install image.iso"},
      {{"--install", "a.iso", "b.iso"}, "unexpected argument b.iso"},
      {{"dir1", "dir2"}, "unexpected argument dir2"},
      {{"dir", "--install"}, "--install does not take a game_dir"},
      {{"dir", "--install", "a.iso"}, "--install does not take a game_dir"},
      {{"--in-place"}, "--in-place needs --install image.iso"},
      {{"--install", "--in-place"}, "--in-place needs --install image.iso"},
      {{"--in-place", "--patch", "sub"}, "--in-place needs --install image.iso"},
      {{"--patch", "sub"}, "--patch needs --install image.iso"},
      {{"--version"}, "unknown option --version"},
      {{"game", "--adhoc-server"}, "unknown option --adhoc-server"},
      {{"-"}, "unknown option -"},
  };
  for (const auto& c : cases) {
    // Shown when a case fails, to tell which command line it was.
    std::string joined;
    for (const char* a : c.args) joined += std::string(a) + " ";
    EXPECT_EQ(rejection(c.args), c.message) << joined;
  }
}

TEST(CommandLine, Accepted) {
  CommandLineOptions none = parse({});
  EXPECT_FALSE(none.game_dir || none.install || none.image || none.in_place || none.patch);

  CommandLineOptions dir = parse({"/games/farrow"});
  EXPECT_EQ(dir.game_dir, std::filesystem::path("/games/farrow"));
  EXPECT_FALSE(dir.install);

  // An empty argument still counts as a game_dir: the option is set and holds an empty path,
  // unlike no argument at all.
  CommandLineOptions empty = parse({""});
  ASSERT_TRUE(empty.game_dir.has_value());
  EXPECT_TRUE(empty.game_dir->empty());

  // Without an image, --install is valid by itself; the options that need an image are what get
  // refused in that case.
  CommandLineOptions setup = parse({"--install"});
  EXPECT_TRUE(setup.install);
  EXPECT_FALSE(setup.image);

  // The options may come in any order, with --patch ahead of --install. The bytes C3 A4 are one
  // letter in UTF-8 and must survive the conversion to a path.
  CommandLineOptions full =
      parse({"--patch", "dub", "--install", "/isos/F\xC3\xA4rrow.iso", "--in-place", "--patch", "-none"});
  EXPECT_TRUE(full.install);
  EXPECT_TRUE(full.in_place);
  EXPECT_EQ(*full.image, utf8_to_path("/isos/F\xC3\xA4rrow.iso"));
  EXPECT_EQ(full.patch, "-none");  // the last value wins, whatever it looks like
  EXPECT_FALSE(full.game_dir);
}

// The built-in profile with patch file names given to the rows listed.
struct PatchFiles {
  // Rows past the end of with_file get no patch file, so {false, true} leaves the second row as
  // the one with a file. The changed profile is a member because its address is handed over and
  // must stay valid until the destructor resets it.
  explicit PatchFiles(std::vector<bool> with_file) {
    const GameProfile& builtin = builtin_game_profile();
    for (std::size_t i = 0; i < builtin.disc_patches.size(); ++i) {
      rows.push_back(builtin.disc_patches[i]);
      rows.back().patch_file = i < with_file.size() && with_file[i] ? "test.xdelta" : nullptr;
    }
    profile = builtin;
    profile.disc_patches = rows;
    set_game_profile_for_testing(&profile);
  }
  ~PatchFiles() { set_game_profile_for_testing(nullptr); }
  std::vector<DiscPatch> rows;
  GameProfile profile;
};

// Takes the key expected as the default; the rest of the text is the same for any key.
std::string usage_with_patch(const char* default_key) {
  std::string text =
      "usage: FarrowNative [game_dir]\n"
      "       FarrowNative --install [image.iso [--in-place] [--patch <key|none>]]\n"
      "       FarrowNative --adhoc-server [port]\n"
      "       FarrowNative --version\n"
      "  game_dir        play from a directory holding EBOOT.ELF, disc.iso and ms0/\n"
      "  --install       run the setup again on screen, then play\n"
      "  --install image set up from image.iso without the setup screens, then exit\n"
      "  --in-place      use the image where it is instead of copying it\n"
      "  --patch         apply a bundled disc patch (default: ";
  text += default_key;
  text +=
      ", or none)\n"
      "  --adhoc-server  run only the ad hoc server that Network > Host a session\n"
      "                  starts, on TCP port (default 27312) and the next one up,\n"
      "                  announced on the local network, until Ctrl+C\n";
  return text;
}

// Lacks both the --patch part of the syntax line and the --patch entry in the list.
const char* const kUsageWithoutPatch =
    "usage: FarrowNative [game_dir]\n"
    "       FarrowNative --install [image.iso [--in-place]]\n"
    "       FarrowNative --adhoc-server [port]\n"
    "       FarrowNative --version\n"
    "  game_dir        play from a directory holding EBOOT.ELF, disc.iso and ms0/\n"
    "  --install       run the setup again on screen, then play\n"
    "  --install image set up from image.iso without the setup screens, then exit\n"
    "  --in-place      use the image where it is instead of copying it\n"
    "  --adhoc-server  run only the ad hoc server that Network > Host a session\n"
    "                  starts, on TCP port (default 27312) and the next one up,\n"
    "                  announced on the local network, until Ctrl+C\n";

TEST(CommandLine, UsageText) {
  {
    // Both rows have a file, so the default is the key of the first, "sub". The block ends the
    // override before the next one is set.
    const PatchFiles both({true, true});
    EXPECT_EQ(usage_text(), usage_with_patch("sub"));
  }
  // Only rows whose patch file this build carries are offered, and the first
  // of those is the default.
  {
    // The first row has no file, so the default moves on to "dub".
    const PatchFiles second({false, true});
    EXPECT_EQ(usage_text(), usage_with_patch("dub"));
  }
  // This build carries no patch files: nothing to offer.
  EXPECT_EQ(usage_text(), kUsageWithoutPatch);
}

// An empty patch list gives the same text as rows without files. The program name comes from
// product_id.
TEST(CommandLine, UsageTextWithoutDiscPatches) {
  GameProfile profile = builtin_game_profile();
  profile.disc_patches = {};
  profile.product_id = "Other";
  set_game_profile_for_testing(&profile);
  std::string text = usage_text();
  // Reset before the comparison, while the local profile still exists.
  set_game_profile_for_testing(nullptr);
  EXPECT_EQ(text,
            "usage: Other [game_dir]\n"
            "       Other --install [image.iso [--in-place]]\n"
            "       Other --adhoc-server [port]\n"
            "       Other --version\n"
            "  game_dir        play from a directory holding EBOOT.ELF, disc.iso and ms0/\n"
            "  --install       run the setup again on screen, then play\n"
            "  --install image set up from image.iso without the setup screens, then exit\n"
            "  --in-place      use the image where it is instead of copying it\n"
            "  --adhoc-server  run only the ad hoc server that Network > Host a session\n"
            "                  starts, on TCP port (default 27312) and the next one up,\n"
            "                  announced on the local network, until Ctrl+C\n");
}

}  // namespace
}  // namespace velmora
