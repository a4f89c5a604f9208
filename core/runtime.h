#pragma once

// The Runtime: one per run. It owns guest memory, the NID name table, the
// guest register block, the registry of recompiled functions (address map,
// dense tables, page units) and the HLE handler registry. Its first bytes are
// the head that recompiled code reads directly.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/block_interpreter.h"
#include "core/context.h"
#include "core/guest_memory.h"
#include "core/hle_registry.h"

namespace tandril {

struct HostCallTable;
class NidNameTable;

// Shared with recompiled code; one record per process.
struct DispatchState {
  u8 pc_count_flag = 0;                        // 1 when TANDRIL_COUNT_PC named at least one pc
  u64 periodic_interval = 0;                   // dispatches between periodic-hook calls; 0 = none
  u64 thread_switch_counter = 0;               // grows whenever another guest thread becomes current
  RecompiledFunction post_hle_hook = nullptr;  // run after each HLE handler; nothing here sets it
};

static_assert(offsetof(DispatchState, pc_count_flag) == 0);
static_assert(offsetof(DispatchState, periodic_interval) == 8);
static_assert(offsetof(DispatchState, thread_switch_counter) == 16);
static_assert(offsetof(DispatchState, post_hle_hook) == 24);
static_assert(sizeof(DispatchState) == 32);

// The block at the start of every Runtime, read by recompiled code.
struct RuntimeHead {
  const HostCallTable* host_calls = nullptr;  // 0
  DispatchState* dispatch = nullptr;          // 8
  GuestMemory* memory = nullptr;              // 16
  const MemoryOps* memory_ops = nullptr;      // 24
  u8* ram_base = nullptr;                     // 32: host address of guest 0x08000000
  u32 ram_limit1 = 0;                         // 40: RAM size - 1
  u32 ram_limit2 = 0;                         // 44: RAM size - 2
  u32 ram_limit4 = 0;                         // 48: RAM size - 4
  u8 watch_flag = 0;                          // 52
};

static_assert(offsetof(RuntimeHead, host_calls) == 0);
static_assert(offsetof(RuntimeHead, dispatch) == 8);
static_assert(offsetof(RuntimeHead, memory) == 16);
static_assert(offsetof(RuntimeHead, memory_ops) == 24);
static_assert(offsetof(RuntimeHead, ram_base) == 32);
static_assert(offsetof(RuntimeHead, ram_limit1) == 40);
static_assert(offsetof(RuntimeHead, ram_limit2) == 44);
static_assert(offsetof(RuntimeHead, ram_limit4) == 48);
static_assert(offsetof(RuntimeHead, watch_flag) == 52);

// One entry of the function map.
struct FunctionRegistration {
  RecompiledFunction function = nullptr;
  std::string name;
};

// Names with this beginning mark unit entries that chaining may enter.
inline constexpr std::string_view kUnitPrefix = "recomp_unit_";
inline bool is_unit_name(std::string_view name) { return name.starts_with(kUnitPrefix); }

inline constexpr u32 kPageUnitSlots = 512;

// The dense tables are kept in pages of 16 KiB of guest code, made on the
// first registration inside them: a registration anywhere in RAM costs one
// page, and a look-up is one load more than a flat table.
inline constexpr u32 kDensePageShift = 14;
inline constexpr u32 kDensePageSlots = 1u << (kDensePageShift - 2);
struct DensePage {
  RecompiledFunction functions[kDensePageSlots] = {};
  RecompiledFunction units[kDensePageSlots] = {};  // only the unit entries chaining may enter
};

class Runtime {
 public:
  // The head must stay the first member: recompiled code reads it at offset 0.
  RuntimeHead head;

