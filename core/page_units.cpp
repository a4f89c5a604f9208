// Page units: one recompiled function per fixed-size page of guest code, and
// the code-change check that retires the units of pages whose bytes differ
// from those the units were generated from.

#include "core/runtime.h"

namespace tandril {

u64 fnv1a64(const u8* data, std::size_t length) {
  u64 hash = 0xCBF29CE484222325ull;
  for (std::size_t i = 0; i < length; ++i) {
    hash ^= data[i];
    hash *= 0x100000001B3ull;
  }
  return hash;
}

void host_register_page_unit(Runtime* runtime, u32 page_index, u32 page_address, u32 page_size, RecompiledFunction unit,
                             PageAlternateEntry alternate) {
  Runtime& rt = *runtime;
  if (unit == nullptr || page_size == 0 || !rt.page_units_enabled_ || page_index >= kPageUnitSlots) return;
  const u64 p = page_address & kGuestAddressMask;
  const u64 offset = static_cast<u64>(page_index) * page_size;
  if (p < offset) return;
  const u64 implied_base = p - offset;
  if (rt.page_size_ == 0) {
    rt.page_base_ = static_cast<u32>(implied_base);
    rt.page_size_ = page_size;
  } else if (implied_base != rt.page_base_ || page_size != rt.page_size_) {
    // Units built for another geometry cannot be trusted; page units stay off
    // for the rest of the process.
    rt.page_units_.fill(nullptr);
    rt.page_changed_.fill(0);
    rt.page_base_ = 0;
    rt.page_size_ = 0;
    rt.page_units_enabled_ = false;
    return;
  }
  if (rt.page_changed_[page_index] == 0) rt.page_units_[page_index] = unit;
  rt.page_alternates_[page_index] = alternate;
}

u64 Runtime::unit_page_count() const {
  u64 count = 0;
  for (PageAlternateEntry entry : page_alternates_) count += entry != nullptr ? 1 : 0;
  return count;
}

std::vector<u64> Runtime::code_page_fingerprints() const {
  std::size_t length = 0;
  for (std::size_t i = 0; i < kPageUnitSlots; ++i) {
    if (page_alternates_[i] != nullptr) length = i + 1;
  }
  std::vector<u64> fingerprints(length, 0);
  if (page_size_ == 0) return fingerprints;
  for (std::size_t i = 0; i < length; ++i) {
    if (page_alternates_[i] == nullptr) continue;
    const u64 address = page_base_ + static_cast<u64>(i) * page_size_;
    if (address > 0xFFFFFFFFull) continue;
    if (const u8* bytes = memory_->host_pointer_const(static_cast<u32>(address), page_size_)) {
      fingerprints[i] = fnv1a64(bytes, page_size_);
    }
  }
  return fingerprints;
}

u64 Runtime::drop_changed_pages(const std::vector<u64>& expected) {
  if (page_size_ == 0) return 0;
  const std::vector<u64> current = code_page_fingerprints();
  std::array<bool, kPageUnitSlots> retired{};
  u64 count = 0;
  for (std::size_t i = 0; i < current.size(); ++i) {
    if (page_alternates_[i] == nullptr) continue;
    if (i < expected.size() && expected[i] == current[i]) continue;
    page_changed_[i] = 1;
    page_units_[i] = nullptr;
    page_alternates_[i] = nullptr;
    retired[i] = true;
    ++count;
  }
  if (count == 0) return 0;
  // Unit entries inside a retired page were generated from the same bytes;
  // other registrations there (stubs, replacements) stay.
  for (auto it = functions_.begin(); it != functions_.end();) {
    const u32 p = it->first & kGuestAddressMask;
    bool remove = false;
    if (p >= page_base_ && is_unit_name(it->second.name)) {
      const u32 page = (p - page_base_) / page_size_;
      remove = page < kPageUnitSlots && retired[page];
    }
    if (remove) {
      clear_dense_slot(it->first);
      it = functions_.erase(it);
      ++registry_generation_;
    } else {
      ++it;
    }
  }
  return count;
}

}  // namespace tandril
