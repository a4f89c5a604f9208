#pragma once

// Fast loading: decided at every vblank, on while the game reads the disc
// without sound, held buttons, a movie, the menu or ad hoc play; pacing then
// lets virtual time run ahead of real time. Each stretch ends with one
// "[load] fast" report line. Emulation thread only.

#include "core/context.h"

namespace tandril {

// ---- Fast loading ----

inline constexpr u32 kFastReasonNone = 0;
inline constexpr u32 kFastReasonOff = 1;
inline constexpr u32 kFastReasonReadsStopped = 2;
inline constexpr u32 kFastReasonSound = 3;
inline constexpr u32 kFastReasonButtonHeld = 4;
inline constexpr u32 kFastReasonMovie = 5;
inline constexpr u32 kFastReasonAdhoc = 6;
inline constexpr u32 kFastReasonMenu = 7;
inline constexpr u32 kFastReasonProfile = 8;

// "none", "off", "reads stopped", "sound", "button held", "movie", "ad hoc",
// "menu", "the game's profile"; "?" for anything else.
const char* fast_loading_reason_name(u32 reason);

// What fast loading asks of the rest of the program. The settings, the movie
// functions, ad hoc play and the menu fill it in at start-up (tests with their
// own); a null setting query counts as on, any other null query as no.
struct FastLoadingQueries {
  bool (*setting)() = nullptr;       // video.fast_loading
  bool (*movie_active)() = nullptr;  // an MPEG context exists
  bool (*adhoc_active)() = nullptr;  // ad hoc library in use or a session active
  bool (*menu_open)() = nullptr;     // the in-game menu is open
};
FastLoadingQueries& fast_loading_queries();

bool fast_loading_active();
// Why fast loading is not active now (kFastReasonNone while it is).
u32 fast_loading_reason();
void fast_loading_note_disc_read();
void fast_loading_set_button_held(bool held);
// With the peak level of one output buffer: true when fast loading is on and
// the buffer is silent (it is then left out of the mix).
bool fast_loading_update(i32 level);
void fast_loading_vblank();
// Ends any stretch without a report and forgets the reads, sounds and totals.
void reset_fast_loading();

}  // namespace tandril
