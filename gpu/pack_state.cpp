// The texture pack on the renderer: its start with the renderer, the switches
// the menu and the import screens flip and their application at frame begin
// (closing the pack drops every cached texture and every replacement on the
// GPU, since either may show the old pack), the status text the menu shows
// and the pack's trace line.

#include <exception>
#include <iostream>
#include <system_error>

#include "base/paths.h"
#include "core/game_profile.h"
#include "gpu/renderer_impl.h"
#include "texpack/pack_discovery.h"
#include "texpack/replacement_loading.h"
#include "texpack/texture_dumper.h"

namespace velmora::gpu {

void VulkanRenderer::Impl::start_texture_pack(const RendererSettings& settings) {
  // The residency of replacements; without it no pack is opened.
  std::string error;
  if (pack_residency.open(physical_device, device, queue, queue_family, texture_layout, error)) {
    pack_residency.set_sharp(sharp_textures);
    pack_enabled = settings.texture_pack;
    pack_applied = !pack_enabled;  // so that the apply below acts on the setting
    apply_texture_pack_state();
  } else {
    pack_residency.stop();
    pack_status = "Not loaded: " + error;
    print_line("[texpack] unavailable: " + error);
  }

  // The dumper of newly decoded textures, keyed as the open pack keys them.
  std::shared_ptr<TextureDumper> dumper = start_texture_dump();
  if (dumper) {
    TextureDumperSlot slot;
    slot.dump = [this, dumper](tandril::GuestMemory& memory, const TextureState& texture, std::uint16_t hash_height,
                               const std::vector<std::uint32_t>& pixels) {
      dumper->dump(memory, texture, hash_height, texture_pack ? texture_pack->options : texture_dump_key_options(),
                   pixels);
    };
    slot.stop = [dumper] { dumper->stop(); };
    replace_texture_dumper(texture_dumper, std::move(slot));
  }
}

void VulkanRenderer::Impl::close_texture_pack() {
  find_replacement = nullptr;
  if (texture_pack) {
    texture_pack->stop_loaders();
    texture_pack.reset();
  }
}

void VulkanRenderer::Impl::apply_texture_pack_state() {
  if (!pack_residency.is_open()) return;
  const bool wanted = pack_enabled && !pack_busy;
  if (wanted == pack_applied && !pack_reload_requested) return;
  pack_applied = wanted;
  pack_reload_requested = false;

  // Nothing on the GPU may show the old pack any more.
  vkDeviceWaitIdle(device);
  pack_residency.clear();
  pending_decodes.clear();  // their images go with the cache
  for (FrameSlot& slot : frames) {
    for (TextureEntry& texture : slot.retired_textures) destroy_texture(texture);
    slot.retired_textures.clear();
  }
  for (auto& [key, texture] : texture_cache) destroy_texture(texture);
  texture_cache.clear();
  eviction_mark = texture_serial;
  ++cache_generation;
  invalidate_texture_lookups();

  close_texture_pack();
  pack_status.clear();
  if (!wanted) {
    pack_status = pack_busy ? "Updating" : "Off";
    return;
  }

  const std::string disc_id = game_profile().disc_id;
  std::string error;
  bool failed_inside = false;  // the folder is known and could not be read
  try {
    const TexturePackLocation location = texture_pack_location();
    pack_folder = location.folder;
    pack_source = location.source;
    if (pack_source == 0 && textures_root().empty()) {
      error = "no data folder to read texture packs from";
    } else {
      texture_pack = open_texture_pack(pack_folder, disc_id, error);
    }
  } catch (const std::exception& e) {
    // A folder name that is no valid text, a folder that cannot be listed,
    // or no thread for the loaders.
    texture_pack.reset();
    error = e.what();
    failed_inside = true;
  }

  if (texture_pack) {
    TexturePack* pack = texture_pack.get();
    find_replacement = [pack](tandril::GuestMemory& memory, const TextureState& texture, std::uint16_t height) {
      return pack->find_replacement(memory, texture, height);
    };
    const std::string count = std::to_string(texture_pack->hashes.size());
    pack_status = count + " textures";
    print_line("[texpack] " + count + " textures from " + path_to_utf8(pack_folder));
    return;
  }
  std::error_code ec;
  if (failed_inside || (!pack_folder.empty() && std::filesystem::is_directory(pack_folder, ec))) {
    pack_status = "Not loaded: " + error;
  } else if (pack_source != 0) {
    pack_status = "Folder missing: " + path_to_utf8(pack_folder);
  } else {
    pack_status = "Not installed";
  }
  print_line("[texpack] " + error);
}

std::string VulkanRenderer::Impl::texture_pack_status() const {
  if (!pack_residency.is_open()) return pack_status;
  if (pack_busy) return "Updating";
  if (pack_enabled != pack_applied || pack_reload_requested) return pack_enabled ? "Loading" : "Off";
  if (texture_pack) {
    return pack_status + ", " + std::to_string(pack_residency.images_resident()) + " on the GPU (" +
           std::to_string(pack_residency.bytes_resident / 1048576) + " MB)";
  }
  return pack_status;
}

void VulkanRenderer::Impl::trace_texture_pack_frame() {
  if (!texture_pack || frame_number % 60 != 0 || !trace_texture_pack_enabled()) return;
  print_line("[texpack] frame " + std::to_string(frame_number) + ": " +
             std::to_string(pack_residency.replacement_draws) + " draws replaced in 60 frames, " +
             std::to_string(pack_residency.images_resident()) + " images on the GPU (" +
             std::to_string(pack_residency.bytes_resident >> 20) + " MB)");
  pack_residency.replacement_draws = 0;
}

}  // namespace velmora::gpu
