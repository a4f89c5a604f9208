#pragma once

// The block interpreter: the interpreter's fast path. Guest code is
// translated once into basic blocks of pre-decoded operations (from an entry
// pc up to a branch or jump and its delay slot, at most 64 instructions) that
// run by direct threading; blocks are linked to their successors, so a loop
// runs from block to block without looking anything up. VFPU operations
// carry their register lanes resolved at translation and run their own
// handlers while no operand prefix is pending. It computes and
// counts exactly what the stepper does (interpreter.cpp), which stays the
// reference and takes over wherever a block cannot answer exactly: the end of
// the budget inside a block, code outside RAM, a bad delay slot, the address
// and write watches.
//
// Translations are dropped when they may be out of date: when a function is
// registered or removed (the registry's generation moves) and when guest
// memory reports a write or an instruction-cache invalidation over a
// translated word (GuestMemory::code_changes).

#include <memory>

#include "core/context.h"

namespace tandril {

class Runtime;

// The translated blocks of one runtime (block_interpreter.cpp).
struct BlockCache;
struct BlockCacheDeleter {
  void operator()(BlockCache* cache) const;
};
using BlockCacheHandle = std::unique_ptr<BlockCache, BlockCacheDeleter>;

// Runs guest code from pc for interpret: count holds the instructions this
// interpret call has counted so far and is updated unless an exception
// leaves; the result is interpret's.
int run_blocks(Runtime& runtime, AllegrexContext& context, u32 pc, u64 budget, u64& count);

// What the cache has done so far (tests and benchmarks).
struct BlockCacheStatistics {
  u64 translated = 0;  // blocks translated
  u64 flushes = 0;     // times every translation was dropped
  u64 blocks = 0;      // blocks held now
};
BlockCacheStatistics block_cache_statistics(Runtime& runtime);

}  // namespace tandril
