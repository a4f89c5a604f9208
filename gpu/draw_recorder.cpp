// The draw recorder: one GE primitive becomes Vulkan commands in the frame's
// command buffer. The vertices, indices and uniform blocks go into the
// frame's arenas; the pass switches when the draw targets another
// framebuffer; consecutive indexed draws with equal state become one indexed
// draw; only state that changed is bound. Nothing here allocates once the
// renderer's lists have grown.

#include "gpu/draw_recorder.h"

#include <cstring>

#include "base/switches.h"
#include "core/game_profile.h"
#include "core/guest_memory.h"
#include "ge/perf_stats.h"
#include "gpu/renderer_impl.h"
#include "gpu/sprites.h"
#include "texpack/replacement_loading.h"

namespace velmora::gpu {

namespace {

// The flag object is a function-local static, so it is constructed on the first call and every
// later call asks the same object. The five switches below work the same way.
bool no_draw_merge() {
  static CachedFlag flag("NO_DRAW_MERGE");
  return flag.get();
}
bool no_cull() {
  static CachedFlag flag("NO_CULL");
  return flag.get();
}
bool no_depth() {
  static CachedFlag flag("NO_DEPTH");
  return flag.get();
}
bool no_alpha_variants() {
  static CachedFlag flag("NO_ALPHA_VARIANTS");
  return flag.get();
}
bool no_clear_load() {
  static CachedFlag flag("NO_CLEAR_LOAD");
  return flag.get();
}
bool no_fb_palettes() {
  static CachedFlag flag("NO_FB_PALETTES");
  return flag.get();
}

// The start time is taken only while render tracing is on; otherwise the scope goes back with on
// false and the clock is not read.
TimedScope begin_stage(std::uint8_t stage) {
  TimedScope scope;
  scope.stage = stage;
  scope.on = trace_render_enabled();
  if (scope.on) scope.start = perf_now();
  return scope;
}

// Comparing bytes tells 0.0 from -0.0 and finds a NaN equal to an identical NaN. For state that is
// bound as bytes, a needless rebind is the worst result.
bool same_bits(const void* a, const void* b, std::size_t n) { return std::memcmp(a, b, n) == 0; }

constexpr std::uint32_t kBytesPerTarget16 = 2;
constexpr std::uint32_t kBytesPerTarget32 = 4;

}  // namespace

bool draw_states_equal(const DrawState& a, const DrawState& b) {
  return a.pipeline == b.pipeline && a.texture_set == b.texture_set && a.palette_set == b.palette_set &&
         a.offsets[0] == b.offsets[0] && a.offsets[1] == b.offsets[1] && a.offsets[2] == b.offsets[2] &&
         same_bits(&a.viewport, &b.viewport, sizeof a.viewport) && same_bits(&a.scissor, &b.scissor, sizeof a.scissor) &&
         blend_constants_equal(a.blend_constants, b.blend_constants) && same_bits(&a.push, &b.push, sizeof a.push);
}

// Only the low 24 bits count, so a fixed value of 0xFF000000 is colour 0 and gives 17. A colour
// between the two extremes keeps 10 and still needs a blend constant.
std::uint32_t map_fixed_factor(std::uint32_t factor, std::uint32_t fixed) {
  if (factor != 10) return factor;
  const std::uint32_t colour = fixed & 0xFFFFFFu;
  if (colour == 0xFFFFFFu) return 16;
  if (colour == 0) return 17;
  return 10;
}

PipelineKey make_pipeline_key(const DrawCall& draw, const KeySwitches& switches) {
  PipelineKey key;
  const bool clear = draw.clear_mode != 0;
  const bool through = draw.through != 0;
  // A clear leaves blend, cull and the factors at the key's defaults, whatever the draw's own
  // state says. Bits 0, 1 and 2 of clear_flags choose colour, alpha and depth.
  if (clear) {
    // Vulkan writes depth only while the depth test is enabled, so the test stays on for a clear
    // that writes depth.
    key.depth_test = 1;
    key.depth_write = (draw.clear_flags & 4u) != 0 ? 1 : 0;
    key.depth_func = 1;
    // The mask has 7 for the three colour channels and 8 for alpha: flags 1 give 7, flags 2 give
    // 8, flags 3 give 15, and a depth-only clear gives 0.
    key.color_mask = ((draw.clear_flags & 1u) != 0 ? 7u : 0u) + ((draw.clear_flags & 2u) != 0 ? 8u : 0u);
  } else {
    key.blend = draw.blend_enabled != 0 ? 1 : 0;
    key.src_factor = map_fixed_factor(draw.blend_src, draw.blend_fix_a);
    key.dst_factor = map_fixed_factor(draw.blend_dst, draw.blend_fix_b);
    // Two fixed colours that add up to 0xFFFFFF are complements in each channel, such as 0x404040
    // and 0xBFBFBF. No carry can fake this, because two bytes add up to 0x1FE at most. The
    // destination then follows from the source colour, and 18 marks that case. Colours of 0 or
    // 0xFFFFFF were already mapped away from 10 and do not get here.
    if (key.src_factor == 10 && key.dst_factor == 10 &&
        ((draw.blend_fix_a + draw.blend_fix_b) & 0xFFFFFFu) == 0xFFFFFFu) {
      key.dst_factor = 18;
    }
    key.blend_op = draw.blend_op;
    key.depth_test = draw.depth_test != 0 && !through ? 1 : 0;
    key.depth_write = draw.depth_write != 0 ? 1 : 0;
    key.depth_func = draw.depth_func;
    // Sprites and through-mode draws are not culled, whatever the cull state says.
    key.cull = draw.cull_enabled != 0 && !through && draw.prim != kPrimSprites ? 1 : 0;
    key.front_clockwise = draw.cull_face != 0 ? 1 : 0;
    key.color_mask = 15;
  }
  // Function 1 keeps every fragment; every other function (0 keeps none)
  // needs the test.
  key.alpha_test = switches.no_alpha_variants || (!clear && draw.alpha_test != 0 && draw.alpha_func != 1) ? 1 : 0;
  key.raw_vertices = draw.raw_vertices != nullptr ? 1 : 0;
  if (switches.no_cull) key.cull = 0;
  // Clears are exempt, because without the test their depth write would be lost as well.
  if (switches.no_depth && !clear) key.depth_test = 0;
  return key;
}

// Each test refuses when in doubt: a wrong 0 costs a load, while a wrong bit would drop pixels
// that the sprite does not overwrite.
std::uint32_t clear_bits(const DrawCall& draw, bool clear_load_allowed) {
  if (draw.clear_mode == 0 || draw.through == 0 || draw.prim != kPrimSprites || !clear_load_allowed) return 0;
  // The second scissor corner is inclusive, so 479 and 271 already reach the last column and row
  // of 480x272.
  if (draw.scissor_x1 != 0 || draw.scissor_y1 != 0 || draw.scissor_x2 < 479 || draw.scissor_y2 < 271) return 0;
  if (draw.vertices.size() != 2 || !draw.indices.empty()) return 0;
  const DecodedVertex& a = draw.vertices[0];
  const DecodedVertex& b = draw.vertices[1];
  // The two corners may come in either order, hence the minimum and maximum. The upper bounds are
  // written as a negated >= so that a maximum that is NaN refuses too.
  if (std::min(a.x, b.x) > 0.0f || std::min(a.y, b.y) > 0.0f || !(std::max(a.x, b.x) >= 480.0f) ||
      !(std::max(a.y, b.y) >= 272.0f)) {
    return 0;
  }
  std::uint32_t bits = 0;
  // Colour and alpha share one attachment, so both must be cleared before its load can go. With
  // flags 1 alone the old alpha has to survive, and the bit stays 0.
  if ((draw.clear_flags & 3u) == 3u) bits |= 1u;
  if ((draw.clear_flags & 4u) != 0) bits |= 2u;
  return bits;
}

// A draw joins when its vertices start exactly where the pending ones end and nothing it binds
// differs. The result is its first vertex counted from base_offset: with a raw stride of 16, a
// base_offset of 4096 and a draw at 4256, it is 160 / 16 = 10.
std::int64_t merge_base_index(const MergedDraw& merged, const MergeCandidate& draw) {
  if (!merged.pending || draw.vertex_offset != merged.vertex_end || !draw.state_equal) return -1;
  if (draw.raw != merged.raw || (draw.raw && draw.raw_stride != merged.raw_stride)) return -1;
  if (draw.gpu_decode_checked) return -1;
  // While interpolation is on, one merged draw holds either recorded or unrecorded draws, not a
  // mix.
  if (draw.interpolation_recording && draw.recorded != merged.recorded) return -1;
  const std::uint32_t stride = draw.raw ? draw.raw_stride : kGpuVertexBytes;
  // A stride of 0 would divide by zero, and an offset below the base would wrap in the unsigned
  // subtraction.
  if (stride == 0 || draw.vertex_offset < merged.base_offset) return -1;
  const std::uint64_t base = (draw.vertex_offset - merged.base_offset) / stride;
  // Indices are 16 bits wide, so the highest vertex may be 65535. A base of 65000 takes 536 more
  // vertices; with 537 a new merged draw begins.
  if (base + draw.vertex_count > kMergedVertexLimit) return -1;
  return static_cast<std::int64_t>(base);
}

std::uint32_t palette_code(const TextureState& texture, std::uint32_t target_format) {
  if (texture.swizzled != 0 || target_format > 3) return 0;
  const bool target32 = target_format == 3;
  // A direct read needs the same pixel size, not the same format: any two of the 16-bit formats 0
  // to 2 match, while format 3 matches only itself.
  if (texture.format <= 3) return (texture.format == 3) == target32 ? 1u : 0u;
  // The index must be as wide as the target's pixel, so one pixel supplies one index: 32-bit
  // indices for format 3, 16-bit ones for the others.
  if (texture.format != (target32 ? 7u : 6u)) return 0;
  // With target format 3, shift 8, mask 255 and start 0 the code is 9 + 48 + 512 + 522240 =
  // 522809. The highest field ends at bit 23, so every code stays below 2^24 and survives the
  // conversion to float in choose_draw_sets exactly.
  return 9u | (target_format << 4) | ((texture.clut_shift & 0x1Fu) << 6) | ((texture.clut_mask & 0xFFu) << 11) |
         ((texture.clut_start & 0x1Fu) << 19);
}

FramebufferTexture find_framebuffer_texture(std::map<std::uint32_t, RenderTarget>& targets,
                                            const TextureState& texture, const tandril::GuestMemory& memory,
                                            bool no_fb_palettes) {
  FramebufferTexture none;
  if (texture.enabled == 0 || texture.height == 0) return none;
  // Dropping the top three bits makes addresses that differ only there compare equal. The targets'
  // addresses get the same mask.
  const std::uint32_t a = texture.address & 0x1FFFFFFFu;
  RenderTarget* found = nullptr;
  std::uint32_t found_address = 0;
  for (auto& [address, target] : targets) {
    // A target without a signature cannot be checked against guest memory, so it is no candidate.
    if (!target.initialised || target.guest_signature.empty()) continue;
    if (no_fb_palettes && texture.format > 3) continue;
    if (texture.swizzled != 0 || target.format > 3) continue;
    const std::uint32_t palette_format = target.format == 3 ? 7u : 6u;
    if (texture.format > 3 && texture.format != palette_format) continue;
    if (texture.format <= 3 && (texture.format == 3) != (target.format == 3)) continue;
    const std::uint32_t t = address & 0x1FFFFFFFu;
    const std::uint64_t b = target.format == 3 ? kBytesPerTarget32 : kBytesPerTarget16;
    // The texture may start anywhere within the target's 272 rows. For a 16-bit target with stride
    // 512 that is an offset below 512 * 2 * 272 = 278528 bytes. Testing a < t first keeps the
    // subtraction from wrapping.
    if (a < t || a - t >= std::uint64_t{target.stride} * b * 272) continue;
    // Unequal strides would shift each row against the one before, and an offset within a pixel
    // has no texel to map to.
    if (target.stride != texture.buffer_width || (a - t) % b != 0) continue;
    // When several targets cover the address, the one drawn to last wins, since its picture is the
    // newest.
    if (found != nullptr && target.draw_serial <= found->draw_serial) continue;
    found = &target;
    found_address = address;
  }
  if (found == nullptr) return none;
  const std::uint32_t t = found_address & 0x1FFFFFFFu;
  const std::uint64_t b = found->format == 3 ? kBytesPerTarget32 : kBytesPerTarget16;
  const std::uint64_t end = a + b * texture.height * texture.buffer_width;
  // The signature holds one guest word for every 256 bytes from the target's start. Only words
  // inside the texture's own range are compared, so a change elsewhere in the target does not
  // matter. One difference means the memory has changed since, and the texture must then be read
  // from there. No older target is tried instead.
  for (std::size_t i = 0; i < found->guest_signature.size(); ++i) {
    const std::uint64_t word_at = t + 256ull * i;
    if (word_at < a || word_at >= end) continue;
    const auto at = static_cast<std::uint32_t>(word_at);
    if (!memory.valid(at, 4) || memory.read32(at) != found->guest_signature[i]) return none;
  }
  // The byte offset becomes a pixel position: with stride 512 and 2 bytes per pixel, an offset of
  // 20500 is pixel 10250, which is x 10, y 20.
  const std::uint64_t p = (a - t) / b;
  const auto x = static_cast<std::uint32_t>(p % found->stride);
  const auto y = static_cast<std::uint32_t>(p / found->stride);
  // A stride of 512 leaves columns 480 to 511 in memory but outside the picture, so a texture
  // starting there cannot be read from the target.
  if (x >= 480 || y >= 272) return none;
  return {found, found_address, x, y};
}

// Scale and offset go from texture units to texels, are moved by the texture's position in the
// target, and are divided by the picture's size. For a texture 128 wide at x 10 with scale 1 and
// offset 0, u 0.5 becomes (64 + 10) / 480, about 0.154.
void rescale_uv_to_target(Push& push, const TextureState& texture, std::uint32_t x, std::uint32_t y) {
  const float w = texture.width;
  const float h = texture.height;
  float* uv = push.uv_transform;
  const float u_offset = (w * uv[2] + static_cast<float>(x)) / 480.0f;
  const float v_offset = (h * uv[3] + static_cast<float>(y)) / 272.0f;
  uv[0] = w * uv[0] / 480.0f;
  uv[1] = h * uv[1] / 272.0f;
  uv[2] = u_offset;
  uv[3] = v_offset;
}

// ---- The recorder ----

void VulkanRenderer::Impl::bind_draw_state(const DrawState& state) {
  const TimedScope stage = begin_stage(kStageRecord);
  const VkCommandBuffer cb = command_buffer;
  // While this is false, last_state does not describe the command buffer, so viewport, scissor,
  // blend constants, both texture sets and push constants are all set again.
  const bool valid = draw_state_valid;
  if (!valid || !same_bits(&state.viewport, &last_state.viewport, sizeof state.viewport))
    vkCmdSetViewport(cb, 0, 1, &state.viewport);
  if (!valid || !blend_constants_equal(state.blend_constants, last_state.blend_constants))
    vkCmdSetBlendConstants(cb, state.blend_constants);
  if (!valid || !same_bits(&state.scissor, &last_state.scissor, sizeof state.scissor))
    vkCmdSetScissor(cb, 0, 1, &state.scissor);
  // The pipeline has its own record, as the uniform set does, because the unmerged path in
  // record_draw_steps keeps both up to date even though it invalidates last_state.
  if (state.pipeline != bound_pipeline) {
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, state.pipeline);
    bound_pipeline = state.pipeline;
  }
  if (!valid || state.texture_set != last_state.texture_set)
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, 0, 1, &state.texture_set, 0, nullptr);
  if (!valid || state.palette_set != last_state.palette_set)
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, 2, 1, &state.palette_set, 0, nullptr);
  bind_uniform_set(state.offsets);
  if (!valid || !same_bits(&state.push, &last_state.push, sizeof state.push))
    vkCmdPushConstants(cb, pipeline_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                       sizeof state.push, &state.push);
  last_state = state;
  draw_state_valid = true;
  end_timed_scope(stage);
}