  // ram_size must be 32 MiB or 64 MiB.
  explicit Runtime(u32 ram_size);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // ---- Registry of recompiled functions ----
  // Registers or replaces the function at address; a null fn throws.
  void register_function(u32 address, RecompiledFunction fn, std::string name);
  // The function that runs at address, or null. Dense RAM registrations answer
  // under every view of their address; others only under the exact address.
  // Every aligned RAM address is in the dense range: the map answers only
  // for the others (scratchpad, VRAM, unaligned addresses).
  RecompiledFunction lookup(u32 address) const {
    const u32 i = (address & kGuestAddressMask) - kRamStart;
    if ((i & 3) == 0 && i < dense_span_) return dense_pages_[i >> kDensePageShift]->functions[dense_slot(i)];
    return lookup_map(address);
  }
  // The unit entry chaining may enter at address (dense range only), or null.
  RecompiledFunction lookup_unit(u32 address) const {
    const u32 i = (address & kGuestAddressMask) - kRamStart;
    if ((i & 3) == 0 && i < dense_span_) return dense_pages_[i >> kDensePageShift]->units[dense_slot(i)];
    return nullptr;
  }
  bool has_function(u32 address) const { return lookup(address) != nullptr; }
  // The function map's entry for exactly this address, or null.
  const FunctionRegistration* find_registration(u32 address) const;
  // Removes every registration whose address lies in [begin, end).
  void unregister_range(u32 begin, u32 end);
  u64 registered_function_count() const { return functions_.size(); }
  // Pages of the dense tables made so far, and the bytes the tables take.
  std::size_t dense_page_count() const { return owned_dense_pages_.size(); }
  std::size_t dense_table_bytes() const {
    return dense_pages_.size() * sizeof(DensePage*) + owned_dense_pages_.size() * sizeof(DensePage);
  }
  // Grows with every registration and every removal, so that what was
  // learnt about the registry (the block interpreter's blocks and links)
  // can tell when it is out of date.
  u64 registry_generation() const { return registry_generation_; }

  // ---- Page units ----
  RecompiledFunction lookup_page_unit(u32 address) const {
    if (!page_units_enabled_ || page_size_ == 0) return nullptr;
    const u32 p = address & kGuestAddressMask;
    if (p < page_base_) return nullptr;
    const u32 page = page_size_ == 0x4000 ? (p - page_base_) >> 14 : (p - page_base_) / page_size_;
    return page < kPageUnitSlots ? page_units_[page] : nullptr;
  }
  u64 unit_page_count() const;
  std::vector<u64> code_page_fingerprints() const;
  u64 drop_changed_pages(const std::vector<u64>& expected);
  bool page_units_enabled() const { return page_units_enabled_; }
  u32 page_base() const { return page_base_; }
  u32 page_size() const { return page_size_; }
  RecompiledFunction page_unit(u32 index) const { return page_units_[index]; }
  PageAlternateEntry page_alternate(u32 index) const { return page_alternates_[index]; }
  bool page_changed(u32 index) const { return page_changed_[index] != 0; }

  // ---- Owned objects ----
  AllegrexContext& context() { return context_; }
  const AllegrexContext& context() const { return context_; }
  GuestMemory& memory() { return *memory_; }
  const GuestMemory& memory() const { return *memory_; }
  NidNameTable& nid_names() { return *nid_names_; }
  const NidNameTable& nid_names() const { return *nid_names_; }
  // The block interpreter's translations of this runtime's guest code, made
  // on first use (block_interpreter.cpp).
  BlockCache& block_cache();

  // ---- Stopping ----
  void stop(std::string message) {
    stopped_ = true;
    stop_message_ = std::move(message);
  }
  bool stopped() const { return stopped_; }
  const std::string& stop_message() const { return stop_message_; }

  // ---- Dispatch (dispatcher.cpp) ----
  // Runs from entry_pc until the run is stopped or max_dispatches were made.
  void run(u32 entry_pc, u64 max_dispatches);
  // Runs the interpreter at the context's pc; false when it is switched off or
  // pc is not mapped guest memory.
  bool interpret_fallback(AllegrexContext& context);
  u32 chain_depth() const { return chain_depth_; }
  u32 chain_limit() const { return chain_limit_; }
  u64 periodic_counter() const { return periodic_counter_; }
  void set_periodic_counter(u64 value) { periodic_counter_ = value; }
  bool dispatch_counting() const { return dispatch_counting_; }
  u64 chained_dispatch_count() const { return chained_dispatch_count_; }

  // ---- HLE handlers (hle_registry.cpp) ----
  void register_hle_handler(std::string module, u32 nid, HleHandler handler);
  bool has_hle_handler(std::string_view module, u32 nid) const;
  void call_hle(std::string_view module, u32 nid, AllegrexContext& context);
  void call_hle_cached(u32 slot, std::string_view module, u32 nid, AllegrexContext& context);
  bool bind_import_stub(u32 stub, std::string module, u32 nid);
  // Calls a bound stub's handler, finding it once and keeping it in binding.
  void call_hle_bound(ImportStubBinding& binding, AllegrexContext& context);
  std::size_t call_site_cache_size() const { return call_sites_.size(); }
  bool hle_histogram_enabled() const { return hle_histogram_on_; }
  const std::unordered_map<std::string, u64>& hle_histogram() const { return hle_histogram_; }

