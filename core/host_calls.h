#pragma once

// The table of runtime entry points that recompiled code calls: a version word
// and 16 entry points in a fixed order. Its layout is an interface with code
// built outside this program; the version stays 1 as long as it holds.

#include <cstddef>

#include "core/context.h"

namespace tandril {

// Current guest thread uid and thread-switch counter, taken by entry 7 and
// compared by entry 8.
struct ThreadSnapshot {
  i32 uid;
  u64 switch_counter;
};

static_assert(offsetof(ThreadSnapshot, uid) == 0);
static_assert(offsetof(ThreadSnapshot, switch_counter) == 8);
static_assert(sizeof(ThreadSnapshot) == 16);

struct HostCallTable {
  u64 version;
  bool (*chain)(Runtime*, AllegrexContext*, void*);
  bool (*chain_page)(Runtime*, AllegrexContext*, u32, void*);
  bool (*periodic)(Runtime*, AllegrexContext*);
  void (*unsupported_instruction)(Runtime*, u32, u32, const char*);
  void (*arithmetic_overflow)(Runtime*, u32, u32);
  bool (*stop_requested)(Runtime*);
  void (*call_hle)(Runtime*, u32, const char*, u32, AllegrexContext*);
  ThreadSnapshot (*thread_snapshot)();
  bool (*same_thread)(const ThreadSnapshot*);
  void (*extra_instruction)(Runtime*, AllegrexContext*, u32, u32);
  u32 (*load_word_left)(Runtime*, u32, u32);
  u32 (*load_word_right)(Runtime*, u32, u32);
  void (*store_word_left)(Runtime*, u32, u32);
  void (*store_word_right)(Runtime*, u32, u32);
  void (*register_function)(Runtime*, u32, RecompiledFunction, const char*);
  void (*register_page_unit)(Runtime*, u32, u32, u32, RecompiledFunction, PageAlternateEntry);
};

static_assert(offsetof(HostCallTable, version) == 0);
static_assert(offsetof(HostCallTable, chain) == 8);
static_assert(offsetof(HostCallTable, chain_page) == 16);
static_assert(offsetof(HostCallTable, periodic) == 24);
static_assert(offsetof(HostCallTable, unsupported_instruction) == 32);
static_assert(offsetof(HostCallTable, arithmetic_overflow) == 40);
static_assert(offsetof(HostCallTable, stop_requested) == 48);
static_assert(offsetof(HostCallTable, call_hle) == 56);
static_assert(offsetof(HostCallTable, thread_snapshot) == 64);
static_assert(offsetof(HostCallTable, same_thread) == 72);
static_assert(offsetof(HostCallTable, extra_instruction) == 80);
static_assert(offsetof(HostCallTable, load_word_left) == 88);
static_assert(offsetof(HostCallTable, load_word_right) == 96);
static_assert(offsetof(HostCallTable, store_word_left) == 104);
static_assert(offsetof(HostCallTable, store_word_right) == 112);
static_assert(offsetof(HostCallTable, register_function) == 120);
static_assert(offsetof(HostCallTable, register_page_unit) == 128);
static_assert(sizeof(HostCallTable) == 136);

// The one table; every Runtime's head points to it.
extern const HostCallTable kHostCallTable;

}  // namespace tandril
