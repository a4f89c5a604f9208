// The dispatcher: Runtime::run and everything recompiled code reaches on its
// way between functions (chaining, the periodic hook, the reports).

#include "core/dispatcher.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <ostream>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/hex.h"
#include "base/switches.h"
#include "core/diagnostics.h"
#include "core/interpreter.h"
#include "core/interpreter_options.h"
#include "core/runtime.h"

namespace tandril {

using velmora::hex_u32;

namespace {

// One set of hooks for the whole process, so two Runtime objects share them. An empty
// std::function means that hook is absent, and the callers test for that before calling it.
struct DispatcherHooks {
  MissHandler miss;
  PeriodicHook periodic;
  // The interval as last asked for. The plain and diagnostic loops test it together with the hook
  // to decide whether to count at all; the interval they count against comes from the dispatch
  // state.
  u64 periodic_requested = 0;
  UnsupportedInstructionHandler unsupported;
};

DispatcherHooks& hooks() {
  // Built on first use, so a setter called during static initialisation elsewhere still finds a
  // constructed object.
  static DispatcherHooks instance;
  return instance;
}

// Rethrows an Error from a recompiled function with the dispatch's context and
// the register dump.
[[noreturn]] void throw_wrapped(const Runtime& runtime, const Error& error, u32 dispatch_pc) {
  const AllegrexContext& c = runtime.context();
  std::ostringstream text;
  // dispatch_pc is the address the loop entered, c.pc the one the context held at the throw. They
  // can differ when the error came out of a function reached by chaining, so the text gives both.
  text << error.what() << " while executing " << registered_name(runtime, dispatch_pc)
       << " dispatch=" << hex_u32(dispatch_pc) << " guest_pc=" << hex_u32(c.pc) << " (a0=" << hex_u32(c.gpr[reg::a0])
       << ", a1=" << hex_u32(c.gpr[reg::a1]) << ", a2=" << hex_u32(c.gpr[reg::a2]) << ", a3=" << hex_u32(c.gpr[reg::a3])
       << ", sp=" << hex_u32(c.gpr[reg::sp]) << ", ra=" << hex_u32(c.gpr[reg::ra]) << ")";
  dump_registers(text, c);
  throw Error(text.str());
}

void print_interpreter_summary() { print_interpreter_report(20); }

// Runs the periodic accounting of one dispatch.
inline void count_periodic(Runtime* runtime, AllegrexContext* context, u64 interval, u64& counter) {
  if (interval == 0) return;
  // With interval 100, the call that brings the counter to 100 runs the hook, which subtracts 100
  // again. The result is dropped because the loops read the pc afresh from the context for the
  // next dispatch.
  if (++counter >= interval) run_periodic_hook(runtime, context);
}

// Lowers the depth on every way out of a chained call, exceptions included. Without it an Error
// passing through would leave the depth raised and use up the chain limit for later calls.
struct ChainDepthGuard {
  u32& depth;
  ~ChainDepthGuard() { --depth; }
};

}  // namespace

u64 read_env_number(const char* name, u64 fallback) {
  u64 value = 0;
  return velmora::parse_switch_number(std::getenv(name), value) ? value : fallback;
}

void set_miss_handler(MissHandler handler) { hooks().miss = std::move(handler); }

void set_periodic_hook(PeriodicHook hook, u64 interval) {
  DispatcherHooks& h = hooks();
  h.periodic_requested = interval;
  // Must come before the next line, which tests h.periodic: an empty hook with a nonzero interval
  // also ends with interval 0 in the dispatch state, and that is the value run_chained checks
  // before it counts.
  h.periodic = interval != 0 ? std::move(hook) : nullptr;
  dispatch_state().periodic_interval = (interval != 0 && h.periodic) ? interval : 0;
}

void set_unsupported_instruction_handler(UnsupportedInstructionHandler handler) {
  hooks().unsupported = std::move(handler);
}

bool run_periodic_hook(Runtime* runtime, AllegrexContext* context) {
  DispatcherHooks& h = hooks();
  DispatchState& state = *runtime->head.dispatch;
  // With nothing to run no thread can have changed, so the caller may carry on.
  if (!h.periodic || state.periodic_interval == 0) return true;
  // Subtracts rather than clears, so dispatches beyond the interval count towards the next one:
  // 130 with interval 100 leaves 30. The min keeps the unsigned counter from wrapping when
  // recompiled code calls in early: 40 becomes 0.
  runtime->periodic_counter_ -= std::min(state.periodic_interval, runtime->periodic_counter_);
  // Both values are taken before the hook. The uid alone would miss a hook that switches away and
  // back to the same thread; the switch counter shows that case.
  const i32 uid = current_guest_thread_uid();
  const u64 switches = state.thread_switch_counter;
  // A copy, so that a hook that replaces itself keeps running safely.
  const PeriodicHook hook = h.periodic;
  hook(runtime, context, runtime->periodic_counter_);
  return current_guest_thread_uid() == uid && state.thread_switch_counter == switches;
}

namespace {

// Steps 3 to 8 of a chained call.
bool run_chained(Runtime* runtime, AllegrexContext* context, RecompiledFunction target, PageAlternateEntry alternate,
                 void* pointer, u32& depth, bool counting, u64& chained_count, u64& periodic_counter) {
  DispatchState& state = *runtime->head.dispatch;
  // Sampled before the call, so a thread switch made anywhere inside it, nested chained calls
  // included, shows up in the comparison below.
  const u64 switches = state.thread_switch_counter;
  // Raised before the target runs, because the target may chain again and each level is a nested
  // host call. The guard on the next line takes over lowering it.
  ++depth;
  ChainDepthGuard guard{depth};
  if (alternate != nullptr) {
    alternate(runtime, context, 0, pointer);
  } else {
    target(runtime, context);
  }
  // Counted after the return, so a function that throws is not counted.
  if (counting) ++chained_count;
  if (state.thread_switch_counter != switches) {
    // The dispatch is still counted, but the hook is left to a later count. With interval 100 and
    // the counter going from 99 to 100 here, the loop's own count makes it 101 and runs the hook
    // with remainder 1.
    if (state.periodic_interval != 0) ++periodic_counter;
    // The context now belongs to another guest thread, so the calling function must not go on with
    // it. Outer chained calls see the same counter change and return false in turn.
    return false;
  }
  if (state.periodic_interval != 0 && ++periodic_counter >= state.periodic_interval) {
    return run_periodic_hook(runtime, context);
  }
  return true;
}

}  // namespace

bool chain_dispatch(Runtime* runtime, AllegrexContext* context, void* pointer) {
  Runtime& rt = *runtime;
  // At the limit nothing runs and the pc keeps naming the wanted target, so the caller can return
  // and let the loop dispatch it from a shallow host stack.
  if (rt.chain_depth_ >= rt.chain_limit_) return false;
  const u32 p = context->pc & kGuestAddressMask;
  RecompiledFunction target = nullptr;
  PageAlternateEntry alternate = nullptr;
  // The test against page_base_ keeps the unsigned subtraction below from wrapping for addresses
  // under the paged range.
  if (rt.page_units_enabled_ && rt.page_size_ != 0 && p >= rt.page_base_) {
    // For pages of 0x4000 bytes the shift by 14 gives the same result as the division without its
    // cost: offset 0x9000 is page 2 either way.
    const u32 page = rt.page_size_ == 0x4000 ? (p - rt.page_base_) >> 14 : (p - rt.page_base_) / rt.page_size_;
    if (page < kPageUnitSlots && rt.page_units_[page] != nullptr) {
      target = rt.page_units_[page];
      // The alternate entry is taken only when the page has one.
      if (pointer != nullptr && rt.page_changed_[page] == 0) alternate = rt.page_alternates_[page];
    }
  }
  // No page unit covers the address, so the unit lookup decides, with the unmasked pc. alternate
  // is still null here, so the target is entered the ordinary way.
  if (target == nullptr) {
    target = rt.lookup_unit(context->pc);
    // No miss handler or interpreter is tried from here; false leaves both to the loop of
    // Runtime::run.
    if (target == nullptr) return false;
  }
  return run_chained(runtime, context, target, alternate, pointer, rt.chain_depth_, rt.dispatch_counting_,
                     rt.chained_dispatch_count_, rt.periodic_counter_);
}

bool chain_dispatch_page(Runtime* runtime, AllegrexContext* context, u32 page_index, void* pointer) {
  Runtime& rt = *runtime;
  // The slot number comes from the caller, so it is checked before it indexes the tables. Unlike
  // chain_dispatch, an empty slot has no second lookup by address to fall back on.
  if (rt.chain_depth_ >= rt.chain_limit_ || page_index >= kPageUnitSlots || !rt.page_units_enabled_) return false;
  const RecompiledFunction target = rt.page_units_[page_index];
  if (target == nullptr) return false;
  const PageAlternateEntry alternate = pointer != nullptr ? rt.page_alternates_[page_index] : nullptr;
  return run_chained(runtime, context, target, alternate, pointer, rt.chain_depth_, rt.dispatch_counting_,
                     rt.chained_dispatch_count_, rt.periodic_counter_);
}

bool unsupported_instruction(Runtime* runtime, u32 pc, u32 word, const std::string& text) {
  const UnsupportedInstructionHandler& hook = hooks().unsupported;
  if (hook && hook(runtime, &runtime->context(), pc, word)) {
    // Set after the hook, so it replaces any pc the hook wrote into the context.
    runtime->context().pc = pc;
    return true;
  }
  // The stop is only recorded here and control returns, so the caller learns from false that it
  // has to leave.
  runtime->stop("Unsupported Allegrex instruction " + hex_u32(word) + " at " + hex_u32(pc) + ": " + text);
  return false;
}

void arithmetic_overflow(Runtime* runtime, u32 pc, u32 word) {
  runtime->stop("Allegrex arithmetic overflow for " + hex_u32(word) + " at " + hex_u32(pc));
}

void dump_registers(std::ostream& out, const AllegrexContext& context) {
  out << "\n  gpr:";
  for (unsigned i = 0; i < 32; ++i) {
    if (i % 8 == 0) out << "\n   ";
    out << ' ' << kRegisterNames[i] << '=' << hex_u32(context.gpr[i]);
  }
  out << "\n  (r2/r4-r7/r29/r31 may be stale: hot-register cache not flushed on unwind)";
}

bool Runtime::interpret_fallback(AllegrexContext& context) {
  if (!interpreter_enabled()) return false;
  // Kept because interpreting moves context.pc; the error text names both the start and the place
  // reached.
  const u32 pc = context.pc;
  try {
    const bool ran = interpret(*this, context, 0) != kInterpretUnmapped;
    // Done before the result goes back, also when interpret reports unmapped code, but not when it
    // throws.
    settle_icache(*this);
    return ran;
  } catch (const Error& error) {
    const AllegrexContext& c = context;
    std::ostringstream text;
    text << error.what() << " while interpreting from " << hex_u32(pc) << " guest_pc=" << hex_u32(c.pc)
         << " (a0=" << hex_u32(c.gpr[reg::a0]) << ", a1=" << hex_u32(c.gpr[reg::a1])
         << ", sp=" << hex_u32(c.gpr[reg::sp]) << ", ra=" << hex_u32(c.gpr[reg::ra]) << ")";
    dump_registers(text, c);
    throw Error(text.str());
  }
}

// ---- Runtime::run ----

void Runtime::run(u32 entry_pc, u64 max_dispatches) {
  // Clears the outcome of an earlier run, since the loops end at once while stopped_ is set.
  stopped_ = false;
  stop_message_.clear();
  context_.pc = entry_pc;
  count_pc_list();

  const bool profile = env_exists("TANDRIL_PROFILE_DISPATCH");
  const u64 profile_start = read_env_number("TANDRIL_PROFILE_DISPATCH_START", 0);
  const u64 profile_count = read_env_number("TANDRIL_PROFILE_DISPATCH_COUNT", 0);
  u64 trace_pc = 0;
  const bool trace_pc_valid =
      velmora::parse_switch_number(std::getenv("TANDRIL_TRACE_PC"), trace_pc) && trace_pc <= 0xFFFFFFFFull;
  const bool strict = env_exists("TANDRIL_STRICT_PC_PROGRESS");
  const bool other_diagnostics =
      env_exists("TANDRIL_TRACE_ON_ERROR") || env_exists("TANDRIL_WORLD_STREAM_DIAG") ||
      env_exists("TANDRIL_REQUEST_ALLOC_DIAG") || env_exists("TANDRIL_WORLD_STREAM_STOP_AT_CALLBACK") ||
      env_exists("TANDRIL_HEAP_DIAG") || env_exists("TANDRIL_FILE_OBJECT_DIAG") ||
      env_exists("TANDRIL_FILE_OBJECT_STOP_ON_NULL") || trace_pc_valid || env_exists("TANDRIL_TRACE");

  // Only the plain loop uses page units. The window loop needs the profile switch, a nonzero START
  // and no other diagnostic; a profile with START 0 goes to the diagnostic loop, which counts from
  // the first dispatch and does not use COUNT.
  if (!profile && !other_diagnostics) {
    run_plain_loop(max_dispatches, strict);
  } else if (profile && profile_start != 0 && !other_diagnostics) {
    run_profile_window(max_dispatches, strict, profile_start, profile_count);
  } else {
    run_diagnostic_loop(max_dispatches, strict);
  }
}

void Runtime::run_plain_loop(u64 max_dispatches, bool strict_pc_progress) {
  const u64 progress_every = read_env_number("TANDRIL_PROGRESS_EVERY", 0);
  u64 next_progress = progress_every;
  const DispatcherHooks& h = hooks();
  // Fixed for the whole run, while the interval is read through state at each dispatch, so a
  // changed interval takes effect at once.
  const bool periodic_installed = h.periodic && h.periodic_requested != 0;
  const DispatchState& state = *head.dispatch;
  AllegrexContext& context = context_;

  u64 n = 0;
  while (n < max_dispatches && !stopped_) {
    const u32 pc = context.pc;
    // Cheapest source first: the page unit, then the address tables, then the miss handler
    // followed by one more lookup. The interpreter gets the pc only when all of them fail.
    RecompiledFunction f = lookup_page_unit(pc);
    if (f == nullptr) {
      f = lookup(pc);
      if (f == nullptr && h.miss && h.miss(this, &context, pc)) f = lookup(pc);
    }
    if (f != nullptr) {
      set_last_dispatch_pc(pc);
      try {
        f(this, &context);
      } catch (const Error& error) {
        throw_wrapped(*this, error, pc);
      }
    } else if (!interpret_fallback(context)) {
      stop("No recompiled function registered at " + hex_u32(pc));
      // Leaves before n is raised, so the failed dispatch is not in the reported count.
      break;
    }
    // n is raised at the end of the pass, hence n + 1. With an interval of 1000 the lines come at
    // dispatches 1000, 2000 and so on.
    if (progress_every != 0 && n + 1 >= next_progress) {
      std::cerr << "[progress] dispatch=" << n + 1 << " pc=" << hex_u32(context.pc) << '\n' << std::flush;
      next_progress += progress_every;
    }
    if (periodic_installed) count_periodic(this, &context, state.periodic_interval, periodic_counter_);
    // Checked after the periodic hook, so a hook that moves the context to another pc counts as
    // progress. Testing stopped_ keeps an earlier stop message from being replaced.
    if (strict_pc_progress && !stopped_ && context.pc == pc) {
      stop("Recompiled function returned without changing PC: " + registered_name(*this, pc) + " at " + hex_u32(pc));
    }
    ++n;
  }

  if (env_exists("TANDRIL_REPORT_DISPATCH_COUNT")) {
    // n holds only the loop's own dispatches. Chained calls are counted apart and do not use up
    // max_dispatches, so the total is the sum of the two.
    std::cerr << "[dispatch-count] executed=" << n << " chained=" << chained_dispatch_count_
              << " total=" << n + chained_dispatch_count_ << " pc=" << hex_u32(context.pc) << '\n'
              << std::flush;
  }
  print_interpreter_summary();
  // A limit of 0 returns without a stop message, since the loop never ran.
  if (!stopped_ && max_dispatches != 0) stop("Dispatch limit reached at " + hex_u32(context.pc));
}

// One dispatch of the profile window: address tables only, no page units.
bool Runtime::step(bool strict_pc_progress) {
  AllegrexContext& context = context_;
  const u32 pc = context.pc;
  RecompiledFunction f = lookup(pc);
  const DispatcherHooks& h = hooks();
  if (f == nullptr && h.miss && h.miss(this, &context, pc)) f = lookup(pc);
  if (f == nullptr) {
    if (!interpret_fallback(context)) {
      stop("No recompiled function registered at " + hex_u32(pc));
      // Skips the periodic count and the progress check. The window loop ignores the result and
      // tests stopped_ instead, which the stop above has to set.
      return false;
    }
  } else {
    set_last_dispatch_pc(pc);
    try {
      f(this, &context);
    } catch (const Error& error) {
      throw_wrapped(*this, error, pc);
    }
    // Register 0 reads as zero on this CPU, so whatever a function left in its slot is cleared
    // before the next dispatch can read it.
    context.gpr[0] = 0;
  }
  if (!stopped_) count_periodic(this, &context, head.dispatch->periodic_interval, periodic_counter_);
  if (strict_pc_progress && !stopped_ && context.pc == pc) {
    stop("Recompiled function returned without changing PC: " + registered_name(*this, pc) + " at " + hex_u32(pc));
  }
  return true;
}

namespace {

// Profile entries by count, largest first.
std::vector<std::pair<u32, u64>> sorted_profile(const std::unordered_map<u32, u64>& counts) {
  std::vector<std::pair<u32, u64>> entries(counts.begin(), counts.end());
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    // Equal counts are ordered by address, which makes the report independent of the hash map's
    // order.
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  return entries;
}

}  // namespace

void Runtime::run_profile_window(u64 max_dispatches, bool strict_pc_progress, u64 start, u64 count) {
  u64 end = max_dispatches;
  // A count of 0 samples up to max_dispatches, and so does a sum that wraps past 64 bits, which
  // the comparison detects. Start 1000 and count 500 end at 1500, or at 1200 when that is the
  // limit.
  if (count != 0 && start + count >= start) end = std::min(start + count, max_dispatches);
  std::unordered_map<u32, u64> profile;
  profile.reserve(4096);
  u64 steps = 0;
  // The warm-up runs the same steps without sampling. A start beyond the limit makes it the whole
  // run and leaves the profile empty.
  const u64 warm_up = std::min(start, max_dispatches);
  while (steps < warm_up && !stopped_) {
    step(strict_pc_progress);
    ++steps;
  }
  while (steps < end && !stopped_) {
    // Sampled before the step, which changes the pc.
    ++profile[context_.pc];
    step(strict_pc_progress);
    ++steps;
  }
  std::cerr << "[profile-window] start=" << start << " executed=" << steps
            << " sampled=" << (steps > start ? steps - start : 0) << " pc=" << hex_u32(context_.pc)
            << " unique=" << profile.size() << '\n';
  const auto entries = sorted_profile(profile);
  for (std::size_t i = 0; i < std::min<std::size_t>(entries.size(), 30); ++i) {
    std::cerr << "[profile-window] " << hex_u32(entries[i].first) << " count=" << entries[i].second
              << " name=" << registered_name(*this, entries[i].first) << '\n';
  }
  std::cerr << std::flush;
  print_interpreter_summary();
  // An earlier stop keeps its own message; otherwise the end of the window is reported as the
  // reason.
  if (!stopped_) stop("Dispatch profile window complete at " + hex_u32(context_.pc));
}

// The loop that runs when a diagnostic switch is set: address tables only,
// with the per-dispatch profile and traces. The game-data probes of the
// supported executable hook in before the function is called.
void Runtime::run_diagnostic_loop(u64 max_dispatches, bool strict_pc_progress) {
  const bool profile = env_exists("TANDRIL_PROFILE_DISPATCH");
  const bool trace_on_error = env_exists("TANDRIL_TRACE_ON_ERROR");
  u64 trace_pc = 0;
  const bool trace_pc_valid =
      velmora::parse_switch_number(std::getenv("TANDRIL_TRACE_PC"), trace_pc) && trace_pc <= 0xFFFFFFFFull;
  const ProbeSwitches probes = read_probe_switches();
  const bool any_probe = probes.any();
  WorldStreamMemory world_memory;
  RecentDispatchRing ring;
  std::unordered_map<u32, u64> profile_counts;
  if (profile) profile_counts.reserve(4096);
  const DispatcherHooks& h = hooks();
  AllegrexContext& context = context_;

  u64 n = 0;
  while (n < max_dispatches && !stopped_) {
    const u32 pc = context.pc;
    // Counted before the lookup, so interpreted addresses are in the profile too. The
    // recent-dispatch ring below records only addresses with a function.
    if (profile) ++profile_counts[pc];
    RecompiledFunction f = lookup(pc);
    if (f == nullptr && h.miss && h.miss(this, &context, pc)) f = lookup(pc);
    if (f != nullptr) {
      set_last_dispatch_pc(pc);
      if (trace_on_error) record_dispatch(ring, pc, context);
      if (any_probe && !run_probes_before(std::cerr, *this, probes, pc)) break;
      if (trace_pc_valid && pc == static_cast<u32>(trace_pc)) {
        write_trace_pc_line(std::cerr, *this, pc, env_exists("TANDRIL_TRACE_MEM"));
      }
      if (env_exists("TANDRIL_TRACE")) {
        std::cerr << "[dispatch] " << hex_u32(pc) << ' ' << registered_name(*this, pc)
                  << " a0=" << hex_u32(context.gpr[reg::a0]) << " a1=" << hex_u32(context.gpr[reg::a1])
                  << " a2=" << hex_u32(context.gpr[reg::a2]) << " a3=" << hex_u32(context.gpr[reg::a3])
                  << " sp=" << hex_u32(context.gpr[reg::sp]) << " ra=" << hex_u32(context.gpr[reg::ra]) << '\n'
                  << std::flush;
      }
      // Taken before the call because the function may switch guest threads, and the probes
      // afterwards are given the thread that made the call.
      const i32 uid_before = current_guest_thread_uid();
      try {
        f(this, &context);
      } catch (const Error& error) {
        if (trace_on_error) write_recent_dispatches(std::cerr, ring, false);
        throw_wrapped(*this, error, pc);
      }
      context.gpr[0] = 0;
      if (probes.world_stream) run_probes_after(std::cerr, *this, probes, world_memory, pc, uid_before);
    } else if (!interpret_fallback(context)) {
      stop("No recompiled function registered at " + hex_u32(pc));
      break;
    }
    if (h.periodic && h.periodic_requested != 0) {
      count_periodic(this, &context, head.dispatch->periodic_interval, periodic_counter_);
    }
    if (strict_pc_progress && !stopped_ && context.pc == pc) {
      if (trace_on_error) write_unchanged_pc_line(std::cerr, *this, pc);
      stop("Recompiled function returned without changing PC: " + registered_name(*this, pc) + " at " + hex_u32(pc));
    }
    ++n;
  }

  // These reports belong to a run that used up its limit; after any other stop only the
  // interpreter report is printed.
  if (!stopped_ && max_dispatches != 0) {
    if (trace_on_error) write_recent_dispatches(std::cerr, ring, true);
    if (profile) {
      const auto entries = sorted_profile(profile_counts);
      std::cerr << "[profile] dispatch limit pc=" << hex_u32(context.pc) << " unique=" << entries.size() << '\n';
      for (std::size_t i = 0; i < std::min<std::size_t>(entries.size(), 20); ++i) {
        std::cerr << "[profile] " << hex_u32(entries[i].first) << " count=" << entries[i].second
                  << " name=" << registered_name(*this, entries[i].first) << '\n';
      }
      std::cerr << std::flush;
    }
    stop("Dispatch limit reached at " + hex_u32(context.pc));
  }
  print_interpreter_summary();
}

void reset_dispatcher_state() {
  // Assigning in place keeps references from hooks() valid. A hook must not call this while it
  // runs, since that destroys the function being executed. The counters inside a Runtime are not
  // touched.
  hooks() = DispatcherHooks{};
  dispatch_state() = DispatchState{};
  detail::guest_thread_state = detail::GuestThreadState{};
}
}  // namespace tandril