 private:
  friend void host_register_page_unit(Runtime*, u32, u32, u32, RecompiledFunction, PageAlternateEntry);
  friend bool chain_dispatch(Runtime*, AllegrexContext*, void*);
  friend bool chain_dispatch_page(Runtime*, AllegrexContext*, u32, void*);
  friend bool run_periodic_hook(Runtime*, AllegrexContext*);

  static u32 dense_slot(u32 ram_offset) { return (ram_offset >> 2) & (kDensePageSlots - 1); }
  RecompiledFunction lookup_map(u32 address) const;
  void clear_dense_slot(u32 address);
  bool step(bool strict_pc_progress);
  void run_plain_loop(u64 max_dispatches, bool strict_pc_progress);
  void run_profile_window(u64 max_dispatches, bool strict_pc_progress, u64 start, u64 count);
  void run_diagnostic_loop(u64 max_dispatches, bool strict_pc_progress);
  const HleHandler* find_hle_handler(std::string_view module, u32 nid) const;
  void count_hle_call(std::string_view module, u32 nid);
  void report_missing_import(std::string_view module, u32 nid);
  void run_hle_handler(const HleHandler& handler, AllegrexContext& context);

  // Page units.
  std::array<u8, kPageUnitSlots> page_changed_{};
  bool page_units_enabled_ = true;
  // Dispatch accounting.
  bool dispatch_counting_ = false;
  u32 chain_depth_ = 0;
  u32 chain_limit_ = 0;
  u64 periodic_counter_ = 0;
  u64 chained_dispatch_count_ = 0;
  // Owned objects.
  std::unique_ptr<GuestMemory> memory_;
  std::unique_ptr<NidNameTable> nid_names_;
  AllegrexContext context_{};
  // Registry of recompiled functions.
  std::unordered_map<u32, FunctionRegistration> functions_;
  // One pointer per 16 KiB of RAM; pages without a registration share one
  // empty page that is never written.
  std::vector<DensePage*> dense_pages_;
  std::vector<std::unique_ptr<DensePage>> owned_dense_pages_;
  u32 dense_span_ = 0;  // RAM's size: the RAM offsets the dense tables cover
  std::array<RecompiledFunction, kPageUnitSlots> page_units_{};
  std::array<PageAlternateEntry, kPageUnitSlots> page_alternates_{};
  u32 page_base_ = 0;
  u32 page_size_ = 0;
  u64 registry_generation_ = 0;
  BlockCacheHandle block_cache_;
  // HLE handlers and the call-site cache.
  HleRegistry hle_handlers_;
  std::vector<const HleHandler*> call_sites_;
  // Stop.
  bool stopped_ = false;
  std::string stop_message_;
  // HLE histogram.
  bool hle_histogram_on_ = false;
  std::unordered_map<std::string, u64> hle_histogram_;
};

// Page-unit registration (host call 15): incomplete or out-of-range calls are
// ignored; a geometry conflict disables page units for good.
void host_register_page_unit(Runtime* runtime, u32 page_index, u32 page_address, u32 page_size, RecompiledFunction unit,
                             PageAlternateEntry alternate);

// 64-bit FNV-1a of a byte span (fingerprints of guest code).
u64 fnv1a64(const u8* data, std::size_t length);

// ---- Process-wide execution state (outlives any Runtime) ----

namespace detail {
struct GuestThreadState {
  i32 uid = -1;
  char name[64] = {};
  u32 last_dispatch_pc = 0;
};
inline DispatchState dispatch_state_storage;
inline GuestThreadState guest_thread_state;
}  // namespace detail

// The dispatch state shared with recompiled code.
inline DispatchState& dispatch_state() { return detail::dispatch_state_storage; }

// Publishes the guest thread that now runs; a different uid counts a thread
// switch. The name keeps its first 63 bytes.
void set_current_guest_thread(i32 uid, std::string_view name);
inline i32 current_guest_thread_uid() { return detail::guest_thread_state.uid; }
inline const char* current_guest_thread_name() { return detail::guest_thread_state.name; }
inline u32 last_dispatch_pc() { return detail::guest_thread_state.last_dispatch_pc; }
inline void set_last_dispatch_pc(u32 pc) { detail::guest_thread_state.last_dispatch_pc = pc; }

}  // namespace tandril
