// libFuzzer target for the disc image reader and the setup's image check: the
// ISO9660 directory walk, look-ups and reads of every entry, then the whole
// check (PARAM.SFO texts, the executable) and the game layer's PARAM.SFO
// reader on the PARAM.SFO. The user's disc image is outside input.
//
// Input: one byte n, then the image. The image file is extended with n times
// 16 MiB of holes (a sparse file), so that images far larger than the input,
// and the directory bombs they allow, are in reach. No other limit is added
// here: what stops a bomb must be the reader's own.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app/disc_check.h"
#include "app/install_types.h"
#include "base/error.h"
#include "core/game_profile.h"
#include "kernel/io/disc_image.h"
#include "system/param_sfo.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kHoleUnit = 16ull << 20;

const fs::path& image_path() {
  // tmpfs keeps the holes as holes.
  static const fs::path path =
      (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
      ("farrow-disc-fuzz-" + std::to_string(::getpid()) + ".iso");
  return path;
}

void install_profile() {
  static velmora::GameProfile profile = [] {
    velmora::GameProfile p{};
    p.title_word = "Farrow";
    p.full_title = "Farrow";
    p.disc_id = "TQWZ73461";
    p.display_disc_id = "TQWZ-73461";
    p.image_executable = "PSP_GAME/SYSDIR/EBOOT.BIN";
    p.image_param_sfo = "PSP_GAME/PARAM.SFO";
    p.allow_unknown_executables = true;
    p.memory_size = 0x02000000;
    return p;
  }();
  velmora::set_game_profile_for_testing(&profile);
}

// Lists every directory reached from the root once and reads the head of
// every file once (a name may be listed many times, as the guest may see it).
void walk(tandril::DiscImage& disc, const std::string& path, std::set<std::string>& seen) {
  std::vector<std::uint8_t> head(64);
  for (const std::string& name : disc.list(path)) {
    const std::string child = path.empty() ? name : path + "/" + name;
    if (!seen.insert(tandril::normalise_disc_path(child)).second) continue;
    const auto entry = disc.find(child);
    if (!entry) continue;
    if (entry->directory) {
      walk(disc, child, seen);
    } else {
      (void)disc.read(std::uint64_t{entry->lba} * tandril::kDiscSectorSize, head);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const bool profile_ready = (install_profile(), true);
  (void)profile_ready;
  const fs::path& path = image_path();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  fs::resize_file(path, (size - 1) + data[0] * kHoleUnit);

  try {
    tandril::DiscImage disc(path);
    std::set<std::string> seen;
    walk(disc, "", seen);
    // The setup reads a PARAM.SFO only up to its own limit.
    if (const auto sfo = disc.find("PSP_GAME/PARAM.SFO");
        sfo && !sfo->directory && sfo->size <= velmora::install::kMaxParamSfoBytes) {
      std::vector<std::uint8_t> bytes;
      try {
        bytes = velmora::install::read_disc_file(disc, *sfo);
      } catch (const velmora::install::InstallError&) {
      }
      (void)velmora::install::read_sfo_texts(bytes);
      (void)velmora::parse_param_sfo(bytes);
    }
  } catch (const tandril::Error&) {
  }
  try {
    (void)velmora::install::check_disc_image(path, false);
  } catch (const velmora::install::InstallError&) {
  }
  return 0;
}