void VulkanRenderer::Impl::bind_uniform_set(const std::uint32_t (&offsets)[3]) {
  // The dynamic offsets are part of the binding, so the same set with other offsets must be bound
  // again.
  if (uniform_set_bound && std::memcmp(offsets, bound_uniform_offsets, sizeof bound_uniform_offsets) == 0) return;
  vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, 1, 1, &draw_set, 3,
                          offsets);
  std::memcpy(bound_uniform_offsets, offsets, sizeof bound_uniform_offsets);
  uniform_set_bound = true;
}

void VulkanRenderer::Impl::choose_draw_sets(tandril::GuestMemory& memory, const DrawCall& draw,
                                            const DrawFlags& flags, const FramebufferTexture& fb, Push& push,
                                            DrawState& state) {
  // The white texture fills both slots first, so an untextured draw, a clear or a draw without a
  // palette still has a set to bind in each.
  state.texture_set = white_texture.descriptor_set;
  state.palette_set = white_texture.descriptor_set;
  if (!flags.textured || flags.clear) return;
  if (fb.target != nullptr) {
    // A null set here is no failure of the draw: it falls through to the ordinary texture lookup
    // below.
    const VkDescriptorSet set = sample_render_target(*fb.target, draw.texture.format == 0);
    if (set != VK_NULL_HANDLE) {
      state.texture_set = set;
      const std::uint32_t code = palette_code(draw.texture, fb.target->format);
      push.texture_params[0] = static_cast<float>(code);
      // Bit 3 is set in palette codes, which start from 9, but not in the direct-read code 1.
      if ((code & 8u) != 0) {
        // The palette is looked up as a texture of its own, 512 texels wide and one high, in one
        // of the colour formats 0 to 3. The request is a member that is reused, and its texture
        // state is reset so that nothing stays from the previous palette.
        DrawCall& request = palette_request;
        request.texture = TextureState{};
        request.texture.enabled = 1;
        request.texture.address = draw.texture.clut_address;
        request.texture.buffer_width = 512;
        request.texture.width = 512;
        request.texture.height = 1;
        request.texture.format = static_cast<std::uint8_t>(draw.texture.clut_format & 3u);
        state.palette_set = lookup_texture(memory, request)->descriptor_set;
        // The filter bit travels in the same float as the value already there, so the push block
        // must have been filled before this function runs.
        if ((draw.texture.mag_filter & 1u) != 0) push.texture_params[1] += 256.0f;
      }
      rescale_uv_to_target(push, draw.texture, fb.x, fb.y);
      return;
    }
  }
  const TimedScope stage = begin_stage(kStageTexture);
  const TextureEntry* entry = lookup_texture(memory, draw);
  state.texture_set = entry->descriptor_set;
  // The pack's replacement once it is on the GPU; until then the game's own.
  if (entry->replacement && texture_pack) {
    const VkDescriptorSet replaced =
        pack_residency.resident_descriptor(*entry->replacement, *texture_pack, frame_number);
    if (replaced != VK_NULL_HANDLE) {
      state.texture_set = replaced;
      ++pack_residency.replacement_draws;
    }
  }
  end_timed_scope(stage);
}

