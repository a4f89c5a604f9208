#pragma once

// A guest test kit program run in process, booted as main boots the game.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/runtime.h"

namespace velmora::testing_support {

// What one run did: why the runtime stopped, what it printed (the guest's
// lines go to standard error) and the message of an exception that ended it
// (empty when none did).
struct GuestRun {
  std::string stop_message;
  std::string out;
  std::string err;
  std::string failure;
};

// Loads program at the profile's load address, boots the HLE kernel on the
// disc image (none when empty) with the memory stick at ms0, and dispatches
// at most budget blocks from the entry point, with standard output and
// standard error captured. before_run, when given, sees the booted runtime
// before the first dispatch (to bind extra functions or install seams).
GuestRun run_guest_program(const std::filesystem::path& program, const std::filesystem::path& disc,
                           const std::filesystem::path& ms0, tandril::u64 budget,
                           const std::function<void(tandril::Runtime&)>& before_run = {});

// The bound on the guest code of every case in virtual time, put in place by
// the test main before each case. Dispatches are bounded by each run's
// budget, and a scheduler with nothing to run moves virtual time on without
// real time passing (and ends the run when nothing can happen any more),
// except where it sleeps for real: while a guest thread polls a host
// condition (a socket, another thread's work) or while a paced run waits
// for real time. From the case's first such sleep on, at most
// kGuestRealWaitCapUs of virtual time may pass; past it the run stops and
// the case fails, saying where each guest thread waited (wait kind, object,
// pc), instead of holding the test program until CTest's time-out. The cap
// is a safety net far beyond what any case's waits take (the longest, a
// blocking connect on loopback, spends under 1 s of such virtual time): no
// verdict rests on it. A case that puts its own sleep into the kernel's
// services (a test clock) takes the place of this one and bounds its runs
// with its own clock.
inline constexpr tandril::u64 kGuestRealWaitCapUs = 20'000'000;
void bound_guest_real_waits();
// Another cap for the rest of the case (the bound's own test).
void set_guest_real_wait_cap(tandril::u64 microseconds);

// Where each guest thread of the process-wide kernel is (its thread list),
// or an empty text when it has no thread.
std::string guest_threads_text();

}  // namespace velmora::testing_support
