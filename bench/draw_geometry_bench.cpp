// The vertex side of a draw: GpuVertex written per second on the index path
// (decoded vertices converted straight into the arena) and on the expanded
// path (strips and through-mode sprites expanded to triangles, then copied),
// and the cost per draw of choosing the path plus placing it, and of the
// shader constants of a lit draw.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "gpu/draw_geometry.h"
#include "gpu/shader_constants.h"
#include "gpu/sprites.h"

namespace {

using namespace velmora::gpu;

struct BenchArena {
  std::unique_ptr<std::uint8_t[]> data{new std::uint8_t[kDataArenaBytes]};
  std::unique_ptr<std::uint8_t[]> index{new std::uint8_t[kIndexArenaBytes]};
  DrawArena arena;
  BenchArena() {
    set_arena_slot(arena, 0);
    arena.data_base = data.get();
    arena.index_base = index.get();
  }
  // A new frame once half the slot is used.
  void keep_room() {
    if (arena_data_used(arena) > kDataArenaBytes / 2 || arena_index_used(arena) > kIndexArenaBytes / 2) {
      set_arena_slot(arena, 0);
    }
  }
};

DrawCall make_draw(std::uint8_t prim, std::uint32_t count, bool through) {
  DrawCall draw;
  draw.prim = prim;
  draw.through = through ? 1 : 0;
  draw.has_colour = 1;
  draw.texture.enabled = 1;
  draw.texture.width = 256;
  draw.texture.height = 256;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> coordinate(0.0f, 256.0f);
  for (std::uint32_t i = 0; i < count; ++i) {
    DecodedVertex v;
    v.x = coordinate(rng);
    v.y = coordinate(rng);
    v.z = 0.5f;
    v.u = coordinate(rng);
    v.v = coordinate(rng);
    v.colour = rng();
    draw.vertices.push_back(v);
  }
  draw.count = count;
  for (int i = 0; i < 16; i += 5) draw.world[i] = draw.view[i] = draw.projection[i] = 1.0f;
  draw.projection[11] = -1.0f;
  draw.world[14] = -10.0f;
  return draw;
}

// Writes one draw of the given path into the arena; items are GpuVertex
// written.
void run_path(benchmark::State& state, const DrawCall& draw) {
  BenchArena arena;
  DrawLists lists;
  MergeView merge;
  merge.merging_allowed = true;
  const DrawFlags flags = derive_draw_flags(draw);
  std::int64_t written = 0;
  for (auto _ : state) {
    arena.keep_room();
    const VertexSource source = choose_vertex_path(draw, flags, lists, 0, false);
    if (source.path == VertexPath::expanded && draw.through) prepare_uv_clamps(draw, flags, lists.expanded);
    PlacedDraw placed;
    if (!place_draw(arena.arena, draw, flags, source, lists, merge, nullptr, placed)) state.SkipWithError("no room");
    finish_draw_placement(arena.arena, placed);
    written += placed.vertex_count;
    benchmark::DoNotOptimize(arena.data.get());
  }
  state.SetItemsProcessed(written);
}

void index_path_strip(benchmark::State& state) {
  run_path(state, make_draw(kPrimStrip, static_cast<std::uint32_t>(state.range(0)), false));
}

void expanded_path_strip(benchmark::State& state) {
  run_path(state, make_draw(kPrimStrip, static_cast<std::uint32_t>(state.range(0)), true));
}

void expanded_path_sprites(benchmark::State& state) {
  run_path(state, make_draw(kPrimSprites, static_cast<std::uint32_t>(state.range(0)), true));
}

void expanded_path_3d_sprites(benchmark::State& state) {
  run_path(state, make_draw(kPrimSprites, static_cast<std::uint32_t>(state.range(0)), false));
}

BENCHMARK(index_path_strip)->Name("DrawGeometry/index_path_strip")->Arg(1024);
BENCHMARK(expanded_path_strip)->Name("DrawGeometry/expanded_path_strip")->Arg(1024);
BENCHMARK(expanded_path_sprites)->Name("DrawGeometry/expanded_path_through_sprites")->Arg(1024);
BENCHMARK(expanded_path_3d_sprites)->Name("DrawGeometry/expanded_path_3d_sprites")->Arg(1024);

// A frame's typical small draws: path choice plus placement per draw, for an
// indexed strip that merges (tight placement), an indexed draw issued at once,
// and a two-vertex through-mode sprite.
void per_draw(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const DrawCall draw = kind == 2 ? make_draw(kPrimSprites, 2, true) : make_draw(kPrimStrip, 24, false);
  BenchArena arena;
  DrawLists lists;
  MergeView merge;
  merge.merging_allowed = kind == 0;
  const DrawFlags flags = derive_draw_flags(draw);
  for (auto _ : state) {
    arena.keep_room();
    const VertexSource source = choose_vertex_path(draw, flags, lists, 0, false);
    if (source.path == VertexPath::expanded) prepare_uv_clamps(draw, flags, lists.expanded);
    PlacedDraw placed;
    place_draw(arena.arena, draw, flags, source, lists, merge, nullptr, placed);
    if (kind == 0) {
      if (!merge.pending) begin_merged_indices(arena.arena);
      append_merged_indices(arena.arena, lists.indices, 0);
      merge.pending = true;
      merge.vertex_end = placed.vertex_end;
    }
    finish_draw_placement(arena.arena, placed);
    benchmark::DoNotOptimize(placed);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(per_draw)->Name("DrawGeometry/per_draw")->Arg(0)->Arg(1)->Arg(2)->ArgNames({"merged0_atonce1_sprite2"});

// The constants of a lit 3D draw: world-view, Push, and the blocks (reused
// within the lighting and material generations, or made afresh).
void lit_constants(benchmark::State& state) {
  const bool fresh = state.range(0) != 0;
  DrawCall draw = make_draw(kPrimTriangles, 3, false);
  draw.lighting_enabled = 1;
  draw.fog_enabled = 1;
  BenchArena arena;
  ConstantCache cache;
  const DrawFlags flags = derive_draw_flags(draw);
  for (auto _ : state) {
    arena.keep_room();
    if (fresh) {
      ++draw.lighting_revision;
      draw.world[12] += 1.0f;
    }
    const Mat4 world_view = world_view_matrix(draw);
    Mat4 projection = to_mat4(draw.projection);
    apply_fill_aspect(projection, flags, AspectFill{true, kAspectModeFill, 1280, 544});
    const Push push = make_push(draw, flags, world_view, projection);
    place_uniform_blocks(arena.arena, cache, draw, flags, 256);
    benchmark::DoNotOptimize(push);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(lit_constants)->Name("DrawGeometry/lit_constants")->Arg(0)->Arg(1)->ArgNames({"fresh"});

}  // namespace
