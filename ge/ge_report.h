#pragma once

// Two small process-wide diagnosis records of GE processing: the ranges of
// guest RAM a game filled by copying out of VRAM (so a texture that is really
// a copy of a framebuffer can be traced back to its source), and the count of
// GE commands the processor ignored, reported at exit.

namespace velmora {

// True while TRACE_FB_TEXTURES is on: framebuffer-texture copies and look-ups
// are traced.
bool trace_fb_textures();

// Remembers that size bytes at copy_address were copied from source_address
// in VRAM. Keeps the newest 64 ranges; a copy to an address already listed
// replaces that record.
void register_fb_texture_range(unsigned copy_address, unsigned source_address, unsigned size);

// The newest range holding address (any view of it): stores its source and
// start and returns true; otherwise returns false and stores nothing.
bool find_fb_texture_range(unsigned address, unsigned* source_out, unsigned* start_out);

// Points the kernel's DMA copy at register_fb_texture_range. Called once at
// start-up, before the game runs.
void install_fb_texture_range_recorder();

// Counts one ignored GE command (key: the command number, or 0xE00 OR the
// behaviour of an unsupported signal), keeping the data of its first
// occurrence.
void count_ignored_ge_command(unsigned key, unsigned data);

// The exit report of GE commands the display-list walker ignored: nothing
// when there were none. Called once by main after the run.
void print_ignored_ge_commands();

// Forgets the framebuffer-texture ranges and the ignored-command counts.
void reset_ge_report();

}  // namespace velmora
