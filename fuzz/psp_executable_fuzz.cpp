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
    // No limit of its own here: the reader's limits must stop a crafted table.
    if (info) (void)tandril::read_psp_imports(*memory, *info, exe.image_range(kBase));
  } catch (const tandril::Error&) {
  }
  return 0;
}
