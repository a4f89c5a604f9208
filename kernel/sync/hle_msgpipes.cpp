// Message pipes: the transfer engine and the ThreadManForUser functions that
// create, use, cancel, inspect and delete pipes. Blocked senders and
// receivers park on the pipe and are answered inside the call that moves
// their bytes, cancels or deletes the pipe; a waiter that times out, is
// released or terminated withdraws its request.

#include "kernel/sync/hle_msgpipes.h"

#include <algorithm>
#include <array>
#include <sstream>

#include "base/error.h"
#include "base/hex.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/sync/sync.h"
#include "kernel/threads/kernel.h"
#include "kernel/threads/threads.h"

namespace tandril {

// ---- PipeBuffer ----

namespace {

// Moves bytes between guest senders and receivers through a PipeBuffer and parks the threads whose
// requests cannot finish yet. Each request gets a ticket that names its record in a map and, until
// it is finished, its place in a queue; pump moves bytes between the queue fronts and the buffer.
// The guest handlers check their arguments, enqueue a request and try to take its result. Whatever
// remains unfinished goes to wait_for_request, which lists the thread under its ticket. After
// moving bytes a handler must call serve_pipe, since pump only marks requests as done and wakes
// nobody.
bool started(const SendRequest& request) { return request.moved != 0; }
bool started(const ReceiveRequest& request) { return !request.received.empty(); }

// Without a priority the ticket goes to the back. With one it goes before the first request with a
// larger number, so smaller numbers are served first and equals keep their arrival order: 20
// joining 10, 20, 30 lands just before 30. The queued tickets must all have records in requests.
template <typename Requests>
void place_ticket(std::deque<u64>& queue, const Requests& requests, u64 ticket, std::optional<u32> priority) {
  auto at = queue.end();
  if (priority) {
    auto from = queue.begin();
    // A front request that has already moved bytes keeps its place even against a more urgent one;
    // otherwise another request's bytes would land in the middle of its message.
    if (from != queue.end() && started(requests.at(*from))) ++from;
    at = std::find_if(from, queue.end(), [&](u64 queued) { return requests.at(queued).priority > *priority; });
  }
  queue.insert(at, ticket);
}

}  // namespace

u64 PipeBuffer::enqueue_send(std::vector<u8> bytes, bool all_or_nothing, std::optional<u32> priority) {
  const u64 ticket = next_ticket++;
  // The record must exist before the ticket is queued, because pump looks up queued tickets with
  // at(), which throws for a missing one.
  SendRequest& request = sends[ticket];
  request.bytes = std::move(bytes);
  request.all_or_nothing = all_or_nothing;
  request.priority = priority.value_or(0);
  place_ticket(send_queue, sends, ticket, priority);
  // The request may already be finished when the ticket is returned, so callers try to take the
  // result before they think of waiting.
  pump();
  return ticket;
}

// Mirrors enqueue_send: the record first, then the queue place, then a pump that may complete the
// request at once from bytes already buffered or held by queued senders.
u64 PipeBuffer::enqueue_receive(u32 wanted, bool all_or_nothing, std::optional<u32> priority) {
  const u64 ticket = next_ticket++;
  ReceiveRequest& request = receives[ticket];
  request.wanted = wanted;
  request.all_or_nothing = all_or_nothing;
  request.priority = priority.value_or(0);
  place_ticket(receive_queue, receives, ticket, priority);
  pump();
  return ticket;
}

std::optional<u32> PipeBuffer::take_send(u64 ticket) {
  pump();
  auto it = sends.find(ticket);
  // An unknown ticket and an unfinished one both answer nullopt. A finished request has already
  // left the queue, so only its map entry remains to be erased, and a result can be taken just
  // once.
  if (it == sends.end() || !it->second.done) return std::nullopt;
  const u32 moved = it->second.moved;
  sends.erase(it);
  return moved;
}

std::optional<std::vector<u8>> PipeBuffer::take_receive(u64 ticket) {
  pump();
  auto it = receives.find(ticket);
  if (it == receives.end() || !it->second.done) return std::nullopt;
  // The bytes are moved out before the erase destroys the record that holds them.
  std::vector<u8> bytes = std::move(it->second.received);
  receives.erase(it);
  return bytes;
}

namespace {

// A ticket that is not queued is a normal case: pump removes finished requests from the queue
// while their records wait to be taken.
void erase_ticket(std::deque<u64>& queue, u64 ticket) {
  auto it = std::find(queue.begin(), queue.end(), ticket);
  if (it != queue.end()) queue.erase(it);
}

}  // namespace

u32 PipeBuffer::abort(u64 ticket, bool return_finished) {
  u32 count = 0;
  if (auto it = sends.find(ticket); it != sends.end()) {
    // Bytes a send has already moved stay in the pipe; only the rest of the message is dropped.
    // The count tells the caller how many went through.
    count = it->second.moved;
    erase_ticket(send_queue, ticket);
    sends.erase(it);
  } else if (auto r = receives.find(ticket); r != receives.end()) {
    ReceiveRequest& request = r->second;
    count = static_cast<u32>(request.received.size());
    erase_ticket(receive_queue, ticket);
    // An unfinished receive puts its bytes back at the front, ahead of later data, so the stream
    // keeps its order: with AB received and CD buffered, the buffer becomes ABCD. A finished one
    // does so only when return_finished is set; otherwise its bytes go with the record.
    if (!request.done || return_finished) {
      buffered.insert(buffered.begin(), request.received.begin(), request.received.end());
    }
    receives.erase(r);
  }
  // Removing a request can bring a new one to the front, and returned bytes may satisfy it, so the
  // queues are worked through again.
  pump();
  return count;
}

// Drops the unfinished requests only. Finished results not yet taken stay in the maps, and the
// buffered bytes stay too; a caller that wants an empty pipe clears them itself.
u32 PipeBuffer::cancel_all() {
  const u32 dropped = static_cast<u32>(send_queue.size() + receive_queue.size());
  for (const u64 ticket : send_queue) sends.erase(ticket);
  for (const u64 ticket : receive_queue) receives.erase(ticket);
  send_queue.clear();
  receive_queue.clear();
  ++generation;
  return dropped;
}

u32 PipeBuffer::send_room() const {
  const u64 held = buffered.size();
  // Returned bytes can push the buffer past its capacity, so the comparison comes before the
  // subtraction: capacity 8 with 10 bytes held gives 0 instead of wrapping around.
  if (capacity != 0) return held >= capacity ? 0 : static_cast<u32>(capacity - held);
  if (receive_queue.empty()) return 0;
  const ReceiveRequest& front = receives.at(receive_queue.front());
  // A pipe without a buffer takes only what the front receiver still lacks, less the bytes already
  // on their way to it. With 10 wanted, 4 received and 2 held, the room is 4.
  const u64 outstanding = front.wanted - front.received.size();
  return outstanding > held ? static_cast<u32>(outstanding - held) : 0;
}

// Each round first feeds the front receiver from the buffer, then lets the front sender refill it,
// and repeats until neither can advance. A round that repeats has moved a byte or finished a
// request, so the loop ends. With capacity 4 and 10 bytes passing between two all-or-nothing
// requests, the receiver gets 4, 4 and 2. Only queue fronts are touched, which keeps each message
// in one piece.
void PipeBuffer::pump() {
  for (;;) {
    bool progress = false;
    if (!receive_queue.empty()) {
      ReceiveRequest& r = receives.at(receive_queue.front());
      const u64 n = std::min<u64>(buffered.size(), u64{r.wanted} - r.received.size());
      if (n > 0) {
        const auto end = buffered.begin() + static_cast<std::ptrdiff_t>(n);
        r.received.insert(r.received.end(), buffered.begin(), end);
        buffered.erase(buffered.begin(), end);
        progress = true;
      }
      // A receive for 0 bytes finishes as soon as it reaches the front. One that accepts a part
      // finishes with the first bytes it gets: 8 wanted and 3 buffered gives 3, even if a sender
      // behind the buffer has more.
      if (r.received.size() == r.wanted || (!r.all_or_nothing && !r.received.empty())) {
        r.done = true;
        receive_queue.pop_front();
        progress = true;
      }
    }
    if (!send_queue.empty()) {
      SendRequest& s = sends.at(send_queue.front());
      const u64 n = std::min<u64>(send_room(), s.bytes.size() - s.moved);
      if (n > 0) {
        const auto from = s.bytes.begin() + s.moved;
        buffered.insert(buffered.end(), from, from + static_cast<std::ptrdiff_t>(n));
        s.moved += static_cast<u32>(n);
        progress = true;
      }
      // An empty message finishes on reaching the front. A send that accepts a part ends after its
      // first portion: 10 bytes into room for 4 report 4, and the other 6 do not enter the pipe.
      if (s.moved == s.bytes.size() || (!s.all_or_nothing && s.moved > 0)) {
        s.done = true;
        send_queue.pop_front();
        continue;
      }
    }
    if (!progress) return;
  }
}

std::optional<u32> PipeBuffer::try_send(std::vector<u8> bytes, bool all_or_nothing) {
  // Senders already in the queue come first, so a try does not overtake them even if there is
  // room.
  if (!send_queue.empty()) return std::nullopt;
  u64 room = send_room();
  // send_room looks at the front receiver only, but pump would go on to the next ones, so an
  // unbuffered pipe counts them all. Receivers wanting 4 and 6 make room for 10.
  if (capacity == 0) {
    u64 outstanding = 0;
    for (const u64 ticket : receive_queue) {
      const ReceiveRequest& r = receives.at(ticket);
      outstanding += r.wanted - r.received.size();
    }
    room = outstanding > buffered.size() ? outstanding - buffered.size() : 0;
  }
  const u64 size = bytes.size();
  const u64 n = std::min(room, size);
  // At least one byte must fit, or all of them in all-or-nothing mode. An empty message passes.
  if ((n == 0 && size != 0) || (all_or_nothing && n < size)) return std::nullopt;
  bytes.resize(n);
  // The message is already cut to what fits, so it is queued as all-or-nothing. As a partial send
  // it would stop after the first portion, for example after the 4 bytes of the first of two
  // receivers.
  const u64 ticket = enqueue_send(std::move(bytes), true);
  if (std::optional<u32> moved = take_send(ticket)) return moved;
  return abort(ticket);
}

std::optional<std::vector<u8>> PipeBuffer::try_receive(u32 wanted, bool all_or_nothing) {
  if (!receive_queue.empty()) return std::nullopt;
  // Settles outstanding transfers first, so that the count below starts from a stable buffer.
  pump();
  u64 available = buffered.size();
  for (const u64 ticket : send_queue) {
    const SendRequest& s = sends.at(ticket);
    // Bytes still held by queued senders count as available, because pump pulls them in as the
    // buffer drains.
    available += s.bytes.size() - s.moved;
  }
  const u64 n = std::min<u64>(available, wanted);
  if ((n == 0 && wanted != 0) || (all_or_nothing && n < wanted)) return std::nullopt;
  // The amount is already limited to what can arrive, so the request asks for exactly that and
  // insists on it. With 4 bytes buffered, 6 more held by a sender and 20 wanted, it gets 10; as a
  // partial request it would stop at 4.
  const u64 ticket = enqueue_receive(static_cast<u32>(n), true);
  if (std::optional<std::vector<u8>> bytes = take_receive(ticket)) return bytes;
  abort(ticket);
  return std::nullopt;
}

// The registry is built on first use and shared by all callers. Map nodes do not move, so a pipe
// pointer stays valid while other pipes come and go, until its own pipe is erased.
std::map<i32, MsgPipe>& msg_pipe_registry() {
  static std::map<i32, MsgPipe> registry;
  return registry;
}

// ---- The guest functions ----

namespace {

constexpr u32 kErrorUnknownMsgPipe = 0x8002019E;
constexpr u32 kErrorPipeFull = 0x800201B3;
constexpr u32 kErrorPipeEmpty = 0x800201B4;
constexpr u32 kStatusRecordSize = 56;
constexpr u32 kKnownPipeAttributes = 0x51FF;

MsgPipe* find_pipe(i32 uid) {
  auto& registry = msg_pipe_registry();
  auto it = registry.find(uid);
  return it == registry.end() ? nullptr : &it->second;
}

// A copy of count guest bytes at address; a range that does not lie wholly in
// guest memory reads as zeros. No range larger than RAM is a real message, so
// such a count ends the run instead of asking the host for gigabytes.
std::vector<u8> read_guest_bytes(u32 address, u32 count) {
  const GuestMemory& mem = kernel_memory();
  if (mem.valid(address, count)) {
    std::vector<u8> bytes(count);
    mem.copy_out(address, bytes);
    return bytes;
  }
  if (count > mem.ram_size()) {
    throw Error("A message-pipe send of " + std::to_string(count) + " bytes at " + velmora::hex_u32(address) +
                " lies outside guest memory.");
  }
  return std::vector<u8>(count, 0);
}

// Writes no more than the caller's buffer holds: check_transfer has validated the full requested
// size, and a receive does not collect more than it wanted.
void write_guest_bytes(u32 address, const std::vector<u8>& bytes) {
  GuestMemory& mem = kernel_memory();
  for (std::size_t i = 0; i < bytes.size(); ++i) mem.store8(address + static_cast<u32>(i), bytes[i]);
}

// The priority a new request of the calling thread queues with: its
// thread's, where the pipe serves waiters by priority.
std::optional<u32> request_priority(const MsgPipe& pipe) {
  const ThreadRecord* current = kernel().current_thread();
  if ((pipe.attributes & kAttrPriorityWaiters) == 0 || current == nullptr) return std::nullopt;
  return current->priority;
}

// Hands every finished request of a parked thread its answer and ends that
// thread's wait: bytes moved by any call reach the waiters inside that call.
void serve_pipe(i32 uid) {
  MsgPipe* pipe = find_pipe(uid);
  if (pipe == nullptr) return;
  for (auto it = pipe->waiters.begin(); it != pipe->waiters.end();) {
    const u64 ticket = it->first;
    // A copy, because the entry is erased below while the thread uid is still needed.
    const PipeWaiter waiter = it->second;
    if (waiter.send) {
      const std::optional<u32> moved = pipe->buffer.take_send(ticket);
      if (!moved) {
        ++it;
        continue;
      }
      store_if(waiter.result, *moved);
    } else {
      const std::optional<std::vector<u8>> received = pipe->buffer.take_receive(ticket);
      if (!received) {
        ++it;
        continue;
      }
      write_guest_bytes(waiter.buffer, *received);
      store_if(waiter.result, static_cast<u32>(received->size()));
    }
    // The data and the count are in guest memory and the entry is gone before the thread is woken,
    // so it resumes with a complete answer. A thread that has vanished or no longer waits is
    // skipped.
    it = pipe->waiters.erase(it);
    ThreadRecord* thread = kernel().find_thread(waiter.thread);
    if (thread != nullptr && thread->state == kThreadWaiting) kernel().wake(*thread, 0);
  }
}

// A parked thread gives up its request (time-out, release, termination): a
// send keeps what it moved in the pipe and reports the count, a receive
// gives its bytes back to the front of the pipe and reports 0. The other
// waiters are served again at once.
void withdraw(i32 uid, u64 ticket) {
  MsgPipe* pipe = find_pipe(uid);
  if (pipe == nullptr) return;
  auto it = pipe->waiters.find(ticket);
  // A ticket missing here was already answered or ended by another path, so a late withdrawal
  // changes nothing.
  if (it == pipe->waiters.end()) return;
  const PipeWaiter waiter = it->second;
  pipe->waiters.erase(it);
  // The second argument matters when a receive has finished but has not been answered yet: its
  // bytes still return to the pipe.
  const u32 moved = pipe->buffer.abort(ticket, true);
  store_if(waiter.result, waiter.send ? moved : 0);
  serve_pipe(uid);
}

// Ends every wait on the pipe with code.
void wake_waiters(MsgPipe& pipe, u32 code) {
  std::map<u64, PipeWaiter> waiters;
  // The list is emptied before any thread is woken, so a withdraw for one of these tickets finds
  // nothing to undo. The requests themselves remain in the buffer for the caller to drop, and the
  // result words are not written.
  waiters.swap(pipe.waiters);
  for (const auto& [ticket, waiter] : waiters) {
    ThreadRecord* thread = kernel().find_thread(waiter.thread);
    if (thread != nullptr && thread->state == kThreadWaiting) kernel().wake(*thread, code);
  }
}

// Parks the calling thread on its queued, unfinished request, or answers at
// once: 0x800201A8 for a time-out word holding 0 and 0x800201A7 when the
// caller cannot wait, the request withdrawn either way.
void wait_for_request(AllegrexContext& ctx, i32 uid, u64 ticket, PipeWaiter waiter, u32 timeout_address) {
  Kernel& k = kernel();
  MsgPipe& pipe = *find_pipe(uid);
  // Address 0 means that there is no time-out word; a word holding 0 means that the caller does
  // not want to wait at all.
  const bool zero_timeout = timeout_address != 0 && kernel_memory().read32(timeout_address) == 0;
  if (zero_timeout || !k.can_wait()) {
    // The request was queued by the caller, so it has to be taken out again. What a send moved
    // stays and is counted, while a receive returns its bytes and reports 0; serve_pipe then
    // answers parked threads these bytes may have satisfied.
    const u32 moved = pipe.buffer.abort(ticket);
    store_if(waiter.result, waiter.send ? moved : 0);
    serve_pipe(uid);
    if (zero_timeout) {
      k.set_return(ctx, kErrorWaitTimeout);
    } else {
      k.block(ctx, WaitRecord{}, 0);  // refused: 0x800201A7
    }
    return;
  }
  waiter.thread = k.current_uid;
  // The entry goes in under the ticket before the thread blocks, because serve_pipe finds parked
  // threads only through this map.
  pipe.waiters[ticket] = waiter;
  WaitRecord wait;
  wait.kind = kWaitMsgPipe;
  wait.object = uid;
  wait.timeout_address = timeout_address;
  // The closure holds the uid and the ticket instead of pointers, so running it after the pipe is
  // deleted ends at the failed lookup in withdraw.
  wait.cancel = [uid, ticket] { withdraw(uid, ticket); };
  k.block(ctx, std::move(wait), 0);
}

// The checks every transfer makes before the pipe is looked up: the wait
// mode (0 all, 1 as much as possible), a negative size and the buffer.
u32 check_transfer(const AllegrexContext& ctx) {
  const u32 mode = ctx.gpr[reg::a3];
  const u32 size = ctx.gpr[reg::a2];
  if (mode > 1) return kErrorIllegalMode;
  if (static_cast<i32>(size) < 0) return kErrorIllegalAddress;
  // A transfer of 0 bytes skips the address check, so any buffer address is accepted with it.
  if (size != 0 && !kernel_memory().valid(ctx.gpr[reg::a1], size)) return kErrorIllegalAddress;
  return 0;
}

// A pipe with a buffer takes no message larger than that buffer.
bool too_large(const MsgPipe& pipe, u32 size) { return pipe.buffer.capacity != 0 && size > pipe.buffer.capacity; }

// Looks up the pipe a transfer names after its checks; answers the
// handler's refusal (and ends the handler) or the pipe.
MsgPipe* transfer_pipe(AllegrexContext& ctx) {
  if (const u32 refusal = check_transfer(ctx); refusal != 0) {
    kernel().set_return(ctx, refusal);
    return nullptr;
  }
  MsgPipe* pipe = find_pipe(static_cast<i32>(ctx.gpr[reg::a0]));
  if (pipe == nullptr) {
    kernel().set_return(ctx, kErrorUnknownMsgPipe);
    return nullptr;
  }
  if (too_large(*pipe, ctx.gpr[reg::a2])) {
    kernel().set_return(ctx, kErrorIllegalSize);
    return nullptr;
  }
  return pipe;
}

void create_msg_pipe(Runtime& runtime, AllegrexContext& ctx) {
  if (ctx.gpr[reg::a0] == 0) {
    kernel().set_return(ctx, kErrorNoMemory);
    return;
  }
  if (const u32 refusal = check_partition(ctx.gpr[reg::a1], false); refusal != 0) {
    kernel().set_return(ctx, refusal);
    return;
  }
  if ((ctx.gpr[reg::a2] & ~kKnownPipeAttributes) != 0) {
    kernel().set_return(ctx, kErrorIllegalAttribute);
    return;
  }
  const std::string name = read_guest_string(runtime.memory(), ctx.gpr[reg::a0], kKernelNameLength);
  const u32 attributes = ctx.gpr[reg::a2];
  const u32 capacity = ctx.gpr[reg::a3];
  if (trace_sync_enabled()) {
    std::ostringstream text;
    text << "[kernel] CreateMsgPipe \"" << name << "\" size=" << capacity << " attr=" << velmora::hex_u32(attributes);
    trace_sync(text.str());
  }
  // -1 marks a pipe without a memory block, which delete_msg_pipe tests before freeing.
  i32 block = -1;
  if (capacity != 0) {
    const u32 type = (attributes & kAttrHighMemory) != 0 ? kAllocHigh : kAllocLow;
    const u32 r = kernel().allocate_memory("MsgPipe", type, capacity, 0);
    // Error codes have the top bit set and are negative as i32, so this one test separates them
    // from a block uid. It runs before the pipe is registered, so a failure leaves no pipe behind.
    if (static_cast<i32>(r) <= 0) {
      kernel().set_return(ctx, kErrorNoMemory);
      return;
    }
    block = static_cast<i32>(r);
  }
  MsgPipe pipe;
  pipe.name = name;
  pipe.attributes = attributes;
  // The block takes up the guest memory that the pipe asks for, while the bytes themselves are
  // kept in the PipeBuffer.
  pipe.buffer_block = block;
  pipe.buffer.capacity = capacity;
  const i32 uid = kernel().next_uid++;
  msg_pipe_registry().emplace(uid, std::move(pipe));
  kernel().set_return(ctx, static_cast<u32>(uid));
}

void delete_msg_pipe(Runtime&, AllegrexContext& ctx) {
  const i32 uid = static_cast<i32>(ctx.gpr[reg::a0]);
  MsgPipe* pipe = find_pipe(uid);
  if (pipe == nullptr) {
    kernel().set_return(ctx, kErrorUnknownMsgPipe);
    return;
  }
  // The waiter list belongs to the pipe, so the threads are woken before the erase. Their requests
  // disappear together with the pipe.
  wake_waiters(*pipe, kErrorWaitDeleted);
  if (pipe->buffer_block >= 0) kernel().free_memory(pipe->buffer_block);
  msg_pipe_registry().erase(uid);
  kernel().set_return(ctx, 0);
}

void send_msg_pipe(Runtime&, AllegrexContext& ctx, bool with_callbacks) {
  if (kernel().refuse_wait(ctx)) return;
  if (with_callbacks) kernel().begin_callback_wait();
  const i32 uid = static_cast<i32>(ctx.gpr[reg::a0]);
  MsgPipe* pipe = transfer_pipe(ctx);
  if (pipe == nullptr) return;
  PipeWaiter waiter;
  waiter.send = true;
  waiter.result = ctx.gpr[reg::t0];
  // The message is copied when the call is made, so later changes to the guest's buffer do not
  // affect a send that has to wait.
  std::vector<u8> bytes = read_guest_bytes(ctx.gpr[reg::a1], ctx.gpr[reg::a2]);
  const u64 ticket = pipe->buffer.enqueue_send(std::move(bytes), ctx.gpr[reg::a3] == 0, request_priority(*pipe));
  if (const std::optional<u32> moved = pipe->buffer.take_send(ticket)) {
    store_if(waiter.result, *moved);
    // The bytes just sent may have completed parked receives, and these are answered before the
    // call returns.
    serve_pipe(uid);
    kernel().set_return(ctx, 0);
    return;
  }
  // Even an unfinished send may have moved enough to complete a parked receiver. The sender's own
  // ticket is not in the waiter list yet, so it is not answered here.
  serve_pipe(uid);
  wait_for_request(ctx, uid, ticket, waiter, ctx.gpr[reg::t1]);
}

void receive_msg_pipe(Runtime&, AllegrexContext& ctx, bool with_callbacks) {
  if (kernel().refuse_wait(ctx)) return;
  if (with_callbacks) kernel().begin_callback_wait();
  const i32 uid = static_cast<i32>(ctx.gpr[reg::a0]);
  MsgPipe* pipe = transfer_pipe(ctx);
  if (pipe == nullptr) return;
  PipeWaiter waiter;
  waiter.buffer = ctx.gpr[reg::a1];
  waiter.result = ctx.gpr[reg::t0];
  const u64 ticket = pipe->buffer.enqueue_receive(ctx.gpr[reg::a2], ctx.gpr[reg::a3] == 0, request_priority(*pipe));
  if (const std::optional<std::vector<u8>> received = pipe->buffer.take_receive(ticket)) {
    write_guest_bytes(waiter.buffer, *received);
    store_if(waiter.result, static_cast<u32>(received->size()));
    // Taking bytes out makes room, which may have let parked senders finish.
    serve_pipe(uid);
    kernel().set_return(ctx, 0);
    return;
  }
  serve_pipe(uid);
  wait_for_request(ctx, uid, ticket, waiter, ctx.gpr[reg::t1]);
}

void try_send_msg_pipe(Runtime&, AllegrexContext& ctx) {
  MsgPipe* pipe = transfer_pipe(ctx);
  if (pipe == nullptr) return;
  std::vector<u8> bytes = read_guest_bytes(ctx.gpr[reg::a1], ctx.gpr[reg::a2]);
  const std::optional<u32> moved = pipe->buffer.try_send(std::move(bytes), ctx.gpr[reg::a3] == 0);
  // Nothing was queued or moved in this case, so there is nobody to serve and the result word
  // stays as it was.
  if (!moved) {
    kernel().set_return(ctx, kErrorPipeFull);
    return;
  }
  store_if(ctx.gpr[reg::t0], *moved);
  serve_pipe(static_cast<i32>(ctx.gpr[reg::a0]));
  kernel().set_return(ctx, 0);
}

void try_receive_msg_pipe(Runtime&, AllegrexContext& ctx) {
  MsgPipe* pipe = transfer_pipe(ctx);
  if (pipe == nullptr) return;
  const std::optional<std::vector<u8>> bytes = pipe->buffer.try_receive(ctx.gpr[reg::a2], ctx.gpr[reg::a3] == 0);
  // As in the try-send, a refusal leaves the result word alone.
  if (!bytes) {
    kernel().set_return(ctx, kErrorPipeEmpty);
    return;
  }
  write_guest_bytes(ctx.gpr[reg::a1], *bytes);
  store_if(ctx.gpr[reg::t0], static_cast<u32>(bytes->size()));
  serve_pipe(static_cast<i32>(ctx.gpr[reg::a0]));
  kernel().set_return(ctx, 0);
}

void cancel_msg_pipe(Runtime&, AllegrexContext& ctx) {
  MsgPipe* pipe = find_pipe(static_cast<i32>(ctx.gpr[reg::a0]));
  if (pipe == nullptr) {
    kernel().set_return(ctx, kErrorUnknownMsgPipe);
    return;
  }
  note_once("mpp-cancel", "[kernel] sceKernelCancelMsgPipe (UNVERIFIED: no game traced yet)");
  // The counts are taken first because cancel_all empties both queues.
  const u32 senders = static_cast<u32>(pipe->buffer.send_queue.size());
  const u32 receivers = static_cast<u32>(pipe->buffer.receive_queue.size());
  // Waking detaches the threads from their tickets, after which the requests and the buffered
  // bytes can be dropped. The pipe itself stays registered and can be used again.
  wake_waiters(*pipe, kErrorWaitCanceled);
  pipe->buffer.cancel_all();
  pipe->buffer.buffered.clear();
  store_if(ctx.gpr[reg::a1], senders);
  store_if(ctx.gpr[reg::a2], receivers);
  kernel().set_return(ctx, 0);
}

void refer_msg_pipe_status(Runtime&, AllegrexContext& ctx) {
  MsgPipe* pipe = find_pipe(static_cast<i32>(ctx.gpr[reg::a0]));
  if (pipe == nullptr) {
    kernel().set_return(ctx, kErrorUnknownMsgPipe);
    return;
  }
  note_once("mpp-refer", "[kernel] sceKernelReferMsgPipeStatus (UNVERIFIED: no game traced yet)");
  const u32 address = ctx.gpr[reg::a1];
  if (address != 0) {
    const PipeBuffer& b = pipe->buffer;
    std::array<u8, kStatusRecordSize> record{};
    // Stores a word with its lowest byte first, so 0x1000 becomes 00 10 00 00.
    const auto put = [&record](u32 offset, u32 value) {
      for (u32 i = 0; i < 4; ++i) record[offset + i] = static_cast<u8>(value >> (8 * i));
    };
    for (u32 i = 0; i < kKernelNameLength && i < pipe->name.size(); ++i) record[4 + i] = static_cast<u8>(pipe->name[i]);
    put(36, pipe->attributes);
    put(40, b.capacity);
    // Bytes given back by a withdrawn receive may exceed the capacity.
    put(44, b.buffered.size() >= b.capacity ? 0 : b.capacity - static_cast<u32>(b.buffered.size()));
    // The last two words count unfinished requests. The final one starts at byte 52 and fills the
    // record to its 56 bytes.
    put(48, static_cast<u32>(b.send_queue.size()));
    put(52, static_cast<u32>(b.receive_queue.size()));
    write_status_record(kernel_memory(), address, record.data(), kStatusRecordSize);
  }
  kernel().set_return(ctx, 0);
}

}  // namespace

// The plain and CB names share one handler each for sending and receiving, told apart by the bound
// flag. The two try functions take no such flag because they do not park the caller.
void register_msg_pipes(HleRegistrar& registrar) {
  registrar.bind(kThreadManModule, "sceKernelCreateMsgPipe", create_msg_pipe);
  registrar.bind(kThreadManModule, "sceKernelDeleteMsgPipe", delete_msg_pipe);
  registrar.bind(kThreadManModule, "sceKernelSendMsgPipe",
                 [](Runtime& runtime, AllegrexContext& ctx) { send_msg_pipe(runtime, ctx, false); });
  registrar.bind(kThreadManModule, "sceKernelSendMsgPipeCB",
                 [](Runtime& runtime, AllegrexContext& ctx) { send_msg_pipe(runtime, ctx, true); });
  registrar.bind(kThreadManModule, "sceKernelTrySendMsgPipe", try_send_msg_pipe);
  registrar.bind(kThreadManModule, "sceKernelReceiveMsgPipe",
                 [](Runtime& runtime, AllegrexContext& ctx) { receive_msg_pipe(runtime, ctx, false); });
  registrar.bind(kThreadManModule, "sceKernelReceiveMsgPipeCB",
                 [](Runtime& runtime, AllegrexContext& ctx) { receive_msg_pipe(runtime, ctx, true); });
  registrar.bind(kThreadManModule, "sceKernelTryReceiveMsgPipe", try_receive_msg_pipe);
  registrar.bind(kThreadManModule, "sceKernelCancelMsgPipe", cancel_msg_pipe);
  registrar.bind(kThreadManModule, "sceKernelReferMsgPipeStatus", refer_msg_pipe_status);
}

}  // namespace tandril
