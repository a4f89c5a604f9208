/*
 * Finds windows by title on an X server and inspects or drives them from outside: closing,
 * focusing, resizing, covering, grabbing the pointer and reading back pixels. The functions that
 * take a display name open a connection of their own, so the server sees them as another client
 * than the one that owns the window. The title search walks the window tree with X errors
 * silenced, as windows may vanish meanwhile. Pixel checks run xwd, turn its dump into 0xRRGGBB
 * values and repeat until a check is satisfied or time runs out. Clicks go another way, as events
 * pushed into SDL's own queue.
 */
#include "window_grab.h"

#include <SDL3/SDL.h>
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "capped_wait.h"
#include "texpack/png_image.h"

namespace velmora::gpu {

namespace {

// Reads four bytes, most significant first, with no bounds check: the caller makes sure that at +
// 3 lies inside d. The bytes 00 00 01 02 give 258.
std::uint32_t be32(const std::vector<std::uint8_t>& d, std::size_t at) {
  return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) | (std::uint32_t{d[at + 2]} << 8) | d[at + 3];
}

// The text of a window's name property of any encoding (SDL writes its
// titles as UTF-8), empty when it has none.
std::string name_property(Display* display, Window window, Atom property) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The length 1024 counts 32-bit units, so up to 4096 bytes of the name are read. A missing
  // property still answers Success but leaves data null, hence both tests.
  if (XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after,
                         &data) != Success ||
      data == nullptr) {
    return {};
  }
  // Only a property of 8-bit items is text; anything else counts as no name. The count gives the
  // length, so the name is not cut at a zero byte.
  std::string name = format == 8 ? std::string(reinterpret_cast<const char*>(data), count) : std::string();
  XFree(data);
  return name;
}

// The first window below root (depth first) whose name is title, or 0.
Window find_named_window(Display* display, Window root, const std::string& title, Atom net_name) {
  // The window itself is tested before its children, the root included. A window without a name
  // yields an empty text, so an empty title would match the first unnamed window.
  if (name_property(display, root, XA_WM_NAME) == title || name_property(display, root, net_name) == title) {
    return root;
  }
  Window parent_return = 0;
  Window root_return = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // A zero status means the window went away after its parent listed it; its branch then counts as
  // holding no match.
  if (XQueryTree(display, root, &root_return, &parent_return, &children, &count) == 0) return 0;
  Window found = 0;
  // XQueryTree lists children from the bottom of the stack to the top, so of two siblings with the
  // same title the lower one is found. The loop ends at the first match.
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    found = find_named_window(display, children[i], title, net_name);
  }
  // The child list belongs to Xlib's allocator and is null for a window without children.
  if (children != nullptr) XFree(children);
  return found;
}

// A window may go while the tree is walked: its errors are no failure here.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The window titled title on the open display, or 0.
Window find_window(Display* display, const std::string& title) {
  // The error handler belongs to the whole process, not to this display, so the previous one is
  // put back as soon as the walk is over.
  const auto previous = XSetErrorHandler(&ignore_x_error);
  const Window found =
      find_named_window(display, DefaultRootWindow(display), title, XInternAtom(display, "_NET_WM_NAME", False));
  // Errors arrive later than the requests that caused them. The round trip collects them while the
  // ignoring handler is still set; without it a late one would reach the previous handler.
  XSync(display, False);
  XSetErrorHandler(previous);
  return found;
}

}  // namespace

bool request_window_close(const std::string& display_name, const std::string& title) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return false;
  const Window window = find_window(display, title);
  if (window != 0) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    // The message carries the protocol's atom first and a timestamp second, in 32-bit format, for
    // which Xlib takes longs.
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window, whatever events that client selected.
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
  }
  XCloseDisplay(display);
  return window != 0;
}

bool window_exists(const std::string& display_name, const std::string& title) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return false;
  const bool found = find_window(display, title) != 0;
  XCloseDisplay(display);
  return found;
}

