#pragma once

// Notes printed once: an unusual condition is reported the first time its key
// is seen, not at every occurrence.

#include <cstddef>
#include <string>

namespace tandril {

// The number of distinct keys remembered. Past it new keys are no longer
// written, and one line says so.
inline constexpr std::size_t kNoteOnceKeyLimit = 4096;

// Writes text and a line end to standard error the first time key is seen
// since the process started (or the last reset_note_once). Safe from any
// thread.
void note_once(const std::string& key, const std::string& text);

// Forgets every key seen.
void reset_note_once();

}  // namespace tandril
