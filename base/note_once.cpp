/*
 * Drops repeated notes by remembering their keys in one mutex-guarded set for the whole process.
 */
#include "base/note_once.h"

#include <iostream>
#include <mutex>
#include <unordered_set>

namespace tandril {
namespace {

struct Notes {
  std::mutex mutex;
  std::unordered_set<std::string> keys;
  bool limit_reported = false;
};

Notes& notes() {
  static Notes instance;
  return instance;
}

}  // namespace

void note_once(const std::string& key, const std::string& text) {
  Notes& n = notes();
  const std::lock_guard lock(n.mutex);
  if (n.keys.contains(key)) return;
  // Only unknown keys get here, so a repeat at the limit never sets off the limit line.
  if (n.keys.size() >= kNoteOnceKeyLimit) {
    if (!n.limit_reported) {
      n.limit_reported = true;
      std::cerr << "note: more than " << kNoteOnceKeyLimit << " different notes; further ones are not shown\n";
    }
    return;
  }
  n.keys.insert(key);
  // Written still under the lock, so notes from two threads do not interleave.
  std::cerr << text << '\n';
}

void reset_note_once() {
  Notes& n = notes();
  const std::lock_guard lock(n.mutex);
  n.keys.clear();
  n.limit_reported = false;
}

}  // namespace tandril