bool window_viewable(const std::string& display_name, const std::string& title) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return false;
  bool viewable = false;
  if (const Window window = find_window(display, title); window != 0) {
    const auto previous = XSetErrorHandler(&ignore_x_error);
    XWindowAttributes attributes{};
    // IsViewable needs the window and all its ancestors mapped; a mapped window under an unmapped
    // parent is IsUnviewable and gives false.
    viewable = XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable;
    XSync(display, False);
    XSetErrorHandler(previous);
  }
  XCloseDisplay(display);
  return viewable;
}

bool press_key_in_window(const std::string& display_name, const std::string& title, unsigned long keysym) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return false;
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  const Window window = find_window(display, title);
  // The keycode is 0 when no key of the server's keyboard layout carries the keysym. Only that key
  // is pressed, without modifiers, so a keysym that needs Shift arrives as its unshifted one.
  const KeyCode key = XKeysymToKeycode(display, keysym);
  const bool ok = window != 0 && key != 0 && XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
  if (ok) {
    const auto previous = XSetErrorHandler(&ignore_x_error);
    // XTest feeds the key in as if from the keyboard, without naming a window, so the focus has to
    // be moved first. Errors are ignored here: a true result says the requests were sent, not that
    // the window took the focus.
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XTestFakeKeyEvent(display, key, True, CurrentTime);
    XTestFakeKeyEvent(display, key, False, CurrentTime);
    XSync(display, False);
    XSetErrorHandler(previous);
  }
  XCloseDisplay(display);
  return ok;
}

bool window_size(const std::string& display_name, const std::string& title, unsigned& width, unsigned& height) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return false;
  bool found = false;
  if (const Window window = find_window(display, title); window != 0) {
    const auto previous = XSetErrorHandler(&ignore_x_error);
    XWindowAttributes attributes{};
    found = XGetWindowAttributes(display, window, &attributes) != 0;
    XSync(display, False);
    XSetErrorHandler(previous);
    // On failure width and height keep what the caller had in them.
    if (found) {
      width = static_cast<unsigned>(attributes.width);
      height = static_cast<unsigned>(attributes.height);
    }
  }
  XCloseDisplay(display);
  return found;
}

bool resize_window(const std::string& display_name, const std::string& title, unsigned width, unsigned height) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return false;
  const Window window = find_window(display, title);
  if (window != 0) {
    const auto previous = XSetErrorHandler(&ignore_x_error);
    XResizeWindow(display, window, width, height);
    // The round trip makes the server handle the request before the connection closes, but the
    // window's owner may still have to react to the new size.
    XSync(display, False);
    XSetErrorHandler(previous);
  }
  XCloseDisplay(display);
  return window != 0;
}

bool cover_and_uncover_window(const std::string& display_name, const std::string& title) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return false;
  const Window window = find_window(display, title);
  XWindowAttributes attributes{};
  const auto previous = XSetErrorHandler(&ignore_x_error);
  const bool found = window != 0 && XGetWindowAttributes(display, window, &attributes) != 0;
  if (found) {
    int x = 0;
    int y = 0;
    Window child = 0;
    // The position in the attributes is relative to the parent, which may be a window manager's
    // frame. Translating the window's own (0, 0) gives its place on the root, where the cover is
    // created.
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    // Override-redirect: placed and stacked where asked, whatever manages
    // the windows.
    XSetWindowAttributes cover_attributes{};
    cover_attributes.override_redirect = True;
    cover_attributes.background_pixel = WhitePixel(display, DefaultScreen(display));
    const Window cover =
        XCreateWindow(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(attributes.width),
                      static_cast<unsigned>(attributes.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                      CWOverrideRedirect | CWBackPixel, &cover_attributes);
    XMapRaised(display, cover);
    // The cover is on the server before its removal is asked for, and the second round trip sees
    // the removal through before the connection closes.
    XSync(display, False);
    XDestroyWindow(display, cover);
    XSync(display, False);
  }
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  return found;
}

