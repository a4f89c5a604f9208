#pragma once

// The asynchronous half of IoFileMgrForUser. Every operation is carried out
// at once; only its result is parked in the descriptor's one slot, ready from
// a virtual time on (disc reads take 4 bytes per virtual microsecond, unless
// FARROW_INSTANT_ASYNC_IO is set), and collected by a wait or a poll.

#include "core/context.h"

namespace tandril {

class HleRegistrar;

// Binds sceIoIoctlAsync, sceIoOpenAsync, sceIoCloseAsync, sceIoReadAsync,
// sceIoWriteAsync, sceIoLseekAsync, sceIoLseek32Async, sceIoWaitAsync,
// sceIoWaitAsyncCB, sceIoPollAsync, sceIoGetAsyncStat, sceIoSetAsyncCallback
// and sceIoChangeAsyncPriority, in this order.
void register_async_io(HleRegistrar& registrar);

// Whether FARROW_INSTANT_ASYNC_IO is set (read once).
bool instant_async_io();

}  // namespace tandril
