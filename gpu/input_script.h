#pragma once

// Input scripts: input played into the running program as if a user gave
// it, each step at a chosen UI frame: keys, mouse motion and clicks,
// gamepad buttons, axes and motion sensors of a virtual gamepad, typed
// text, dropped files, window captures and quitting. FARROW_INPUT_SCRIPT
// holds the steps ("frame:action arguments", separated by semicolons);
// FARROW_INPUT_LIVE names a file another program appends steps to, one a
// line, whose frames count from the frame the line is read.
//
// The script pushes ordinary SDL events (the event pump handles them like
// real input), holds keys in the renderer's script keys and drives a
// virtual SDL gamepad. The UI layer starts it when it attaches to the
// renderer and advances it once per UI frame. Emulation thread only.

#include <SDL3/SDL.h>

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::gpu {

class VulkanRenderer;

struct ScriptStep {
  std::uint64_t frame = 0;
  std::string action;
  std::string arguments;
};

struct ScriptRelease {
  std::uint64_t frame = 0;        // the frame at which to release
  std::int32_t key = 0;           // SDL keycode, 0: none
  std::vector<std::int32_t> buttons;  // virtual gamepad buttons
  std::uint8_t mouse_button = 0;  // 0: none
};

struct InputScript {
  bool started = false;
  std::deque<ScriptStep> steps;  // pending, ascending frame order
  SDL_Joystick* virtual_gamepad = nullptr;
  std::vector<ScriptRelease> releases;
  bool wants_sensors = false;
  float accel[3] = {0.0f, 9.80665f, 0.0f};  // m/s²
  float gyro[3] = {0.0f, 0.0f, 0.0f};       // rad/s
  std::deque<std::string> text_pool;  // texts handed to pushed events; kept for the process
  std::uint64_t frame = 0;
  std::string live_path;
  std::uint64_t live_offset = 0;
  // Not part of the script's own state: the renderer it drives, the virtual
  // gamepad's joystick id and whether the live file's last refusal was told.
  VulkanRenderer* renderer = nullptr;
  SDL_JoystickID virtual_id = 0;
  bool live_refused = false;
  // A line longer than the limit is being passed over up to its line end.
  bool live_skipping = false;

  void attach_virtual_gamepad();
  void poll_live_file();
};

InputScript& input_script();

// Detaches the virtual gamepad and puts the script back to its start (tests).
void reset_input_script();

// Once per process: reads the two sources and prepares what they need.
void start_input_script(VulkanRenderer& renderer);

// One UI frame.
void input_script_frame();

// One step's text, "frame:action arguments", with base added to its frame;
// false (nothing stored) for a text without ":".
bool parse_script_step(std::string_view text, std::uint64_t base, ScriptStep& step);

// Splits a trailing blank and number of frames off the arguments: the hold
// (0 and 1 both give 1; 4 without a number) and the rest.
std::uint32_t split_hold_frames(std::string_view arguments, std::string& rest);

// Orders the steps by frame, keeping the order of steps of the same frame.
void sort_script_steps(std::deque<ScriptStep>& steps);

// Presses or releases a key as the script does: a pushed key event and the
// renderer's script key.
void script_key(SDL_Keycode key, bool down);
void script_mouse_button(std::uint8_t button, bool down);

// Whether a capture name is a plain file name (no folder part, no "..").
bool plain_capture_name(std::string_view name);

}  // namespace velmora::gpu
