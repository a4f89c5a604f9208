// Input scripts: parsing the steps, running them at their UI frames, the
// virtual gamepad and the live file.

#include "gpu/input_script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include "base/bounded_read.h"
#include "base/env.h"
#include "gpu/pad_sampling.h"
#include "gpu/vulkan_renderer.h"

namespace velmora::gpu {

namespace {

constexpr float kGravity = 9.80665f;
constexpr float kRadiansPerDegree = 3.14159265358979f / 180.0f;
// Frames between press and release when a key, click or pad step names no count of its own.
constexpr std::uint32_t kDefaultHold = 4;
constexpr const char* kVirtualGamepadName = "Velmora input script";

// The live file is read at most this much per poll, and a line longer than
// the limit is no step: it is left out with a note.
constexpr std::uint64_t kLiveReadPiece = 64 * 1024;
// Has to stay below kLiveReadPiece. A full piece without a line end is then longer than this limit
// and gets passed over; with a higher limit poll_live_file would read the same piece again on each
// poll and never move on.
constexpr std::size_t kMaxLiveLine = 4096;

void say(const std::string& text) { std::cout << "[script] " << text << '\n' << std::flush; }

// The result is a view into the caller's text, and is empty when the text holds nothing but
// blanks.
std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Copied because strtoull needs a terminating zero, which a view need not have. Text that does not
// start with a number gives 0.
std::uint64_t read_decimal(std::string_view text) {
  const std::string copy(text);
  return std::strtoull(copy.c_str(), nullptr, 10);
}

// Moves at past what was read. Where no number stands, strtof consumes nothing, so the value is 0
// and at stays put.
float read_float(const std::string& text, std::size_t& at) {
  const char* start = text.c_str() + at;
  char* end = nullptr;
  const float value = std::strtof(start, &end);
  at += static_cast<std::size_t>(end - start);
  return value;
}

// Up to n floats separated by blanks; missing ones are 0.
void read_floats(const std::string& text, float* out, int n) {
  // A word that is no number stops the reading there: "10 x 5" gives 10, 0, 0.
  std::size_t at = 0;
  for (int i = 0; i < n; ++i) out[i] = read_float(text, at);
}

SDL_WindowID window_id(VulkanRenderer* renderer) {
  SDL_Window* window = renderer != nullptr ? renderer->window() : nullptr;
  return window != nullptr ? SDL_GetWindowID(window) : 0;
}

// The actions that do nothing without the virtual gamepad. start_input_script attaches one when a
// step uses any of these, so a new gamepad action in run_script_step belongs here too.
bool needs_gamepad(const std::string& action) {
  return action == "pad" || action == "axis" || action == "tilt" || action == "gyro";
}

void push(SDL_Event& event) { SDL_PushEvent(&event); }

// The live file, when it is a regular file that the current user owns and
// nobody else may write: an open descriptor, else -1 (with refusal set to
// why, when something is there that is not safe to follow).
int open_live_file(const std::string& path, std::string& refusal) {
  refusal.clear();
  // Only a regular file: opening a FIFO could wait for ever.
  velmora::RegularFile file = velmora::open_regular_file(path);
  // Other failures leave refusal empty, and the callers then say nothing and go on without the
  // file.
  if (file.refusal == velmora::FileRefusal::not_regular || file.refusal == velmora::FileRefusal::folder) {
    refusal = file.problem;
  }
  if (!file) return -1;
  struct stat info {};
  // Asked of the open descriptor and not of the path, so the answer holds for the very file that
  // is read, even if the path is replaced meanwhile.
  if (::fstat(file.fd, &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    refusal = "the live input file must belong to you and be writable by nobody else";
    return -1;
  }
  // The descriptor now belongs to the caller, which has to close it.
  return file.release();
}

// Told once per spell of refusals, since the file is polled again and again. poll_live_file clears
// live_refused when the file opens, so a later refusal is told anew.
void tell_refusal(InputScript& s, const std::string& refusal) {
  if (s.live_refused) return;
  s.live_refused = true;
  say("not following " + s.live_path + ": " + refusal);
}

std::uint64_t file_size(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

void queue_release(InputScript& s, ScriptRelease release) { s.releases.push_back(std::move(release)); }

// Carries out one step at the current frame. Key, click and pad steps press now and queue a
// release hold frames later: pressed at frame 10 with hold 4, a key goes up at frame 14. Axis,
// tilt and gyro steps set a value that stays until another step changes it. A step that cannot be
// understood is reported and otherwise ignored.
void run_script_step(InputScript& s, const ScriptStep& step) {
  std::cout << "[script] frame " << s.frame << ": " << step.action << ' ' << step.arguments << '\n' << std::flush;
  const std::string& action = step.action;
  const std::string& args = step.arguments;
  VulkanRenderer* renderer = s.renderer;

  if (action == "key") {
    std::string name;
    const std::uint32_t hold = split_hold_frames(args, name);
    // Names may contain blanks, as "Left Shift" does. One that ends in a number needs its hold
    // written out: "Keypad 1 4" is the key "Keypad 1" for 4 frames, while "Keypad 1" alone would
    // be read as "Keypad" for 1 frame.
    const SDL_Keycode key = SDL_GetKeyFromName(name.c_str());
    if (key == SDLK_UNKNOWN) {
      say("unknown key " + args);
      return;
    }
    script_key(key, true);
    ScriptRelease release;
    release.frame = s.frame + hold;
    release.key = static_cast<std::int32_t>(key);
    queue_release(s, std::move(release));
  } else if (action == "mouse") {
    float d[2];
    read_floats(args, d, 2);
    SDL_Event e{};
    e.type = SDL_EVENT_MOUSE_MOTION;
    e.motion.timestamp = SDL_GetTicksNS();
    e.motion.windowID = window_id(renderer);
    e.motion.which = kScriptMouseId;
    e.motion.xrel = d[0];
    e.motion.yrel = d[1];
    push(e);
  } else if (action == "click") {
    std::string name;
    const std::uint32_t hold = split_hold_frames(args, name);
    static constexpr const char* kNames[] = {"left", "middle", "right", "x1", "x2"};
    // SDL counts mouse buttons from 1 in the order of kNames, so 0 is free to mean no match here
    // and no button in a ScriptRelease.
    std::uint8_t button = 0;
    for (std::uint8_t i = 0; i < 5; ++i) {
      if (name == kNames[i]) button = static_cast<std::uint8_t>(i + 1);
    }
    if (button == 0) {
      say("unknown mouse button " + args);
      return;
    }
    script_mouse_button(button, true);
    ScriptRelease release;
    release.frame = s.frame + hold;
    release.mouse_button = button;
    queue_release(s, std::move(release));
  } else if (action == "pad") {
    if (s.virtual_gamepad == nullptr) return;
    std::string names;
    const std::uint32_t hold = split_hold_frames(args, names);
    ScriptRelease release;
    release.frame = s.frame + hold;
    std::size_t at = 0;
    // Splits names at each plus sign. For "a+start" the pieces are "a" (at becomes 2) and "start"
    // (at becomes 8, past the size of 7, which ends the loop). An unknown name is reported and the
    // other buttons are still pressed, sharing one release.
    while (at <= names.size()) {
      const std::size_t plus = std::min(names.find('+', at), names.size());
      const std::string name = names.substr(at, plus - at);
      at = plus + 1;
      const SDL_GamepadButton button = SDL_GetGamepadButtonFromString(name.c_str());
      if (button == SDL_GAMEPAD_BUTTON_INVALID) {
        say("unknown button " + name);
        continue;
      }
      SDL_SetJoystickVirtualButton(s.virtual_gamepad, button, true);
      release.buttons.push_back(button);
    }
    if (!release.buttons.empty()) queue_release(s, std::move(release));
  } else if (action == "axis") {
    if (s.virtual_gamepad == nullptr) return;
    const std::size_t blank = args.find(' ');
    const std::string name = args.substr(0, blank);
    const float value = blank == std::string::npos ? 0.0f : std::strtof(args.c_str() + blank + 1, nullptr);
    const SDL_GamepadAxis axis = SDL_GetGamepadAxisFromString(name.c_str());
    if (axis == SDL_GAMEPAD_AXIS_INVALID) {
      say("unknown axis " + args);
      return;
    }
    const float clamped = std::clamp(value, -1.0f, 1.0f);
    // Full deflection is 32767 on both sides, so -1 gives -32767 and 0.5 gives 16383. A step
    // without a value has put the axis back to 0.
    SDL_SetJoystickVirtualAxis(s.virtual_gamepad, axis, static_cast<Sint16>(std::trunc(clamped * 32767.0f)));
  } else if (action == "tilt") {
    if (s.virtual_gamepad == nullptr) return;
    float a[2];
    read_floats(args, a, 2);
    const float r = a[0] * kRadiansPerDegree;
    const float p = a[1] * kRadiansPerDegree;
    // Gravity as a pad turned by these two angles would feel it: 0 0 gives (0, 9.80665, 0), and 90
    // 0 gives -9.80665 on the first axis with the others near 0. The length stays that of gravity
    // at each angle. The values are only stored here; input_script_frame sends them.
    s.accel[0] = -std::sin(r) * kGravity;
    s.accel[1] = std::cos(p) * std::cos(r) * kGravity;
    s.accel[2] = std::sin(p) * std::cos(r) * kGravity;
  } else if (action == "gyro") {
    if (s.virtual_gamepad == nullptr) return;
    float g[3];
    read_floats(args, g, 3);
    for (int i = 0; i < 3; ++i) s.gyro[i] = g[i] * kRadiansPerDegree;
  } else if (action == "text") {
    // The event carries a bare pointer and is handled after this function returns, so the string
    // has to live on in the pool. The drop step does the same.
    s.text_pool.push_back(args);
    SDL_Event e{};
    e.type = SDL_EVENT_TEXT_INPUT;
    e.text.timestamp = SDL_GetTicksNS();
    e.text.windowID = window_id(renderer);
    e.text.text = s.text_pool.back().c_str();
    push(e);
  } else if (action == "drop") {
    s.text_pool.push_back(args);
    SDL_Event e{};
    e.type = SDL_EVENT_DROP_FILE;
    e.drop.timestamp = SDL_GetTicksNS();
    e.drop.windowID = window_id(renderer);
    e.drop.data = s.text_pool.back().c_str();
    push(e);
  } else if (action == "shot") {
    // A script may name its capture, but only within the capture folder.
    if (!args.empty() && !plain_capture_name(args)) {
      say("shot " + args + " refused: the name must be a plain file name");
      return;
    }
    // Without SCREENSHOT_DIR, or with it empty, captures go to the current directory.
    const char* folder = env_value("SCREENSHOT_DIR");
    const std::string name = args.empty() ? "frame_" + std::to_string(s.frame) : args;
    const std::string path = std::string(folder != nullptr && *folder != '\0' ? folder : ".") + "/" + name + ".bmp";
    if (renderer != nullptr) renderer->request_window_capture(path);
  } else if (action == "quit") {
    SDL_Event e{};
    e.type = SDL_EVENT_QUIT;
    e.quit.timestamp = SDL_GetTicksNS();
    push(e);
  } else {
    say("unknown action " + action);
  }
}

}  // namespace

InputScript& input_script() {
  static InputScript script;
  return script;
}

// Forgets the steps, the held releases and the started mark, so that start_input_script can run
// again.
void reset_input_script() {
  InputScript& s = input_script();
  // The joystick handles are valid only while SDL's joystick subsystem runs. Once it has shut down
  // it has freed them itself, and closing them here would touch freed memory.
  if (SDL_WasInit(SDL_INIT_JOYSTICK) != 0) {
    if (s.virtual_gamepad != nullptr) SDL_CloseJoystick(s.virtual_gamepad);
    if (s.virtual_id != 0) SDL_DetachVirtualJoystick(s.virtual_id);
  }
  s = InputScript{};
}

// Refuses both kinds of path separator and two dots in a row, even inside a name such as "a..b".
// The name is joined to the capture folder as it stands, so this check is what keeps the file
// inside it.
bool plain_capture_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

// Reads "frame:action arguments", the frame counted from base: " 30: key Return 8" with base 100
// becomes frame 130, action "key", arguments "Return 8". Only the first colon divides, so
// arguments may contain more. Returns false with step untouched when the text is blank or has no
// colon; the action's name is not checked until the step runs.
bool parse_script_step(std::string_view text, std::uint64_t base, ScriptStep& step) {
  const std::string_view trimmed = trim_blanks(text);
  const std::size_t colon = trimmed.find(':');
  if (trimmed.empty() || colon == std::string_view::npos) return false;
  const std::string_view rest = trim_blanks(trimmed.substr(colon + 1));
  const std::size_t blank = rest.find(' ');
  step.frame = base + read_decimal(trimmed.substr(0, colon));
  if (blank == std::string_view::npos) {
    step.action = std::string(rest);
    step.arguments.clear();
  } else {
    step.action = std::string(rest.substr(0, blank));
    step.arguments = std::string(trim_blanks(rest.substr(blank + 1)));
  }
  return true;
}

// Takes a last word made of digits as the hold and leaves the words before it in rest: "Left Shift
// 10" gives "Left Shift" and 10. A lone word is never a hold, so "5" is the key 5 with the
// default.
std::uint32_t split_hold_frames(std::string_view arguments, std::string& rest) {
  const std::size_t blank = arguments.rfind(' ');
  if (blank != std::string_view::npos) {
    const std::string_view last = arguments.substr(blank + 1);
    // Nine digits reach 999999999 at most, which fits 32 bits; a longer number stays part of the
    // name.
    const bool digits =
        !last.empty() && last.size() <= 9 && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      rest = std::string(trim_blanks(arguments.substr(0, blank)));
      // A hold of 0 becomes 1, so the press and its release never fall in the same frame.
      return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(read_decimal(last)));
    }
  }
  rest = std::string(arguments);
  return kDefaultHold;
}

void sort_script_steps(std::deque<ScriptStep>& steps) {
  // Stable, so steps of the same frame run in the order they were written, and those from the live
  // file after the ones already waiting.
  std::stable_sort(steps.begin(), steps.end(),
                   [](const ScriptStep& a, const ScriptStep& b) { return a.frame < b.frame; });
}

// A pushed event does not change SDL's own keyboard state, so the key is reported twice: as an
// event, and to the renderer by scancode. Each press needs a matching call with down false, which
// the release queue makes.
void script_key(SDL_Keycode key, bool down) {
  VulkanRenderer* renderer = input_script().renderer;
  const SDL_Scancode scancode = SDL_GetScancodeFromKey(key, nullptr);
  SDL_Event e{};
  e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
  e.key.timestamp = SDL_GetTicksNS();
  e.key.windowID = window_id(renderer);
  e.key.key = key;
  e.key.scancode = scancode;
  e.key.down = down;
  e.key.mod = SDL_KMOD_NONE;
  e.key.repeat = false;
  push(e);
  if (renderer != nullptr) renderer->set_script_key(static_cast<int>(scancode), down);
}

void script_mouse_button(std::uint8_t button, bool down) {
  SDL_Event e{};
  e.type = down ? SDL_EVENT_MOUSE_BUTTON_DOWN : SDL_EVENT_MOUSE_BUTTON_UP;
  e.button.timestamp = SDL_GetTicksNS();
  e.button.windowID = window_id(input_script().renderer);
  e.button.which = kScriptMouseId;
  e.button.button = button;
  e.button.down = down;
  e.button.clicks = 1;
  push(e);
}

void InputScript::attach_virtual_gamepad() {
  // SDL otherwise drops gamepad presses while the window is not in focus, and a script may well
  // run in the background.
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  SDL_VirtualJoystickSensorDesc sensors[2] = {{SDL_SENSOR_ACCEL, 60.0f}, {SDL_SENSOR_GYRO, 60.0f}};
  SDL_VirtualJoystickDesc desc;
  SDL_INIT_INTERFACE(&desc);
  desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
  desc.naxes = 6;
  desc.nbuttons = 26;
  // The masks have one bit for each button and axis, the low 26 and the low 6, so they change
  // together with the two counts above.
  desc.button_mask = 0x3FFFFFF;
  desc.axis_mask = 0x3F;
  desc.name = kVirtualGamepadName;
  // A virtual joystick's sensors are fixed when it is attached, so wants_sensors has to be settled
  // before this call.
  if (wants_sensors) {
    desc.nsensors = 2;
    desc.sensors = sensors;
  }
  const SDL_JoystickID id = SDL_AttachVirtualJoystick(&desc);
  if (id == 0) {
    say(std::string("cannot attach a virtual gamepad: ") + SDL_GetError());
    return;
  }
  // Kept even if opening fails below, so that reset_input_script can still detach the device. The
  // gamepad steps then find no handle and do nothing.
  virtual_id = id;
  virtual_gamepad = SDL_OpenJoystick(id);
  if (virtual_gamepad == nullptr) say(std::string("cannot attach a virtual gamepad: ") + SDL_GetError());
}

void start_input_script(VulkanRenderer& renderer) {
  InputScript& s = input_script();
  if (s.started) return;
  s.started = true;
  s.renderer = &renderer;
  bool gamepad = false;
  bool mouse = false;

  // Live mode: only what is written after the start counts.
  if (const char* live = env_value("INPUT_LIVE"); live != nullptr && *live != '\0') {
    s.live_path = live;
    std::string refusal;
    const int fd = open_live_file(s.live_path, refusal);
    if (fd >= 0) {
      // Sets the reading position to the present end of the file, which passes over what it
      // already holds.
      s.live_offset = file_size(fd);
      ::close(fd);
    } else if (!refusal.empty()) {
      tell_refusal(s, refusal);
    }
    // Which actions the live file will bring cannot be known yet, so the sensors, the gamepad and
    // the mouse are made ready in advance.
    s.wants_sensors = true;
    say("reading live input from " + s.live_path);
    gamepad = true;
    mouse = true;
  }

  if (const char* text = env_value("INPUT_SCRIPT"); text != nullptr) {
    const std::string_view all(text);
    std::size_t at = 0;
    while (at <= all.size()) {
      const std::size_t end = std::min(all.find(';', at), all.size());
      ScriptStep step;
      // Base 0 makes these frame numbers absolute. The empty piece after a closing semicolon fails
      // to parse and is left out. Semicolons divide the steps here, so a text step with one in it
      // has to come from the live file.
      if (parse_script_step(all.substr(at, end - at), 0, step)) {
        if (needs_gamepad(step.action)) gamepad = true;
        if (step.action == "tilt" || step.action == "gyro") s.wants_sensors = true;
        if (step.action == "mouse" || step.action == "click") mouse = true;
        s.steps.push_back(std::move(step));
      }
      at = end + 1;
    }
    sort_script_steps(s.steps);
    say(std::to_string(s.steps.size()) + " steps");
  }

  // Done after the whole script is read, since a late tilt or gyro step still decides whether the
  // gamepad gets sensors.
  if (gamepad) s.attach_virtual_gamepad();
  if (mouse) renderer.set_input_script_active(true);
}

// Reads on from live_offset and queues the complete lines as steps. The offset moves only past
// bytes that are dealt with, so a line still being written is read again from its start at the
// next poll.
void InputScript::poll_live_file() {
  std::string refusal;
  const int fd = open_live_file(live_path, refusal);
  if (fd < 0) {
    if (!refusal.empty()) tell_refusal(*this, refusal);
    return;
  }
  live_refused = false;
  const std::uint64_t size = file_size(fd);
  if (size < live_offset) {
    live_offset = 0;  // replaced or truncated: read from its start
    // The long line being passed over belonged to the old content.
    live_skipping = false;
  }
  if (size == 0 || size == live_offset) {
    ::close(fd);
    return;
  }
  // At most a piece per poll, however much the file grew (or claims to).
  std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(size - live_offset, kLiveReadPiece)), '\0');
  const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(live_offset));
  ::close(fd);
  if (got <= 0) return;
  bytes.resize(static_cast<std::size_t>(got));
  const auto drop_long_line = [] {
    say("note: a line of the live input file is longer than " + std::to_string(kMaxLiveLine) +
        " bytes; it is left out");
  };
  bool queued = false;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t end = bytes.find('\n', at);
    if (end == std::string::npos) {
      // An unfinished line waits for its end, unless it is already too long
      // to be a step: then it is passed over up to that end.
      if (live_skipping || bytes.size() - at > kMaxLiveLine) {
        if (!live_skipping) drop_long_line();
        live_skipping = true;
        // Passes over what there is of the long line, while live_skipping carries the state to
        // later polls. If 10000 bytes come without an end, they are noted once and skipped; the
        // next poll drops the rest up to the line end and parses the line after it.
        live_offset += bytes.size() - at;
      }
      break;
    }
    if (live_skipping) {
      live_skipping = false;
    } else if (end - at > kMaxLiveLine) {
      drop_long_line();
    } else {
      ScriptStep step;
      // Live frame numbers count from now: "5:key A" runs five frames on, and "0:key A" in this
      // very frame, because input_script_frame polls before it runs the steps.
      if (parse_script_step(std::string_view(bytes).substr(at, end - at), frame, step)) {
        steps.push_back(std::move(step));
        queued = true;
      }
    }
    live_offset += end + 1 - at;
    at = end + 1;
  }
  if (queued) sort_script_steps(steps);
}

