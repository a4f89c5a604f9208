/*
 * Keeps the process-wide game description as two atomic pointers, where a test's profile takes
 * precedence over the installed one, plus a plain pointer to the current edition. The digest
 * look-ups start from game_profile(), so they throw until a profile is set. The getters at the end
 * ask the current edition first and fall back to the profile, each for its own field.
 */
#include "core/game_profile.h"

#include <atomic>

#include "base/env.h"
#include "base/error.h"

namespace velmora {
namespace {

std::atomic<const GameProfile*> installed_profile{nullptr};
std::atomic<const GameProfile*> test_profile{nullptr};
// Not atomic, unlike the two above, so it must not be written while another thread may read it.
const Edition* the_current_edition = nullptr;

bool same_digest(const char* row_digest, std::string_view digest) {
  // A row whose digest is still null matches nothing, so it is skipped.
  return row_digest != nullptr && std::string_view(row_digest) == digest;
}

// The switches follow the prefix of whichever profile game_profile() returns.
void follow_env_prefix() {
  const GameProfile* profile = test_profile.load(std::memory_order_acquire);
  if (profile == nullptr) profile = installed_profile.load(std::memory_order_acquire);
  set_env_prefix(profile != nullptr ? profile->env_prefix : nullptr);
}

}  // namespace

const GameProfile& game_profile() {
  if (const GameProfile* replaced = test_profile.load(std::memory_order_acquire)) return *replaced;
  if (const GameProfile* profile = installed_profile.load(std::memory_order_acquire)) return *profile;
  throw tandril::Error("No game profile is installed");
}

void install_game_profile(const GameProfile& profile) {
  // The release store pairs with the acquire loads, so a thread that sees the pointer also sees
  // the record behind it. The prefix is worked out afterwards because it reads the pointers again;
  // a test profile in place keeps its own prefix.
  installed_profile.store(&profile, std::memory_order_release);
  follow_env_prefix();
}

void set_game_profile_for_testing(const GameProfile* profile) {
  test_profile.store(profile, std::memory_order_release);
  follow_env_prefix();
}

void reset_game_profile_state() {
  set_game_profile_for_testing(nullptr);
  the_current_edition = nullptr;
}

const Edition* find_edition_by_executable(std::string_view digest) {
  for (const Edition& edition : game_profile().editions) {
    if (same_digest(edition.executable_digest, digest)) return &edition;
  }
  return nullptr;
}

const Edition* find_edition_by_eboot(std::string_view digest) {
  for (const Edition& edition : game_profile().editions) {
    if (same_digest(edition.eboot_digest, digest)) return &edition;
  }
  return nullptr;
}

bool is_known_executable(std::string_view digest) {
  return same_digest(game_profile().executable_digest, digest) || find_edition_by_executable(digest) != nullptr;
}

const Edition* set_current_edition(const Edition* edition) {
  the_current_edition = edition;
  return the_current_edition;
}

const Edition* current_edition() { return the_current_edition; }

std::span<const std::uint32_t> overlay_region_bounds() {
  const Edition* edition = current_edition();
  // An empty span means that the edition overrides nothing here.
  if (edition != nullptr && !edition->overlay_bounds.empty()) return edition->overlay_bounds;
  return game_profile().overlay_bounds;
}

TitleInitHook title_init_hook() {
  const Edition* edition = current_edition();
  if (edition != nullptr && edition->title_init_hook != nullptr) return edition->title_init_hook;
  return game_profile().title_init_hook;
}

RegistrationHook title_registration_hook() {
  const Edition* edition = current_edition();
  if (edition != nullptr && edition->registration_hook != nullptr) return edition->registration_hook;
  return game_profile().registration_hook;
}

}  // namespace velmora
