#pragma once

// The renderer's window as the X server shows it, grabbed with xwd, for the
// cases that check what a present put on screen.

#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Xlib's connection record (Display).
struct _XDisplay;

namespace velmora::gpu {

struct Grab {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> rgb;  // 0xRRGGBB
  std::uint32_t pixel(std::uint32_t x, std::uint32_t y) const { return rgb.at(std::size_t{y} * width + x); }
};

// The window titled title (width 0 when there is none).
Grab grab_window(const std::string& title);

// Grabs until the window shows what check wants (an empty text), for up to
// ten seconds: the presented image reaches the X server on its own time.
::testing::AssertionResult window_shows(VkDevice device, const std::string& title,
                                        const std::function<std::string(const Grab&)>& check);

// With FARROW_TEST_CAPTURES naming a folder, writes the grab there as
// <name>.png, to be looked at; otherwise does nothing.
void save_capture_png(const Grab& grab, const std::string& name);
// Asks the window titled title on the X server display to close, as a
// window manager's close button does (a WM_DELETE_WINDOW message); false when
// the display cannot be opened or no such window exists yet.
bool request_window_close(const std::string& display, const std::string& title);
// Whether a window titled title exists on the X server display.
bool window_exists(const std::string& display, const std::string& title);
// Whether a window titled title on the display is mapped and viewable (what
// xwininfo reports as "Map State: IsViewable").
bool window_viewable(const std::string& display, const std::string& title);
// Gives the window titled title the keyboard focus and presses and releases
// the key (an X keysym, e.g. XK_Escape) through the XTest extension, as a
// keyboard would; false when the display, the window or XTest is missing.
bool press_key_in_window(const std::string& display, const std::string& title, unsigned long keysym);
// The size of the window titled title on the X server display; false when
// the display or the window is missing.
bool window_size(const std::string& display, const std::string& title, unsigned& width, unsigned& height);
// Resizes the window titled title on the X server display to width x height
// pixels, as a player dragging its corner does; false when the display or
// the window is missing.
bool resize_window(const std::string& display, const std::string& title, unsigned width, unsigned height);
// Covers the window titled title with a white window of another client and
// takes that away again, so that the X server asks the window to draw the
// uncovered part anew (an Expose event); false when the display or the
// window is missing.
bool cover_and_uncover_window(const std::string& display, const std::string& title);
// What a look at the pointer of the X server display found: whether another
// client holds it grabbed (as SDL does in relative mouse mode), seen as a
// grab of the root window refused as AlreadyGrabbed or GrabFrozen (a grab
// that succeeds is let go at once). looked is false, with why, when the
// probe could not tell: the display does not open, or the server answers
// the grab otherwise.
struct PointerProbe {
  bool looked = false;
  bool grabbed = false;
  std::string why;
};
PointerProbe probe_pointer_grab(const std::string& display);

// The pointer grabbed by a client of this process on the display, as SDL
// holds it in relative mouse mode, for as long as the object lives. held is
// false, with why, when the display does not open or the grab is refused.
struct HeldPointerGrab {
  explicit HeldPointerGrab(const std::string& display);
  ~HeldPointerGrab();
  HeldPointerGrab(const HeldPointerGrab&) = delete;
  HeldPointerGrab& operator=(const HeldPointerGrab&) = delete;
  bool held = false;
  std::string why;
  ::_XDisplay* connection = nullptr;
};

// Clicks the left mouse button at (x, y) of the SDL window window_id as a
// player does: the pointer moves there, then the button goes down and up,
// with frame() run after each of the three events.
void click_in_window(std::uint32_t window_id, float x, float y, const std::function<void()>& frame);

// Empty when the pixel is rgb within tolerance on each channel; else why not.
std::string expect_pixel(const Grab& grab, std::uint32_t x, std::uint32_t y, std::uint32_t rgb, int tolerance = 2);

}  // namespace velmora::gpu
