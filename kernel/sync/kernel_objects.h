#pragma once

// The records of the kernel objects that the Kernel keeps in its maps and that
// its wake routines, timer pass and vblank work on. The HLE families that
// create and inspect them fill them in.

#include <deque>
#include <string>

#include "core/context.h"

namespace tandril {

// A counting semaphore. Waiters are thread uids served in queue order:
// arrival order, or by priority with attribute 0x100.
struct Semaphore {
  std::string name;
  u32 attributes = 0;
  i32 count = 0;
  i32 maximum = 0;
  std::deque<i32> waiters;
  i32 initial = 0;  // the count given at creation
};

// An event flag: a 32-bit pattern that threads wait on.
struct EventFlag {
  std::string name;
  u32 attributes = 0;  // bit 0x200: more than one thread may wait; 0x100: waiters by priority
  u32 bits = 0;
  std::deque<i32> waiters;
  u32 initial_pattern = 0;
};

// A mutex, ordinary or lightweight; held while the lock count is not 0.
struct Mutex {
  std::string name;
  u32 attributes = 0;  // bit 0x200: the owner may lock again; 0x100: waiters by priority
  i32 owner = 0;
  i32 lock_count = 0;
  std::deque<i32> waiters;
};

// A mailbox: a queue of guest message addresses and a queue of receivers.
struct Mailbox {
  std::string name;
  u32 attributes = 0;  // 0x100: receivers by priority
  std::deque<u32> messages;
  std::deque<i32> receivers;
};

// One guest callback.
struct CallbackRecord {
  i32 uid = 0;
  std::string name;
  u32 function = 0;
  u32 argument = 0;
  i32 owner = 0;
  u32 notification_count = 0;
  u32 notification_argument = 0;
  bool notified = false;
};

// One virtual timer. Its time is accumulated + (clock - start_clock).
struct VirtualTimer {
  i32 uid = 0;
  std::string name;
  bool running = false;
  u64 start_clock = 0;
  u64 accumulated = 0;
  u64 schedule = 0;  // all ones while a handler call is outstanding
  u32 handler = 0;
  u32 handler_argument = 0;
};

// One registered sub-interrupt handler.
struct SubInterruptHandler {
  u32 handler = 0;
  u32 argument = 0;
  bool enabled = false;
};

}  // namespace tandril