void VulkanRenderer::Impl::record_draw(const DrawCall& draw, tandril::GuestMemory& memory) {
  if (!ready) return;
  content_changed = true;
  const TimedScope draw_stage = begin_stage(kStageDraw);
  // The frame is opened even for a draw that turns out to have no vertices. If it cannot be
  // opened, the draw is dropped.
  if (!frame_open) begin_frame();
  if (!frame_open) return;
  // Every 16th draw while a present between game frames is pending, what is
  // due is presented.
  if (present_pending && ++pacing_poll_count % 16 == 0) present_tick(steady_ns(), false);
  if (draw.vertices.empty() && draw.raw_vertices == nullptr) {
    end_timed_scope(draw_stage);
    return;
  }
  record_draw_steps(draw, memory);
  end_timed_scope(draw_stage);
}

void VulkanRenderer::Impl::record_draw_steps(const DrawCall& draw, tandril::GuestMemory& memory) {
  DrawLists& lists = draw_lists;
  lists.expanded.clear();
  const DrawFlags flags = derive_draw_flags(draw);
  // The diagnostics can swallow the draw here, before anything is placed in the arenas.
  if (draw_diagnostics && diagnose_draw_before(draw, flags)) return;

  const VertexSource source = choose_vertex_path(draw, flags, lists, frame_draw_count, sprite_trace_frame());
  if (source.path == VertexPath::none) return;
  if (flags.through && source.path == VertexPath::expanded) prepare_uv_clamps(draw, flags, lists.expanded);
  count_draw_for_roll(scene, flags.through,
                      static_cast<std::uint32_t>(source.path == VertexPath::expanded ? lists.expanded.size()
                                                                                      : lists.indices.size()),
                      draw.projection);
  if (draw_diagnostics) diagnose_draw_after(draw, flags);

  const Mat4 world_view = world_view_matrix(draw);
  // A draw with neither light nor fog places no blocks and keeps the offsets already in the cache.
  // Its offsets then equal those of the draw before, which lets the two merge.
  if ((flags.lit || flags.fog) &&
      !place_uniform_blocks(arena, constant_cache, draw, flags, min_uniform_alignment)) {
    return;
  }
  if (draw.raw_vertices != nullptr) {
    GpuDecodeCheck* check = gpu_decode_check ? &frames[current_frame].decode_check : nullptr;
    if (!place_raw_block(arena, raw_block, draw, flags, min_uniform_alignment, check, current_frame, lists.indices))
      return;
  }

  // The search runs before this draw updates its own target's signature and serial further down,
  // so it sees the targets as earlier draws left them.
  FramebufferTexture fb;
  if (flags.textured && !flags.clear && !no_fb_textures)
    fb = find_framebuffer_texture(targets, draw.texture, memory, no_fb_palettes());

  const bool merging = !no_draw_merge() && !perf_alternate(kAltMerge);
  // Whether the draw's vertices are recorded for interpolation: skinned 3D
  // draws, and through-mode sprites while those are blended.
  const bool recording = interpolating && recording_frame.complete;
  const bool recorded = recording && draw.raw_vertices == nullptr &&
                        ((!flags.through && (draw.vertex_type & 0x600u) != 0) ||
                         (flags.through && params.blend_through != 0 && !flags.clear));
  // This is the position in the recording at which the draw's vertices will start, so it must be
  // read before place_draw is given the list.
  const std::int32_t first_vertex = recorded ? static_cast<std::int32_t>(recording_frame.vertices.size()) : -1;

  // Placement sees where the pending merged draw ends, because merge_base_index later accepts only
  // vertices that start exactly there.
  MergeView view;
  view.merging_allowed = merging;
  view.pending = merged.pending;
  view.raw = merged.raw;
  view.raw_stride = merged.raw_stride;
  view.vertex_end = merged.vertex_end;
  view.gpu_decode_checked = gpu_decode_check;
  PlacedDraw placed;
  if (!place_draw(arena, draw, flags, source, lists, view, recorded ? &recording_frame.vertices : nullptr, placed))
    return;

  KeySwitches switches;
  switches.no_alpha_variants = no_alpha_variants() || perf_alternate(kAltAlpha);
  switches.no_cull = no_cull();
  switches.no_depth = no_depth();
  const PipelineKey key = make_pipeline_key(draw, switches);
  // The state is built in a member and compared with last_state; bind_draw_state copies it there
  // once it is bound.
  DrawState& state = next_state;
  state.pipeline = find_pipeline(key);
  // Without a pipeline the draw is dropped before any command of its own is recorded, and the
  // pending merged draw stays as it was.
  if (state.pipeline == VK_NULL_HANDLE) return;

  Mat4 projection = to_mat4(draw.projection);
  AspectFill fill;
  fill.profile_fill = game_profile().wide_screen_fill != 0;
  fill.aspect_mode = aspect_mode;
  fill.render_width = render_size.width;
  fill.render_height = render_size.height;
  // The aspect correction changes the projection in place, so it must come before the push block
  // is made from it.
  apply_fill_aspect(projection, flags, fill);
  state.push = make_push(draw, flags, world_view, projection);
  if (fb_trace_on && flags.textured && !flags.clear) trace_fb_texture(draw);

  choose_draw_sets(memory, draw, flags, fb, state.push, state);

  if (!render_pass_open || pass_target != draw.fb_address) {
    // The pending draw belongs to the old framebuffer and must be recorded before that pass ends.
    flush_merged_draw();
    if (render_pass_open) {
      vkCmdEndRenderPass(command_buffer);
      render_pass_open = false;
    }
    const bool clear_load = !no_clear_load() && !perf_alternate(kAltClearLoad);
    begin_target_pass(draw.fb_address, clear_bits(draw, clear_load));
    if (!render_pass_open) return;
  }

  if (auto found = targets.find(draw.fb_address); found != targets.end()) {
    RenderTarget& target = found->second;
    // The signature depends on the target's layout, so a new stride or format takes it again at
    // once. Otherwise it is taken at the first draw of each frame to this target.
    if (target.stride != draw.fb_width || target.format != draw.fb_format) {
      target.stride = draw.fb_width;
      target.format = draw.fb_format;
      take_guest_signature(memory, draw.fb_address, target);
    } else if (target.guest_signature.empty() || target.last_drawn_frame != frame_number) {
      take_guest_signature(memory, draw.fb_address, target);
    }
    target.last_drawn_frame = frame_number;
    // The serial rises with every draw to any target, which is how find_framebuffer_texture tells
    // the newest of several.
    target.draw_serial = ++draw_serial;
  }

  state.viewport = draw_viewport(draw, flags, render_size);
  state.scissor = draw_scissor(draw, render_size);
  const std::array<float, 4> constants = blend_constants(draw, key.src_factor);
  std::memcpy(state.blend_constants, constants.data(), sizeof state.blend_constants);
  state.offsets[0] = static_cast<std::uint32_t>(constant_cache.environment_offset);
  state.offsets[1] = static_cast<std::uint32_t>(constant_cache.object_offset);
  state.offsets[2] = static_cast<std::uint32_t>(raw_block.offset);

  const TimedScope stage = begin_stage(kStageRecord);
  const VkCommandBuffer cb = command_buffer;
  const bool raw = source.path == VertexPath::raw;
  // With merging off, each draw is recorded at once, and apart from the pipeline and the uniform
  // set everything is bound again without comparing.
  if (!merging) {
    vkCmdSetViewport(cb, 0, 1, &state.viewport);
    vkCmdSetBlendConstants(cb, state.blend_constants);
    vkCmdSetScissor(cb, 0, 1, &state.scissor);
    if (state.pipeline != bound_pipeline) {
      vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, state.pipeline);
      bound_pipeline = state.pipeline;
    }
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, 0, 1, &state.texture_set, 0, nullptr);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, 2, 1, &state.palette_set, 0, nullptr);
    bind_uniform_set(state.offsets);
    vkCmdPushConstants(cb, pipeline_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                       sizeof state.push, &state.push);
    // Another binding path was used: the merged path binds everything again.
    draw_state_valid = false;
    const VkDeviceSize vertex_offset = placed.vertex_offset;
    vkCmdBindVertexBuffers(cb, 0, 1, &vertex_buffer.buffer, &vertex_offset);
    if (placed.indexed) {
      vkCmdBindIndexBuffer(cb, vertex_buffer.buffer, placed.index_offset, VK_INDEX_TYPE_UINT16);
      // For raw vertices the first instance carries the byte offset of the vertices; other draws
      // pass 0.
      vkCmdDrawIndexed(cb, placed.index_count, 1, 0, 0, raw ? static_cast<std::uint32_t>(placed.vertex_offset) : 0u);
    } else {
      vkCmdDraw(cb, placed.vertex_count, 1, 0, 0);
    }
    PerfStats::add_host_draws(1);
    ++host_draw_count;
    record_draw_for_interpolation(draw, flags.lit, first_vertex, state, placed.vertex_offset,
                                  placed.indexed ? vertex_buffer.buffer : VK_NULL_HANDLE, placed.index_offset,
                                  placed.indexed ? placed.index_count : placed.vertex_count, placed.vertex_count,
                                  false, raw);
  } else if (!placed.indexed) {
    // The pending draw goes first, which keeps the game's drawing order and records it before this
    // draw's state replaces its own.
    flush_merged_draw();
    bind_draw_state(state);
    const VkDeviceSize vertex_offset = placed.vertex_offset;
    vkCmdBindVertexBuffers(cb, 0, 1, &vertex_buffer.buffer, &vertex_offset);
    vkCmdDraw(cb, placed.vertex_count, 1, 0, 0);
    PerfStats::add_host_draws(1);
    ++host_draw_count;
    record_draw_for_interpolation(draw, flags.lit, first_vertex, state, placed.vertex_offset, VK_NULL_HANDLE, 0,
                                  placed.vertex_count, placed.vertex_count, false, raw);
  } else {
    MergeCandidate candidate;
    candidate.vertex_offset = placed.vertex_offset;
    candidate.vertex_count = flags.vertex_count;
    candidate.raw = raw;
    candidate.raw_stride = draw.raw_stride;
    candidate.recorded = recorded;
    // Equality counts only while last_state describes what is bound; after the unmerged path it
    // does not, and a new merged draw begins.
    candidate.state_equal = draw_state_valid && draw_states_equal(last_state, state);
    candidate.gpu_decode_checked = gpu_decode_check && raw;
    candidate.interpolation_recording = interpolating;
    std::int64_t base = merge_base_index(merged, candidate);
    const bool joined = base >= 0;
    if (base < 0) {
      // A Vulkan draw uses the state bound when it is recorded, so the pending draw must be
      // flushed before the new state is bound. Its fields are reset only after that, since the
      // flush still needs them.
      flush_merged_draw();
      bind_draw_state(state);
      merged = MergedDraw{};
      merged.pending = true;
      merged.base_offset = placed.vertex_offset;
      // The end starts at the draw's own offset and moves to placed.vertex_end below, the same way
      // as for a draw that joins.
      merged.vertex_end = placed.vertex_offset;
      merged.index_offset = begin_merged_indices(arena);
      merged.raw = raw;
      merged.raw_stride = raw ? draw.raw_stride : 0;
      merged.recorded = recorded;
      base = 0;
    }
    record_draw_for_interpolation(draw, flags.lit, first_vertex, state, merged.base_offset, index_buffer.buffer,
                                  merged.index_offset, placed.index_count, placed.vertex_count, joined, raw);
    // The base turns the draw's own indices into positions in the merged vertices: with base 10,
    // indices 0, 1, 2 become 10, 11, 12. The vertex limit keeps the base of a draw with vertices
    // within 16 bits.
    append_merged_indices(arena, lists.indices, static_cast<std::uint16_t>(base));
    // The next draw has to start exactly here to join.
    merged.vertex_end = placed.vertex_end;
    merged.index_count += placed.index_count;
    ++merged.draw_count;
  }
  end_timed_scope(stage);

  finish_draw_placement(arena, placed);
  // Draws that returned early are not counted, so the number choose_vertex_path receives is that
  // of the draws recorded before.
  ++frame_draw_count;
  PerfStats::count_draw();
}

}  // namespace velmora::gpu
