// libFuzzer target for the PSP executable reader: parses the input, sizes and
// loads it into guest memory as an executable or module, and walks its
// module information and imports. Only tandril::Error may come out.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "core/guest_memory.h"
#include "core/psp_executable.h"

namespace {

constexpr tandril::u32 kBase = 0x08804000;

// Upper bound of the functions an import table declares, so that the fuzzer
// does not spend its time (and memory) listing millions of imports.
tandril::u64 declared_imports(const tandril::GuestMemory& memory, const tandril::PspModuleInfo& info) {
  tandril::u64 total = 0;
  tandril::u32 cursor = info.imports_start;
  while (cursor < info.imports_end && memory.valid(cursor, 20)) {
    const tandril::u8 size = memory.read8(cursor + 8);
    total += memory.read16(cursor + 10);
    const tandril::u32 next = cursor + (size < 6 ? 20u : size * 4u);
    if (next < cursor) break;
    cursor = next;
  }
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One memory for the whole session: building 64 MiB for every input would
  // dominate the run. Left-over bytes only make later inputs more varied.
  static tandril::GuestMemory* memory = new tandril::GuestMemory(0x04000000);
  try {
    const tandril::PspExecutable exe(std::vector<std::uint8_t>(data, data + size), "fuzz.elf");
    (void)exe.entry_point(kBase);
    for (std::size_t i = 0; i < exe.segments().size(); ++i) (void)exe.segment_address(i, kBase);
    try {
      (void)exe.memory_needed(kBase);
    } catch (const tandril::Error&) {
    }
    (void)exe.load(*memory, kBase);
    const auto info = exe.module_info(*memory, kBase);
    if (info && declared_imports(*memory, *info) < (1u << 16)) (void)tandril::read_psp_imports(*memory, *info);
  } catch (const tandril::Error&) {
  }
  return 0;
}
