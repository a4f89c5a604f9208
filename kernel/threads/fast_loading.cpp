// Fast loading: a loading stretch is a run of vblanks with disc reads in the
// last half second of virtual time and nothing the player would notice
// (sound, held buttons, a movie, the menu, ad hoc play).

#include "kernel/threads/fast_loading.h"

#include <chrono>
#include <cstdio>

#include "base/env.h"
#include "base/switches.h"
#include "core/game_profile.h"
#include "kernel/threads/kernel.h"

namespace tandril {

namespace {

constexpr u64 kReadWindowUs = 500000;
// Shorter than the read window, so a brief sound can pause fast loading and a recent read can
// still bring it back.
constexpr u64 kSoundHoldUs = 250000;

u64 virtual_now() { return Kernel::instance().clock; }

// State kept between vblanks. The two stretch_ start values mean something only while active is
// set, and the seen flags keep a zero timestamp from passing for a real event.
struct FastLoading {
  bool read_seen = false;
  u64 last_read = 0;
  bool sound_seen = false;
  u64 last_sound = 0;
  bool active = false;
  u32 reason = kFastReasonOff;
  bool button_held = false;
  TimePoint stretch_real_start{};
  u64 stretch_virtual_start = 0;
  u64 stretches = 0;
  double saved_total_ms = 0;
};

FastLoading& state() {
  static FastLoading instance;
  return instance;
}

void report(FastLoading& s, u32 reason) {
  // Each clock value becomes a double before the subtraction, so the difference can't wrap as an
  // unsigned one could.
  const double game_ms = (static_cast<double>(virtual_now()) - static_cast<double>(s.stretch_virtual_start)) / 1000.0;
  const double real_ms = std::chrono::duration<double, std::milli>(steady_now() - s.stretch_real_start).count();
  // A stretch that ran slower than real time counts as 0 saved: 3000 ms of game time in 500 ms
  // adds 2500, while 500 in 600 adds nothing.
  const double saved_ms = game_ms - real_ms > 0 ? game_ms - real_ms : 0.0;
  ++s.stretches;
  s.saved_total_ms += saved_ms;
  std::printf("[load] fast %.0f ms of game time in %.0f ms real, %.0f ms saved (%s; %.1f s saved so far)\n", game_ms,
              real_ms, saved_ms, fast_loading_reason_name(reason), s.saved_total_ms / 1000.0);
  std::fflush(stdout);
}

}  // namespace

const char* fast_loading_reason_name(u32 reason) {
  switch (reason) {
    case kFastReasonNone:
      return "none";
    case kFastReasonOff:
      return "off";
    case kFastReasonReadsStopped:
      return "reads stopped";
    case kFastReasonSound:
      return "sound";
    case kFastReasonButtonHeld:
      return "button held";
    case kFastReasonMovie:
      return "movie";
    case kFastReasonAdhoc:
      return "ad hoc";
    case kFastReasonMenu:
      return "menu";
    case kFastReasonProfile:
      return "the game's profile";
    default:
      return "?";
  }
}

FastLoadingQueries& fast_loading_queries() {
  static FastLoadingQueries queries;
  return queries;
}

bool fast_loading_active() { return state().active; }

u32 fast_loading_reason() { return state().reason; }

void fast_loading_note_disc_read() {
  FastLoading& s = state();
  s.read_seen = true;
  s.last_read = virtual_now();
}

// Takes effect at the next vblank, unlike sound, which ends a stretch at once.
void fast_loading_set_button_held(bool held) { state().button_held = held; }

bool fast_loading_update(i32 level) {
  FastLoading& s = state();
  if (level <= 0) return s.active;
  s.sound_seen = true;
  s.last_sound = virtual_now();
  // Ends the stretch here without waiting for the vblank. Clearing active also keeps
  // fast_loading_vblank from reporting the same stretch again.
  if (s.active) {
    s.active = false;
    s.reason = kFastReasonSound;
    report(s, kFastReasonSound);
  }
  return false;
}

void fast_loading_vblank() {
  static velmora::CachedFlag no_render_switch("NO_RENDER");
  const bool no_render = no_render_switch.get();
  FastLoading& s = state();
  const FastLoadingQueries& q = fast_loading_queries();
  const auto unthrottled = kernel_services().unthrottled;
  const bool enabled =
      (q.setting == nullptr || q.setting()) && !(unthrottled != nullptr && unthrottled()) && !no_render;
  const auto hook = velmora::game_profile().loading_hook;
  // The profile's hook can only veto: a true answer still leaves the decision to the checks below.
  const bool profile_says_not_loading = hook != nullptr && !hook();

  const u64 now = virtual_now();
  bool active = false;
  u32 reason = kFastReasonNone;
  // The first match wins, so this order decides which reason is stored and reported when several
  // hold.
  if (!enabled) {
    reason = kFastReasonOff;
  } else if (q.adhoc_active != nullptr && q.adhoc_active()) {
    reason = kFastReasonAdhoc;
  } else if (q.movie_active != nullptr && q.movie_active()) {
    reason = kFastReasonMovie;
  } else if (q.menu_open != nullptr && q.menu_open()) {
    reason = kFastReasonMenu;
  } else if (profile_says_not_loading) {
    reason = kFastReasonProfile;
  } else if (s.button_held) {
    reason = kFastReasonButtonHeld;
  } else if (s.read_seen && now - s.last_read <= kReadWindowUs) {
    // With a read at 1,000,000 and a sound at 1,100,000, vblanks up to 1,349,999 stay at normal
    // speed, those from 1,350,000 to 1,500,000 are fast, and later ones stop because the reads are
    // too old.
    if (s.sound_seen && now - s.last_sound < kSoundHoldUs) {
      reason = kFastReasonSound;
    } else {
      active = true;
    }
  } else {
    reason = kFastReasonReadsStopped;
  }

  // Only changes matter from here: turning on stamps both clocks for report, turning off prints
  // the line, and a stretch that continues keeps its start.
  const bool was_active = s.active;
  s.active = active;
  s.reason = reason;
  if (active && !was_active) {
    s.stretch_real_start = steady_now();
    s.stretch_virtual_start = now;
  } else if (!active && was_active) {
    report(s, reason);
  }
}

// The registered queries live in their own static and survive this.
void reset_fast_loading() { state() = FastLoading{}; }
}  // namespace tandril