// Called once per UI frame. Releases come before steps, so a step that presses a key again in the
// frame of its release ends with the key down.
void input_script_frame() {
  InputScript& s = input_script();
  // 1. Idle: the frame counter stands still.
  if (s.steps.empty() && s.releases.empty() && s.live_path.empty() && !s.wants_sensors) return;
  // 2.
  ++s.frame;
  // 3.
  if (!s.live_path.empty() && s.frame % 10 == 0) s.poll_live_file();
  // 4. Releases that are due, the others in their order.
  for (auto it = s.releases.begin(); it != s.releases.end();) {
    if (it->frame > s.frame) {
      ++it;
      continue;
    }
    // A release holds a key, a mouse button or gamepad buttons; a 0 or an empty list means there
    // is none of that kind.
    if (it->key != 0) script_key(it->key, false);
    if (it->mouse_button != 0) script_mouse_button(it->mouse_button, false);
    for (std::int32_t button : it->buttons) {
      if (s.virtual_gamepad != nullptr) SDL_SetJoystickVirtualButton(s.virtual_gamepad, button, false);
    }
    it = s.releases.erase(it);
  }
  // 5. The steps that are due.
  while (!s.steps.empty() && s.steps.front().frame <= s.frame) {
    const ScriptStep step = std::move(s.steps.front());
    s.steps.pop_front();
    run_script_step(s, step);
  }
  // 6. The sensors, every frame. SDL 3.2 keeps room for one queued reading
  // of a virtual joystick and writes past it with a second one: each is
  // handed on by a joystick update before the next goes in.
  if (s.wants_sensors && s.virtual_gamepad != nullptr) {
    // One time for both readings, so they count as a single sample. The first update below hands
    // on the gyro reading left from the previous frame, making room for the accelerometer's.
    const Uint64 now = SDL_GetTicksNS();
    SDL_UpdateJoysticks();
    SDL_SendJoystickVirtualSensorData(s.virtual_gamepad, SDL_SENSOR_ACCEL, now, s.accel, 3);
    SDL_UpdateJoysticks();
    SDL_SendJoystickVirtualSensorData(s.virtual_gamepad, SDL_SENSOR_GYRO, now, s.gyro, 3);
  }
}

}  // namespace velmora::gpu
