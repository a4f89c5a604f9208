/*
 * Sets up a Runtime and maintains its registry of recompiled functions. A hash map holds
 * registrations under their exact address, while paged dense tables mirror those at aligned RAM
 * addresses, where the inline look-ups read without consulting the map. Registration and removal
 * therefore update both, and raise a generation counter that tells holders of derived data to
 * refresh. The last function publishes the current guest thread in process-wide state, outside any
 * Runtime.
 */
#include "core/runtime.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/switches.h"
#include "core/host_calls.h"
#include "core/nid_names.h"

namespace tandril {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(Runtime, head) == 0, "recompiled code reads the head at the start of the Runtime");
#pragma GCC diagnostic pop

namespace {

// The page every part of RAM without a registration points at.
DensePage empty_dense_page;
constexpr u32 kDefaultChainLimit = 48;
constexpr u64 kMaxChainLimit = 4096;

// The chain limit from TANDRIL_CHAIN_DEPTH and TANDRIL_NO_CHAIN.
u32 read_chain_limit() {
  // An unparsable depth or one above 4096 leaves the default of 48.
  u32 limit = kDefaultChainLimit;
  u64 value = 0;
  if (velmora::parse_switch_number(std::getenv("TANDRIL_CHAIN_DEPTH"), value) && value <= kMaxChainLimit) {
    limit = static_cast<u32>(value);
  }
  // Mere presence counts, whatever the value, and it overrides TANDRIL_CHAIN_DEPTH.
  if (std::getenv("TANDRIL_NO_CHAIN") != nullptr) limit = 0;
  return limit;
}

}  // namespace

Runtime::Runtime(u32 ram_size) {
  head.host_calls = &kHostCallTable;
  head.dispatch = &dispatch_state();
  memory_ = std::make_unique<GuestMemory>(ram_size);
  nid_names_ = std::make_unique<NidNameTable>();
  call_sites_.assign(256, nullptr);
  // The head mirrors memory_, so the memory has to exist before these copies are made.
  head.memory = memory_.get();
  head.memory_ops = &kMemoryOps;
  head.ram_base = memory_->ram_base();
  head.ram_limit1 = memory_->ram_limit1();
  head.ram_limit2 = memory_->ram_limit2();
  head.ram_limit4 = memory_->ram_limit4();
  head.watch_flag = memory_->watch_flag() ? 1 : 0;
  hle_histogram_on_ = std::getenv("TANDRIL_HLE_HISTOGRAM") != nullptr;
  dispatch_counting_ = std::getenv("TANDRIL_REPORT_DISPATCH_COUNT") != nullptr ||
                       std::getenv("TANDRIL_PROFILE_DISPATCH") != nullptr || std::getenv("TANDRIL_COUNT_PC") != nullptr;
  chain_limit_ = read_chain_limit();
  dense_span_ = memory_->ram_size();
  // Look-ups dereference the page pointer without a null check, so every entry needs a page from
  // the start. 32 MiB of RAM gives 2048 entries.
  dense_pages_.assign(dense_span_ >> kDensePageShift, &empty_dense_page);
}

// Defined here because the header only forward-declares NidNameTable, and unique_ptr needs the
// complete type to delete it.
Runtime::~Runtime() = default;

void Runtime::register_function(u32 address, RecompiledFunction fn, std::string name) {
  if (fn == nullptr) throw Error("Attempted to register a null recompiled function");
  ++registry_generation_;
  FunctionRegistration& entry = functions_[address];
  entry.function = fn;
  entry.name = std::move(name);

  // The dense tables cover guest RAM only: a registration anywhere else (the
  // scratchpad, VRAM, an address above RAM's end) stays in the map, so that a
  // stray high address cannot grow the tables to gigabytes.
  const u32 p = address & kGuestAddressMask;
  if ((address & 3) != 0 || p < kRamStart || p - kRamStart >= dense_span_) return;

  // RAM offset 0x804008 selects page 0x201 and, within it, slot 2.
  DensePage*& page = dense_pages_[(p - kRamStart) >> kDensePageShift];
  // The empty page is shared, so the first write needs a page of its own.
  if (page == &empty_dense_page) {
    owned_dense_pages_.push_back(std::make_unique<DensePage>());
    page = owned_dense_pages_.back().get();
  }
  const u32 index = dense_slot(p - kRamStart);
  page->functions[index] = fn;
  if (is_unit_name(entry.name)) {
    page->units[index] = fn;
    return;
  }
  // A plain function displaces any unit entry here, so chaining cannot enter the old one.
  page->units[index] = nullptr;
  // Replacing any function inside a page retires the page's unit, which would
  // otherwise run the page's old code.
  if (page_size_ != 0 && p >= page_base_) {
    const u32 page = (p - page_base_) / page_size_;
    if (page < kPageUnitSlots) {
      page_changed_[page] = 1;
      page_units_[page] = nullptr;
    }
  }
}

RecompiledFunction Runtime::lookup_map(u32 address) const {
  const auto it = functions_.find(address);
  return it == functions_.end() ? nullptr : it->second.function;
}

// The pointer survives later insertions, but not the removal of this entry.
const FunctionRegistration* Runtime::find_registration(u32 address) const {
  const auto it = functions_.find(address);
  return it == functions_.end() ? nullptr : &it->second;
}

void Runtime::clear_dense_slot(u32 address) {
  // An address below RAM wraps to a huge unsigned offset, so the single upper-bound test rejects
  // both sides.
  const u32 i = (address & kGuestAddressMask) - kRamStart;
  if ((i & 3) != 0 || i >= dense_span_) return;
  DensePage* page = dense_pages_[i >> kDensePageShift];
  if (page == &empty_dense_page) return;
  page->functions[dense_slot(i)] = nullptr;
  page->units[dense_slot(i)] = nullptr;
}

// Scans the whole map, so the cost follows the number of registrations, not the range. Raw keys
// are compared, without masking.
void Runtime::unregister_range(u32 begin, u32 end) {
  for (auto it = functions_.begin(); it != functions_.end();) {
    if (it->first >= begin && it->first < end) {
      // Must precede the erase, which invalidates the iterator.
      clear_dense_slot(it->first);
      it = functions_.erase(it);
      ++registry_generation_;
    } else {
      ++it;
    }
  }
}

void set_current_guest_thread(i32 uid, std::string_view name) {
  detail::GuestThreadState& state = detail::guest_thread_state;
  // Compared before uid is overwritten; publishing the same uid again may rename the thread
  // without counting a switch.
  if (uid != state.uid) ++dispatch_state().thread_switch_counter;
  state.uid = uid;
  // Clearing all 64 bytes removes the previous name and leaves a terminator after the at most 63
  // copied.
  std::memset(state.name, 0, sizeof state.name);
  std::memcpy(state.name, name.data(), std::min<std::size_t>(name.size(), sizeof state.name - 1));
}

}  // namespace tandril
