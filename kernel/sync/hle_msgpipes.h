#pragma once

// Message pipes: byte channels between guest threads. A sender's bytes are
// copied out of guest memory when it sends and held here; a receiver's guest
// buffer is written when its receive completes. The transfer engine is the
// PipeBuffer: senders and receivers queue requests under tickets, and every
// change pumps bytes from the front send through the buffer to the front
// receive.

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"

namespace tandril {

// One unfinished or not yet collected send.
struct SendRequest {
  std::vector<u8> bytes;
  u32 moved = 0;
  bool all_or_nothing = false;
  bool done = false;
  u32 priority = 0;  // its thread's, where the queue is ordered by priority
};

// One unfinished or not yet collected receive.
struct ReceiveRequest {
  u32 wanted = 0;
  std::vector<u8> received;
  bool all_or_nothing = false;
  bool done = false;
  u32 priority = 0;
};

// The transfer state of one pipe. Requests stay in their map until their
// waiter takes or withdraws them; a ticket leaves its queue once the request
// is done.
struct PipeBuffer {
  u32 capacity = 0;  // 0: bytes pass only to queued receives
  std::deque<u8> buffered;
  u64 next_ticket = 1;
  u64 generation = 0;  // advanced by every cancel
  std::deque<u64> send_queue;
  std::deque<u64> receive_queue;
  std::map<u64, SendRequest> sends;
  std::map<u64, ReceiveRequest> receives;

  // Queue a request at the back, or with a priority behind every queued
  // request at least as urgent (never ahead of a front request that has
  // already moved bytes), and pump.
  u64 enqueue_send(std::vector<u8> bytes, bool all_or_nothing, std::optional<u32> priority = std::nullopt);
  u64 enqueue_receive(u32 wanted, bool all_or_nothing, std::optional<u32> priority = std::nullopt);
  // The moved count of a finished send, which is removed; nothing otherwise.
  std::optional<u32> take_send(u64 ticket);
  // The bytes of a finished receive, which is removed; nothing otherwise.
  std::optional<std::vector<u8>> take_receive(u64 ticket);
  // Withdraws a request and answers how many bytes it had moved. A send's
  // moved bytes stay buffered; an unfinished receive's bytes go back to the
  // front of the buffer, and so do a finished one's when return_finished is
  // set (its reader is gone). An unknown ticket answers 0.
  u32 abort(u64 ticket, bool return_finished = false);
  // Drops every queued request, empties both queues and advances the
  // generation; answers how many tickets were dropped.
  u32 cancel_all();
  // The non-blocking forms: the moved count, or nothing when the pipe cannot
  // take (enough of) the bytes now.
  std::optional<u32> try_send(std::vector<u8> bytes, bool all_or_nothing);
  std::optional<std::vector<u8>> try_receive(u32 wanted, bool all_or_nothing);

  // How many bytes the front send may move now.
  u32 send_room() const;
  // Moves bytes until nothing moves.
  void pump();
};

// A thread parked on a pipe's request, and where its answer goes.
struct PipeWaiter {
  i32 thread = 0;
  bool send = false;
  u32 buffer = 0;  // a receive's guest buffer
  u32 result = 0;  // guest word for the byte count; 0 = none
};

// One message pipe.
struct MsgPipe {
  std::string name;
  u32 attributes = 0;     // bit 0x4000: buffer block high in user memory; 0x100: waiters by priority
  i32 buffer_block = -1;  // user-memory block reserved for the buffer; -1 when the capacity is 0
  PipeBuffer buffer;
  std::map<u64, PipeWaiter> waiters;  // by ticket
};

// The process-wide pipes by uid.
std::map<i32, MsgPipe>& msg_pipe_registry();

}  // namespace tandril
