// The texture cache: every textured draw finds the GPU texture showing its
// texture as guest memory holds it now, through the last lookup, the lookups
// of the current display list and the cache by content key; a texture never
// seen is decoded (on the pool during a frame) and uploaded. The cache keeps
// at most its limit of textures and evicts the least recently used one into
// the frame slot's retired list.

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <tuple>

#include "base/env.h"
#include "base/switches.h"
#include "ge/perf_stats.h"
#include "gpu/renderer_impl.h"

namespace velmora::gpu {

namespace {

constexpr std::uint32_t kDefaultCacheLimit = 1024;

bool switch_sync_uploads() {
  static CachedFlag value("SYNC_UPLOADS");
  return value.get();
}
bool switch_sync_texture_decode() {
  static CachedFlag value("SYNC_TEXTURE_DECODE");
  return value.get();
}
bool switch_trace_white_textures() {
  static CachedFlag value("TRACE_WHITE_TEXTURES");
  return value.get();
}

std::uint32_t read_cache_limit() {
  std::uint64_t value = 0;
  const char* text = env_value("TEXTURE_CACHE_LIMIT");
  if (text == nullptr || !parse_switch_number(text, value, 10) || value == 0 || value > kDefaultCacheLimit) {
    return kDefaultCacheLimit;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

bool TextureLookupKeyLess::operator()(const TextureLookupKey& a, const TextureLookupKey& b) const {
  return std::tie(a.address, a.buffer_width, a.size, a.format, a.clut_address, a.clut_format, a.swizzled) <
         std::tie(b.address, b.buffer_width, b.size, b.format, b.clut_address, b.clut_format, b.swizzled);
}

TextureLookupKey make_texture_lookup_key(const TextureState& t) {
  TextureLookupKey key;
  key.address = t.address;
  key.buffer_width = t.buffer_width;
  key.size = (std::uint32_t{t.width} << 16) | t.height;
  key.format = t.format;
  key.clut_address = t.clut_address;
  key.clut_format = t.clut_format;
  key.swizzled = t.swizzled;
  return key;
}

void replace_texture_dumper(TextureDumperSlot& slot, TextureDumperSlot new_dumper) {
  if (slot.stop) slot.stop();
  slot = std::move(new_dumper);
}

std::uint16_t used_texture_height(const DrawCall& draw) {
  if (draw.through == 0) return 512;
  float top = 0.0f;
  for (const DecodedVertex& v : draw.vertices) top = std::max(top, v.v);
  return static_cast<std::uint16_t>(std::clamp(top, 0.0f, 512.0f));
}

std::uint16_t initial_hash_height(const DrawCall& draw) {
  if (draw.texture.height != 512) return 0;
  const std::uint16_t used = used_texture_height(draw);
  if (draw.through != 0) return used == 0 ? 0 : std::max<std::uint16_t>(used, 272);
  return used;
}

std::uint16_t raised_hash_height(const DrawCall& draw, std::uint16_t current) {
  if (draw.texture.height != 512 || current >= 512) return 0;
  if (draw.through == 0) return 512;
  const std::uint16_t used = used_texture_height(draw);
  if (current == 0) {
    if (used == 0) return 0;
    return std::max<std::uint16_t>(used, 272);
  }
  return used > current ? 512 : 0;
}

std::uint32_t texture_cache_limit() {
  static CachedSwitch<std::uint32_t> value(read_cache_limit);
  return value.get();
}

bool async_uploads_enabled() { return !switch_sync_uploads() && !perf_alternate(kAltUploads); }

std::uint64_t eviction_candidate(const std::map<std::uint64_t, TextureEntry>& cache) {
  auto chosen = cache.begin();
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->second.last_use < chosen->second.last_use) chosen = it;
  }
  return chosen->first;
}

std::string white_texture_line(const TextureState& t, bool in_memory) {
  char text[256];
  std::snprintf(text, sizeof text,
                "[white-texture] addr=0x%08" PRIX32 " buffer_width=%" PRIu32
                " size=%ux%u format=%u swizzled=%u "
                "clut=0x%08" PRIX32 " clut_format=%" PRIX32 " in_memory=%u",
                t.address, t.buffer_width, unsigned{t.width}, unsigned{t.height}, unsigned{t.format},
                t.swizzled != 0 ? 1u : 0u, t.clut_address, t.clut_format, in_memory ? 1u : 0u);
  return text;
}

// ---- The renderer's side ----

void VulkanRenderer::Impl::invalidate_texture_lookups() {
  texture_lookups.clear();
  last_lookup = nullptr;
}

TextureEntry& VulkanRenderer::Impl::touch_texture(tandril::GuestMemory& memory, const DrawCall& draw,
                                                  TextureEntry& entry) {
  entry.last_use = ++texture_serial;
  if (!find_replacement) return entry;
  const std::uint16_t height = raised_hash_height(draw, entry.hash_height);
  if (height != 0 && height != entry.hash_height) {
    entry.hash_height = height;
    entry.replacement = find_replacement(memory, draw.texture, height);
  }
  return entry;
}

void VulkanRenderer::Impl::retire_texture(TextureEntry& texture) {
  // A command buffer being recorded (or one still running) may bind the
  // texture's set: it goes when the slot's fence has signalled.
  frames[current_frame].retired_textures.push_back(std::move(texture));
  texture = TextureEntry{};
}

TextureEntry* VulkanRenderer::Impl::lookup_texture(tandril::GuestMemory& memory, const DrawCall& draw) {
  const TextureState& t = draw.texture;
  const TextureLookupKey key = make_texture_lookup_key(t);
  const bool shortcut = lookup_cache_on && !perf_alternate(kAltLookup);

  // 1-4. The last lookup, then the lookups of this display list.
  TextureLookup* lookup = nullptr;
  if (shortcut && last_lookup != nullptr && last_lookup_key == key) {
    lookup = last_lookup;
  } else {
    auto [it, inserted] = texture_lookups.try_emplace(key);
    if (inserted) it->second.content_key = texture_content_key(memory, t);
    last_lookup_key = key;
    last_lookup = &it->second;
    lookup = &it->second;
  }
  if (shortcut && lookup->entry != nullptr && lookup->generation == cache_generation) {
    return &touch_texture(memory, draw, *lookup->entry);
  }

  // 5. The cache.
  const std::uint64_t content_key = lookup->content_key;
  if (auto found = texture_cache.find(content_key); found != texture_cache.end()) {
    lookup->entry = &found->second;
    lookup->generation = cache_generation;
    return &touch_texture(memory, draw, found->second);
  }

  auto white = [&]() -> TextureEntry* {
    if (switch_trace_white_textures() && white_texture_keys.insert(content_key).second) {
      std::cerr << white_texture_line(t, memory.valid(t.address, 1)) << std::endl;
    }
    return &white_texture;
  };

  // 7. A decode on the pool while a frame is being recorded.
  std::shared_ptr<DecodeJob> job;
  if (frame_open && async_uploads_enabled() && !switch_sync_texture_decode() && !perf_alternate(kAltTextureDecode) &&
      !texture_dumper.active()) {
    job = std::make_shared<DecodeJob>();
    if (!prepare_decode_job(memory, t, *job)) job.reset();
  }

  // 8-9. Otherwise at once; the lookup height, and the dump of what was
  // decoded here.
  std::vector<std::uint32_t> local;
  std::vector<std::uint32_t>* pixels = nullptr;
  const std::uint16_t hash_height = initial_hash_height(draw);
  if (!job) {
    pixels = buffer_reuse_enabled() ? &decode_buffer : &local;
    bool decoded = false;
    try {
      decoded = check_texture_decode(memory, t, *pixels);
    } catch (const std::exception&) {
      // A colour table outside guest memory: the texture cannot be read.
      decoded = false;
    }
    if (!decoded || pixels->empty()) return white();
    if (texture_dumper.active()) texture_dumper.dump(memory, t, hash_height, *pixels);
  }

  // 10. Room in the cache.
  if (texture_cache.size() >= texture_cache_limit() && !texture_cache.empty()) {
    const auto victim = texture_cache.find(eviction_candidate(texture_cache));
    eviction_mark = std::max(eviction_mark, victim->second.last_use);
    retire_texture(victim->second);
    texture_cache.erase(victim);
    ++cache_generation;
  }

  // 11-12. The texture itself.
  TextureEntry made =
      job ? create_texture(t.width, t.height) : create_uploaded_texture(t.width, t.height, pixels->data());
  if (made.descriptor_set == VK_NULL_HANDLE) return white();

  // 13. The pool decodes it; its pixels are uploaded before the frame is
  // submitted.
  if (job) {
    if (!decode_pool) decode_pool = make_decode_pool(decode_pool_threads(hardware_thread_count()));
    pending_decodes.push_back(PendingDecode{job, made.image, t.width, t.height});
    push_decode_job(*decode_pool, std::move(job));
  }

  // 14. The pack's replacement, and the entry.
  made.hash_height = hash_height;
  if (find_replacement) made.replacement = find_replacement(memory, t, hash_height);
  auto [it, inserted] = texture_cache.insert_or_assign(content_key, std::move(made));
  (void)inserted;
  lookup->entry = &it->second;
  lookup->generation = cache_generation;
  return &it->second;
}

void VulkanRenderer::Impl::finish_pending_decodes() {
  if (pending_decodes.empty()) return;
  TimedScope stage;
  stage.stage = kStageTexture;
  stage.on = trace_render_enabled();
  if (stage.on) stage.start = perf_now();
  const std::int64_t start = steady_ns();
  for (PendingDecode& pending : pending_decodes) {
    DecodeJob& job = *pending.job;
    if (decode_pool) wait_for_decode_job(*decode_pool, job);
    const std::size_t count = std::size_t{pending.width} * pending.height;
    if (job.done == 0 || job.decoded == 0 || job.pixels.size() < count) job.pixels.assign(count, 0u);
    upload_texture(pending.image, pending.width, pending.height, job.pixels.data());
  }
  pending_decodes.clear();
  PerfStats::add_kind_time(StallKind::decode, elapsed_ns(start));
  end_timed_scope(stage);
}

}  // namespace velmora::gpu
