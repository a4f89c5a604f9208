// Mailboxes: queues of guest message addresses passed from senders to
// receivers in arrival order. The message records themselves are never read
// or written. Receivers park on the mailbox and are served by the kernel's
// wake routine after every send.

#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/sync/sync.h"
#include "kernel/threads/kernel.h"

namespace tandril {

namespace {

constexpr u32 kErrorUnknownMailbox = 0x8002019B;
constexpr u32 kErrorMailboxEmpty = 0x800201B2;
constexpr u32 kAttrPriorityMessages = 0x400;
constexpr u32 kMailboxNameLimit = 32;

Mailbox* find_mailbox(i32 uid) {
  auto it = kernel().mailboxes.find(uid);
  return it == kernel().mailboxes.end() ? nullptr : &it->second;
}

// Hands the front message to out (when not 0) and drops it.
void take_front(Runtime& runtime, Mailbox& box, u32 out) {
  const u32 message = box.messages.front();
  box.messages.pop_front();
  if (out != 0) runtime.memory().store32(out, message);
}

void create_mbx(Runtime& runtime, AllegrexContext& ctx) {
  Mailbox box;
  box.name = read_guest_string(runtime.memory(), ctx.gpr[reg::a0], kMailboxNameLimit);
  box.attributes = ctx.gpr[reg::a1];
  if ((box.attributes & kAttrPriorityMessages) != 0) {
    note_once("mbx-priority", "[kernel] mailbox \"" + box.name +
                                  "\" asks for messages in priority order; they are delivered in the order they "
                                  "were sent");
  }
  const i32 uid = kernel().next_uid++;
  kernel().mailboxes.emplace(uid, std::move(box));
  kernel().set_return(ctx, static_cast<u32>(uid));
}

void delete_mbx(Runtime&, AllegrexContext& ctx) {
  const i32 uid = static_cast<i32>(ctx.gpr[reg::a0]);
  Mailbox* box = find_mailbox(uid);
  if (box == nullptr) {
    kernel().set_return(ctx, kErrorUnknownMailbox);
    return;
  }
  kernel().wake_all(box->receivers, kErrorWaitDeleted);
  kernel().mailboxes.erase(uid);
  kernel().set_return(ctx, 0);
}

void send_mbx(Runtime&, AllegrexContext& ctx) {
  const i32 uid = static_cast<i32>(ctx.gpr[reg::a0]);
  Mailbox* box = find_mailbox(uid);
  if (box == nullptr) {
    kernel().set_return(ctx, kErrorUnknownMailbox);
    return;
  }
  box->messages.push_back(ctx.gpr[reg::a1]);
  // A receiver woken here that is more urgent runs before this call returns.
  kernel().wake_mailbox_receivers(uid);
  kernel().set_return(ctx, 0);
}

void poll_mbx(Runtime& runtime, AllegrexContext& ctx) {
  Mailbox* box = find_mailbox(static_cast<i32>(ctx.gpr[reg::a0]));
  if (box == nullptr) {
    kernel().set_return(ctx, kErrorUnknownMailbox);
    return;
  }
  if (box->messages.empty()) {
    kernel().set_return(ctx, kErrorMailboxEmpty);
    return;
  }
  take_front(runtime, *box, ctx.gpr[reg::a1]);
  kernel().set_return(ctx, 0);
}

void receive_mbx(Runtime& runtime, AllegrexContext& ctx) {
  if (kernel().refuse_wait(ctx)) return;
  const i32 uid = static_cast<i32>(ctx.gpr[reg::a0]);
  Mailbox* box = find_mailbox(uid);
  if (box == nullptr) {
    kernel().set_return(ctx, kErrorUnknownMailbox);
    return;
  }
  if (box->receivers.empty() && !box->messages.empty()) {
    take_front(runtime, *box, ctx.gpr[reg::a1]);
    kernel().set_return(ctx, 0);
    return;
  }
  WaitRecord wait;
  wait.kind = kWaitMailbox;
  wait.object = uid;
  wait.result_address = ctx.gpr[reg::a1];
  wait.timeout_address = ctx.gpr[reg::a2];
  // A caller that cannot wait is refused by Kernel::block and stays out of
  // the receiver queue.
  Kernel& k = kernel();
  if (k.can_wait()) k.enqueue_current(box->receivers, (box->attributes & kAttrPriorityWaiters) != 0);
  k.block(ctx, std::move(wait), 0);
}

void receive_mbx_cb(Runtime& runtime, AllegrexContext& ctx) {
  if (kernel().refuse_wait(ctx)) return;
  kernel().begin_callback_wait();
  receive_mbx(runtime, ctx);
}

}  // namespace

void register_mailboxes(HleRegistrar& registrar) {
  registrar.bind(kThreadManModule, "sceKernelCreateMbx", create_mbx);
  registrar.bind(kThreadManModule, "sceKernelDeleteMbx", delete_mbx);
  registrar.bind(kThreadManModule, "sceKernelSendMbx", send_mbx);
  registrar.bind(kThreadManModule, "sceKernelPollMbx", poll_mbx);
  registrar.bind(kThreadManModule, "sceKernelReceiveMbxCB", receive_mbx_cb);
  registrar.try_bind(kThreadManModule, "sceKernelReceiveMbx", receive_mbx);
}

}  // namespace tandril