PointerProbe probe_pointer_grab(const std::string& display_name) {
  PointerProbe probe;
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) {
    probe.why = "the pointer probe cannot open the display \"" + display_name + "\"";
    return probe;
  }
  const int result = XGrabPointer(display, DefaultRootWindow(display), False, 0, GrabModeAsync, GrabModeAsync, None,
                                  None, CurrentTime);
  // A grab that succeeded proves the pointer was free, and it is released at once so that the
  // probe does not take the pointer from the program under test.
  if (result == GrabSuccess) XUngrabPointer(display, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  // Three answers settle the question: success means free, the other two mean held. Any other
  // answer leaves looked false, and grabbed then says nothing.
  probe.looked = result == GrabSuccess || result == AlreadyGrabbed || result == GrabFrozen;
  probe.grabbed = result == AlreadyGrabbed || result == GrabFrozen;
  if (!probe.looked) {
    probe.why = "the pointer probe's grab on \"" + display_name + "\" was answered " + std::to_string(result) +
                ", neither taken nor held by another client";
  }
  return probe;
}

HeldPointerGrab::HeldPointerGrab(const std::string& display_name) {
  connection = XOpenDisplay(display_name.c_str());
  if (connection == nullptr) {
    why = "cannot open the display \"" + display_name + "\"";
    return;
  }
  const int result = XGrabPointer(connection, DefaultRootWindow(connection), False, 0, GrabModeAsync, GrabModeAsync,
                                  None, None, CurrentTime);
  XSync(connection, False);
  // The connection stays open even when the grab is refused; the destructor closes it in both
  // cases.
  held = result == GrabSuccess;
  if (!held) why = "the grab of the pointer was answered " + std::to_string(result);
}

HeldPointerGrab::~HeldPointerGrab() {
  if (connection == nullptr) return;
  if (held) XUngrabPointer(connection, CurrentTime);
  XSync(connection, False);
  XCloseDisplay(connection);
}

namespace {

// What xwd writes for the command's window.
std::vector<std::uint8_t> xwd_output(const std::string& command) {
  const std::string out = testing_support::run_shell_output(command, std::chrono::seconds(60)).out;
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

}  // namespace

Grab grab_window(const std::string& title) {
  Grab grab;
  std::vector<std::uint8_t> d = xwd_output("xwd -silent -name '" + title + "' 2>/dev/null");
  // The fixed part of an xwd header is 25 words of 4 bytes, so anything under 100 bytes is no
  // dump, such as the empty output when no window matched.
  if (d.size() < 100) {
    // xwd looks at WM_NAME alone; a window named by _NET_WM_NAME only (SDL's
    // message boxes) is found here and grabbed by its id.
    Window window = 0;
    // A null name opens the display in DISPLAY, the one xwd uses too, so the window id means the
    // same window to both.
    if (Display* display = XOpenDisplay(nullptr)) {
      window = find_window(display, title);
      XCloseDisplay(display);
    }
    if (window != 0) d = xwd_output("xwd -silent -id " + std::to_string(window) + " 2>/dev/null");
  }
  if (d.size() < 100) return grab;
  const std::uint32_t header = be32(d, 0);
  const std::uint32_t width = be32(d, 16);
  const std::uint32_t height = be32(d, 20);
  const std::uint32_t byte_order = be32(d, 28);
  const std::uint32_t bits = be32(d, 44);
  const std::uint32_t line = be32(d, 48);
  const std::uint32_t red_mask = be32(d, 56);
  const std::uint32_t colours = be32(d, 76);
  // The pixels follow the header, whose size includes the window name, and a colour table of 12
  // bytes an entry. A header of 110 bytes and 256 colours put them at 110 + 3072 = 3182.
  const std::size_t data = header + std::size_t{colours} * 12;
  // Only 4-byte pixels are understood, and a dump cut short is refused before any pixel is read.
  // Both return the grab with width 0, the same as no window.
  if (bits != 32 || d.size() < data + std::size_t{line} * height) return grab;
  grab.width = width;
  grab.height = height;
  grab.rgb.resize(std::size_t{width} * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Rows are line bytes apart, which may be more than width x 4 when they are padded.
      const std::size_t p = data + std::size_t{y} * line + std::size_t{x} * 4;
      std::uint32_t v = byte_order == 0 ? (std::uint32_t{d[p]} | (std::uint32_t{d[p + 1]} << 8) |
                                           (std::uint32_t{d[p + 2]} << 16) | (std::uint32_t{d[p + 3]} << 24))
                                        : be32(d, p);
      // A red mask other than the usual one is taken to mean that red and blue are swapped:
      // 0x112233 becomes 0x332211.
      if (red_mask != 0xFF0000u) v = ((v & 0xFF) << 16) | (v & 0xFF00) | ((v >> 16) & 0xFF);
      grab.rgb[std::size_t{y} * width + x] = v & 0xFFFFFFu;
    }
  }
  return grab;
}

