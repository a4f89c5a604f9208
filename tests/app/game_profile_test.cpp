/*
 * Checks how digests are matched to editions, how a chosen edition overrides the game profile, and
 * which values the built-in profile holds. The fixture copies the built-in profile, gives it
 * made-up digests and installs it as the process-wide profile that the lookups read. Teardown
 * clears the chosen edition and the installed profile, and the plain tests at the end rely on
 * that, since they expect to see the built-in profile again.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/builtin_profile.h"
#include "app/game_data.h"
#include "core/game_profile.h"

namespace velmora {
namespace {

// Each digest has the 64 characters of a SHA-256 in hex. The editions keep only c_str() pointers,
// so these strings must outlive every fixture.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');
const std::string kDigestC(64, 'c');
const std::string kDigestD(64, 'd');

// Empty on purpose: the tests compare the addresses of these hooks and never call them.
void other_init(tandril::Runtime&, const tandril::PspExecutable&) {}
void other_registration(tandril::HleRegistrar&) {}

constexpr std::uint32_t kProfileBounds[] = {0x08A00000, 0x08B00000};
// Three bounds against the profile's two, so both the address and the count tell which list is in
// use.
constexpr std::uint32_t kEditionBounds[] = {0x09000000, 0x09100000, 0x09200000};

// A profile with known digests: two editions share an executable digest so
// that the first row must win.
class GameProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Empty bounds and a null init hook make this row inherit the profile's values, while its
    // registration hook is its own.
    editions_[0] = {.key = "first",
                    .label = "First",
                    .eboot_digest = nullptr,
                    .executable_digest = kDigestB.c_str(),
                    .registration_hook = &other_registration,
                    .title_init_hook = nullptr,
                    .overlay_bounds = {},
                    .linked = 1,
                    .unmodified_release = 0};
    // Has the same executable digest as the first row, so it can be found only by its EBOOT
    // digest. It overrides the bounds and the init hook.
    editions_[1] = {.key = "second",
                    .label = "Second",
                    .eboot_digest = kDigestD.c_str(),
                    .executable_digest = kDigestB.c_str(),
                    .registration_hook = nullptr,
                    .title_init_hook = &other_init,
                    .overlay_bounds = kEditionBounds,
                    .linked = 0,
                    .unmodified_release = 1};
    editions_[2] = {.key = "third",
                    .label = "Third",
                    .eboot_digest = nullptr,
                    .executable_digest = kDigestC.c_str(),
                    .registration_hook = nullptr,
                    .title_init_hook = nullptr,
                    .overlay_bounds = {},
                    .linked = 1,
                    .unmodified_release = 0};
    // This is a copy, so the changes below leave the built-in profile as it was.
    profile_ = builtin_game_profile();
    profile_.executable_digest = kDigestA.c_str();
    // The profile refers to this array instead of copying it, which is why lookup results can be
    // compared with the addresses of its elements.
    profile_.editions = editions_;
    profile_.overlay_bounds = kProfileBounds;
    // Only a pointer is installed: profile_ must stay alive until teardown, and later changes to
    // it take effect at once.
    set_game_profile_for_testing(&profile_);
  }
  void TearDown() override {
    // The chosen edition may point into editions_, which is destroyed with the fixture, so it must
    // not stay set.
    set_current_edition(nullptr);
    set_game_profile_for_testing(nullptr);
  }

  Edition editions_[3]{};
  GameProfile profile_{};
};

TEST_F(GameProfileTest, FindsEditionsByExactDigest) {
  EXPECT_EQ(find_edition_by_executable(kDigestB), &editions_[0]);
  EXPECT_EQ(find_edition_by_executable(kDigestC), &editions_[2]);
  EXPECT_EQ(find_edition_by_executable(kDigestA), nullptr);  // the plain executable is no edition
  // Matching is case-sensitive, so the same digest in upper case is unknown. A digest cut to 63
  // characters or with a trailing space fails as well.
  std::string upper(64, 'B');
  EXPECT_EQ(find_edition_by_executable(upper), nullptr);
  EXPECT_EQ(find_edition_by_executable(kDigestB.substr(0, 63)), nullptr);
  EXPECT_EQ(find_edition_by_executable(kDigestB + " "), nullptr);
  EXPECT_EQ(find_edition_by_executable(""), nullptr);

  EXPECT_EQ(find_edition_by_eboot(kDigestD), &editions_[1]);
  EXPECT_EQ(find_edition_by_eboot(""), nullptr);  // null eboot digests are skipped
  // An executable digest must not match through the EBOOT lookup.
  EXPECT_EQ(find_edition_by_eboot(kDigestB), nullptr);
}

TEST_F(GameProfileTest, KnownExecutables) {
  EXPECT_TRUE(is_known_executable(kDigestA));
  EXPECT_TRUE(is_known_executable(kDigestB));
  EXPECT_TRUE(is_known_executable(kDigestC));
  // This digest belongs to an EBOOT only, which does not make it a known executable.
  EXPECT_FALSE(is_known_executable(kDigestD));
  EXPECT_FALSE(is_known_executable(std::string(64, 'A')));
  // With the profile's digest unset, neither its former value nor an empty string may match.
  profile_.executable_digest = nullptr;
  EXPECT_FALSE(is_known_executable(kDigestA));
  EXPECT_FALSE(is_known_executable(""));
}

TEST_F(GameProfileTest, CurrentEditionOverrides) {
  EXPECT_EQ(current_edition(), nullptr);
  EXPECT_EQ(title_init_hook(), &title_init);
  EXPECT_EQ(title_registration_hook(), nullptr);
  ASSERT_EQ(overlay_region_bounds().size(), 2u);
  EXPECT_EQ(overlay_region_bounds().data(), kProfileBounds);

  // An edition with no bounds and no init hook leaves the profile's.
  EXPECT_EQ(set_current_edition(&editions_[0]), &editions_[0]);
  EXPECT_EQ(current_edition(), &editions_[0]);
  EXPECT_EQ(overlay_region_bounds().data(), kProfileBounds);
  EXPECT_EQ(title_init_hook(), &title_init);
  EXPECT_EQ(title_registration_hook(), &other_registration);

  set_current_edition(&editions_[1]);
  EXPECT_EQ(overlay_region_bounds().data(), kEditionBounds);
  EXPECT_EQ(overlay_region_bounds().size(), 3u);
  EXPECT_EQ(title_init_hook(), &other_init);
  // There is no fallback for this hook: the second edition's null replaces the first one's hook,
  // whereas a null init hook falls back to the profile's.
  EXPECT_EQ(title_registration_hook(), nullptr);
}

TEST(GameProfile, BuiltInValues) {
  const GameProfile& p = game_profile();
  // Compares addresses: with no test profile installed, the very same object is returned, not a
  // copy.
  EXPECT_EQ(&p, &builtin_game_profile());
  EXPECT_STREQ(p.product_id, "FarrowNative");
  EXPECT_STREQ(p.env_prefix, "FARROW");
  EXPECT_STREQ(p.pref_org, "Farrow");
  EXPECT_STREQ(p.pref_app, "MoskelWorldFarrow");
  EXPECT_STREQ(p.display_disc_id, "TQWZ-73461");
  EXPECT_EQ(p.load_address, 0x08804000u);
  EXPECT_EQ(p.memory_size, 0x02000000u);
  EXPECT_STREQ(p.boot_path, "disc0:/PSP_GAME/SYSDIR/EBOOT.BIN");
  // ASSERT stops the test here if the count is wrong, before the lines below index the list.
  ASSERT_EQ(p.editions.size(), 1u);
  EXPECT_STREQ(p.editions[0].key, "en-kestrune");
  EXPECT_STREQ(p.editions[0].label, "English translation (Kestrune 1.1)");
  EXPECT_EQ(p.editions[0].linked, 1);
  ASSERT_EQ(p.disc_patches.size(), 2u);
  EXPECT_STREQ(p.disc_patches[0].key, "sub");
  EXPECT_EQ(p.disc_patches[0].result_size, 1044400128u);
  EXPECT_STREQ(p.disc_patches[1].key, "dub");
  EXPECT_EQ(p.disc_patches[1].result_size, 0u);
  ASSERT_EQ(p.save_folders.size(), 2u);
  EXPECT_STREQ(p.save_folders[1].folder, "TQWZ73461INS");
  EXPECT_EQ(p.save_folders[1].game_saves, 0);
  ASSERT_EQ(p.trigger_profiles.size(), 1u);
  EXPECT_STREQ(p.trigger_profiles[0].name, "unassigned");
  EXPECT_EQ(p.title_init_hook, &title_init);
  EXPECT_EQ(p.vblanks_per_game_frame, 3u);
  EXPECT_EQ(p.wide_screen_fill, 1);
  EXPECT_EQ(p.fov_offered, 0);
  EXPECT_EQ(p.network_supported, 1);
  EXPECT_TRUE(p.overlay_bounds.empty());
  // An exact match, so this text has to change together with the version.
  EXPECT_STREQ(version_text(), "v0.4.0-7-g3f5d2c1");
}

TEST(GameProfile, DigestsStayUnsetUntilTheGameDataIsSupplied) {
  // The values come with the game data; whatever is supplied must be
  // 64 lower-case hex digits, and the code-page fingerprints 204 values.
  const GameProfile& p = builtin_game_profile();
  for (const char* digest :
       {p.eboot_digest, p.executable_digest, p.editions[0].executable_digest, p.disc_patches[0].source_digest,
        p.disc_patches[0].result_digest, p.disc_patches[1].source_digest, p.disc_patches[1].result_digest}) {
    // An unset digest is allowed, so the loop checks only those that are present.
    if (digest == nullptr) continue;
    std::string text = digest;
    EXPECT_EQ(text.size(), 64u);
    // Upper-case digits fail here too, which fits the case-sensitive lookup: such a digest could
    // never match a lower-case one.
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
  }
  // The table is either absent or complete; a partial one is an error.
  EXPECT_TRUE(p.code_hashes.empty() || p.code_hashes.size() == 204u);
  if (p.executable_digest == nullptr) {
    EXPECT_FALSE(is_known_executable(""));
  }
}

}  // namespace
}  // namespace velmora