::testing::AssertionResult window_shows(VkDevice device, const std::string& title,
                                        const std::function<std::string(const Grab&)>& check) {
  // Work already submitted to the device is finished before the first grab; a null device skips
  // the wait.
  if (device != VK_NULL_HANDLE) vkDeviceWaitIdle(device);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string why = "no grab";
  while (std::chrono::steady_clock::now() < deadline) {
    // SDL's events are handled between grabs, so the window goes on answering the X server while
    // this thread waits.
    SDL_PumpEvents();
    const Grab grab = grab_window(title);
    if (grab.width != 0) {
      // The latest complaint is kept for the failure text; it stays "no grab" when no attempt
      // found a window. The deadline is looked at only between attempts.
      why = check(grab);
      if (why.empty()) return ::testing::AssertionSuccess();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ::testing::AssertionFailure() << why;
}

void save_capture_png(const Grab& grab, const std::string& name) {
  const char* folder = std::getenv("FARROW_TEST_CAPTURES");
  if (folder == nullptr || folder[0] == '\0' || grab.width == 0) return;
  std::vector<std::uint8_t> rgba(grab.rgb.size() * 4);
  for (std::size_t i = 0; i < grab.rgb.size(); ++i) {
    rgba[i * 4 + 0] = static_cast<std::uint8_t>(grab.rgb[i] >> 16);
    rgba[i * 4 + 1] = static_cast<std::uint8_t>(grab.rgb[i] >> 8);
    rgba[i * 4 + 2] = static_cast<std::uint8_t>(grab.rgb[i]);
    // The grab has no alpha, so each pixel is written opaque.
    rgba[i * 4 + 3] = 0xFF;
  }
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  write_png_rgba(std::filesystem::path(folder) / (name + ".png"), rgba, grab.width, grab.height, false, true);
}

void click_in_window(std::uint32_t window_id, float x, float y, const std::function<void()>& frame) {
  // The X server's pointer too: the backend may read the global mouse.
  if (SDL_Window* window = SDL_GetWindowFromID(window_id)) SDL_WarpMouseInWindow(window, x, y);
  // Phase 0 is the motion, 1 the press and 2 the release. A frame after each lets the code under
  // test see the press and the release in different frames.
  for (int phase = 0; phase < 3; ++phase) {
    SDL_Event event{};
    if (phase == 0) {
      event.type = SDL_EVENT_MOUSE_MOTION;
      event.motion.windowID = window_id;
      event.motion.x = x;
      event.motion.y = y;
    } else {
      event.type = phase == 1 ? SDL_EVENT_MOUSE_BUTTON_DOWN : SDL_EVENT_MOUSE_BUTTON_UP;
      event.button.windowID = window_id;
      event.button.button = SDL_BUTTON_LEFT;
      event.button.down = phase == 1;
      event.button.clicks = 1;
      event.button.x = x;
      event.button.y = y;
    }
    SDL_PushEvent(&event);
    frame();
  }
}

std::string expect_pixel(const Grab& grab, std::uint32_t x, std::uint32_t y, std::uint32_t rgb, int tolerance) {
  if (x >= grab.width || y >= grab.height)
    return "grab of " + std::to_string(grab.width) + "x" + std::to_string(grab.height);
  const std::uint32_t got = grab.pixel(x, y);
  // Compares blue, green and red in turn and reports the first call that finds a channel too far
  // off. With tolerance 2, 0x80 against 0x82 passes and 0x80 against 0x83 does not.
  for (int shift = 0; shift < 24; shift += 8) {
    const int a = static_cast<int>((got >> shift) & 0xFF);
    const int b = static_cast<int>((rgb >> shift) & 0xFF);
    if (std::abs(a - b) > tolerance) {
      char text[96];
      std::snprintf(text, sizeof text, "(%u,%u) is %06X, want %06X", x, y, got, rgb);
      return text;
    }
  }
  return {};
}

}  // namespace velmora::gpu
