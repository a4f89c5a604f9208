// Input scripts on a renderer with a plain window of SDL's dummy video
// driver: the step grammar, keys held through the renderer's script keys,
// the virtual gamepad read by the pad sampling, window-capture requests and
// the live file.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "script_window.h"

namespace velmora::gpu::testing {
namespace {

namespace fs = std::filesystem;

using InputScriptTest = ScriptWindow;

// Reads the renderer's own table of script keys, indexed by scancode, so it shows what a script
// holds down and not the state of a real keyboard.
bool key_held(VulkanRenderer::Impl& impl, SDL_Scancode code) { return impl.script_keys[code]; }

TEST(ScriptGrammar, StepsParseAsWritten) {
  struct Case {
    const char* text;
    std::uint64_t base;
    bool valid;
    std::uint64_t frame;
    const char* action;
    const char* arguments;
  };
  // The number before the colon counts from base: 5 with a base of 100 gives frame 105. Only its
  // leading digits count, so "12abc" is 12 and "x" is 0. Spaces and tabs around the parts are
  // trimmed, but the double space inside "two  words" and a trailing carriage return stay in the
  // arguments. A step without a colon is refused.
  const Case cases[] = {
      {"30:key Return", 0, true, 30, "key", "Return"},
      {"  60 : key a 10 ", 0, true, 60, "key", "a 10"},
      {"\t7:shot\t", 0, true, 7, "shot", ""},
      {"5:text  two  words ", 100, true, 105, "text", "two  words"},
      {"x:quit", 0, true, 0, "quit", ""},
      {" 12abc:mouse 1 2", 0, true, 12, "mouse", "1 2"},
      {"0:click left\r", 3, true, 3, "click", "left\r"},
      {"no colon", 0, false, 0, "", ""},
      {"", 0, false, 0, "", ""},
      {" \t ", 0, false, 0, "", ""},
  };
  for (const Case& c : cases) {
    ScriptStep step;
    EXPECT_EQ(parse_script_step(c.text, c.base, step), c.valid) << c.text;
    // After a refused step the contents of step are not checked; the last three columns of those
    // rows are only fillers.
    if (!c.valid) continue;
    EXPECT_EQ(step.frame, c.frame) << c.text;
    EXPECT_EQ(step.action, c.action) << c.text;
    EXPECT_EQ(step.arguments, c.arguments) << c.text;
  }
}

TEST(ScriptGrammar, HoldFramesSplitOffTheLastWord) {
  struct Case {
    const char* arguments;
    const char* rest;
    std::uint32_t hold;
  };
  // The last word is a hold time only if it is all digits and another word stands before it: "a
  // 10" gives 10, while "a 1x" and a lone "12" stay whole and get the default of 4 frames. A hold
  // of 0 is raised to 1, so a press lasts at least one frame.
  const Case cases[] = {{"a 10", "a", 10},  {"a", "a", 4},          {"a b", "a b", 4},  {"left 0", "left", 1},
                        {"x1 1", "x1", 1},  {"a 1x", "a 1x", 4},    {"start+back 2", "start+back", 2},
                        {"12", "12", 4},    {"", "", 4}};
  for (const Case& c : cases) {
    std::string rest;
    EXPECT_EQ(split_hold_frames(c.arguments, rest), c.hold) << c.arguments;
    EXPECT_EQ(rest, c.rest) << c.arguments;
  }
}

TEST(ScriptGrammar, SortingKeepsTheOrderWithinAFrame) {
  // Both steps of frame 3 must come out as "one" then "two", so the sort has to be stable. The
  // quit step has no arguments and shows up as a bare "2".
  std::deque<ScriptStep> steps = {{3, "text", "one"}, {1, "text", "zero"}, {3, "text", "two"}, {2, "quit", ""}};
  sort_script_steps(steps);
  std::vector<std::string> order;
  for (const ScriptStep& s : steps) order.push_back(std::to_string(s.frame) + s.arguments);
  EXPECT_EQ(order, (std::vector<std::string>{"1zero", "2", "3one", "3two"}));
}

TEST(ScriptGrammar, CaptureNamesArePlainFileNames) {
  for (const char* name : {"s", "x.png", "frame_7", "a b"}) EXPECT_TRUE(plain_capture_name(name)) << name;
  // Two dots in a row are refused anywhere in the name, even in "x..y" where they are no path
  // component; so are both kinds of slash and the empty name.
  for (const char* name : {"", "../x", "a/b", "a\\b", "..", "x..y", "/tmp/x"}) {
    EXPECT_FALSE(plain_capture_name(name)) << name;
  }
}

TEST_F(InputScriptTest, KeysAreHeldForTheirFramesAndQuitClosesTheWindow) {
  // The empty piece between the two semicolons and "junk", which has no colon, are dropped, which
  // leaves 3 steps. Return has no hold time and gets 4 frames, 30 to 33; "a 10" is held for frames
  // 60 to 69.
  testing_support::set_environment("FARROW_INPUT_SCRIPT", "30:key Return;  60 : key a 10 ;90:quit;;junk");
  open_window();
  EXPECT_EQ(start_script(), "[script] 3 steps\n");
  EXPECT_FALSE(impl().script_active);  // no mouse in the script
  for (std::uint64_t f = 1; f <= 100; ++f) {
    bool open = true;
    const std::string out = frame(&open);
    EXPECT_EQ(input_script().frame, std::min<std::uint64_t>(f, 90));  // idle after the quit
    EXPECT_EQ(key_held(impl(), SDL_SCANCODE_RETURN), f >= 30 && f <= 33) << f;
    EXPECT_EQ(key_held(impl(), SDL_SCANCODE_A), f >= 60 && f <= 69) << f;
    // The quit in frame 90 makes that same frame report the window as closed, and the ten frames
    // run after it go on reporting so.
    EXPECT_EQ(open, f < 90) << f;
    if (f == 30) {
      EXPECT_EQ(out, "[script] frame 30: key Return\n");
    }
    if (f == 60) {
      EXPECT_EQ(out, "[script] frame 60: key a 10\n");
    }
    // The line is the action, a space and the arguments, so a step without arguments prints a
    // trailing space.
    if (f == 90) {
      EXPECT_EQ(out, "[script] frame 90: quit \n");
    }
  }
  // Nothing left to do: the frame counter stood still.
  EXPECT_EQ(input_script().frame, 90u);
}

TEST_F(InputScriptTest, UnknownNamesAreReportedWhenTheirStepRuns) {
  // The mouse step is written last but belongs to frame 5, so it must run before the two steps of
  // frame 6. "a b" does not end in a number and is looked up whole as one key name.
  testing_support::set_environment(
      "FARROW_INPUT_SCRIPT", "5:key a b;5:click wheel 2;5:jump high;6:text zero;6:drop /tmp/f.iso;5:mouse 3 -4");
  open_window();
  EXPECT_EQ(start_script(), "[script] 6 steps\n");
  EXPECT_TRUE(impl().script_active);  // the script moves the mouse
  std::string out;
  for (int f = 1; f <= 6; ++f) out += frame();
  EXPECT_EQ(out,
            "[script] frame 5: key a b\n"
            "[script] unknown key a b\n"
            "[script] frame 5: click wheel 2\n"
            "[script] unknown mouse button wheel 2\n"
            "[script] frame 5: jump high\n"
            "[script] unknown action jump\n"
            "[script] frame 5: mouse 3 -4\n"
            "[script] frame 6: text zero\n"
            "[script] frame 6: drop /tmp/f.iso\n");
  // The pad steps do nothing without a virtual gamepad.
  EXPECT_EQ(input_script().virtual_gamepad, nullptr);
}

TEST_F(InputScriptTest, ScriptEventsReachTheQueue) {
  // All four steps fall in frame 1. The click is held for 2 frames, so its release comes in frame
  // 3, which is why three frames are run below before the events are looked at.
  testing_support::set_environment("FARROW_INPUT_SCRIPT", "1:text hello;1:drop /tmp/game.iso;1:mouse 3 -4;1:click right 2");
  open_window();
  start_script();
  std::vector<SDL_Event> seen;
  renderer.set_event_hook([&seen](const SDL_Event& e) {
    seen.push_back(e);
    return false;
  });
  frame();
  frame();
  frame();
  const SDL_WindowID window = SDL_GetWindowID(impl().window);
  bool text = false, drop = false, motion = false, down = false, up = false;
  for (const SDL_Event& e : seen) {
    if (e.type == SDL_EVENT_TEXT_INPUT) text = e.text.windowID == window && std::string(e.text.text) == "hello";
    if (e.type == SDL_EVENT_DROP_FILE) drop = e.drop.windowID == window && std::string(e.drop.data) == "/tmp/game.iso";
    if (e.type == SDL_EVENT_MOUSE_MOTION) {
      // The mouse id tells the script's motion from that of a real mouse; the step's two numbers
      // arrive as relative movement.
      motion = e.motion.which == kScriptMouseId && e.motion.xrel == 3.0f && e.motion.yrel == -4.0f;
    }
    if (e.type == SDL_EVENT_MOUSE_BUTTON_DOWN) down = e.button.which == kScriptMouseId && e.button.button == 3;
    if (e.type == SDL_EVENT_MOUSE_BUTTON_UP) up = e.button.which == kScriptMouseId && e.button.button == 3;
  }
  EXPECT_TRUE(text);
  EXPECT_TRUE(drop);
  EXPECT_TRUE(motion);
  EXPECT_TRUE(down);
  EXPECT_TRUE(up);  // released two frames later
}

TEST_F(InputScriptTest, TheVirtualGamepadReplacesATestPad) {
  // The test pad is attached before the window opens so that the renderer already has a gamepad
  // when the script brings its virtual one.
  start_gamepads();
  attach("Test Pad");
  const std::string opened = open_window();
  EXPECT_NE(opened.find("[pad] Test Pad connected"), std::string::npos) << opened;
  // "start+zz" still presses start, for the default 4 frames (20 to 23), and reports only zz. An
  // axis has no hold time: leftx stays where it was put in frame 30 until the step without a value
  // returns it to the centre in frame 40.
  testing_support::set_environment("FARROW_INPUT_SCRIPT",
                                   "10:pad start+back 2;20:pad start+zz;30:axis leftx 2;40:axis leftx;45:axis bogus 1;"
                                   "50:pad a 3");
  EXPECT_EQ(start_script(), "[script] 6 steps\n");
  std::string out;
  for (std::uint64_t f = 1; f <= 60; ++f) {
    out += frame();
    const PadState pad = renderer.pad_state();
    EXPECT_EQ(pad.buttons & (kPadStart | kPadSelect),
              f >= 10 && f <= 11 ? kPadStart | kPadSelect : f >= 20 && f <= 23 ? kPadStart : 0u)
        << f;
    // 128 is the centre and 255 the far end of the pad's range; the script's value of 2 ends up at
    // that far end.
    EXPECT_EQ(pad.left_x, f >= 30 && f < 40 ? 255 : 128) << f;
    // South presses the button that does not confirm (circle confirms).
    EXPECT_EQ(pad.buttons & kPadCross, f >= 50 && f <= 52 ? kPadCross : 0u) << f;
  }
  EXPECT_NE(out.find("[pad] Velmora input script connected; confirm (circle) on the east button, right stick as "
                     "camera\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[script] unknown button zz\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[script] unknown axis bogus 1\n"), std::string::npos) << out;
  const char* name = SDL_GetGamepadName(renderer.gamepad());
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "Velmora input script");
}

TEST_F(InputScriptTest, ShotsRequestCapturesInTheCaptureFolderOnly) {
  open_window();
  impl().swapchain_usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;  // as a real swapchain has
  testing_support::set_environment("FARROW_INPUT_SCRIPT", "7:shot");
  start_script();
  for (int f = 1; f <= 7; ++f) frame();
  // Without a name the shot is called after its frame, and without a folder setting it goes to the
  // current directory.
  EXPECT_EQ(impl().capture_path, "./frame_7.bmp");

  impl().capture_path.clear();
  // The reset starts the frame count over, so "7:shot" runs in the seventh frame of the next
  // script too. The path is cleared first so that an old request can't pass for a new one.
  reset_input_script();
  testing_support::set_environment("FARROW_SCREENSHOT_DIR", "/tmp/shots");
  testing_support::set_environment("FARROW_INPUT_SCRIPT", "7:shot x.png");
  start_script();
  for (int f = 1; f <= 7; ++f) frame();
  // The ending .bmp is added whatever the name already ends in.
  EXPECT_EQ(impl().capture_path, "/tmp/shots/x.png.bmp");

  for (const char* name : {"../x", "a/b", "a\\b", ".."}) {
    impl().capture_path.clear();
    reset_input_script();
    testing_support::set_environment("FARROW_INPUT_SCRIPT", ("7:shot " + std::string(name)).c_str());
    start_script();
    std::string out;
    for (int f = 1; f <= 7; ++f) out += frame();
    // The step is announced before its name is checked, so both lines appear; the empty path below
    // shows that no capture was requested.
    EXPECT_EQ(out, "[script] frame 7: shot " + std::string(name) + "\n[script] shot " + name +
                       " refused: the name must be a plain file name\n");
    EXPECT_EQ(impl().capture_path, "");
  }
}

// The live file in a folder of the case's own.
class LiveFile : public ScriptWindow {
 protected:
  void SetUp() override {
    ScriptWindow::SetUp();
    // The process id keeps test processes that run at the same time out of each other's folders;
    // anything left under the same name is removed first. The file itself is not created here, as
    // one case needs it to be missing.
    folder = fs::temp_directory_path() / ("farrow-live-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    path = folder / "steps.txt";
  }
  void TearDown() override {
    ScriptWindow::TearDown();
    fs::remove_all(folder);
  }
  void write(const std::string& text, bool append = true) {
    // Appending acts like a writer adding lines; truncating starts the file over. The stream
    // closes on return, so the text is in the file before the next frame runs.
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << text;
  }
  // Frames up to and including frame f; what they printed.
  std::string run_to(std::uint64_t f) {
    // This relies on the frame counter moving: after a quit step it stands still and the loop
    // would not end. If frame f is already reached, no frame runs and the result is empty.
    std::string out;
    while (input_script().frame < f) out += frame();
    return out;
  }
  fs::path folder;
  fs::path path;
};

TEST_F(LiveFile, LinesRunAsTheyAreWritten) {
  // This line is in the file before the script starts and must not run: reading begins after what
  // is already there.
  write("0:text before the start\n", false);
  ::chmod(path.c_str(), 0600);
  testing_support::set_environment("FARROW_INPUT_LIVE", path.c_str());
  open_window();
  EXPECT_EQ(start_script(), "[script] reading live input from " + path.string() + "\n");
  EXPECT_TRUE(impl().script_active);
  EXPECT_NE(input_script().virtual_gamepad, nullptr);
  // Live mode ticks on without steps.
  EXPECT_EQ(run_to(9).find("[script] frame"), std::string::npos);

  // A line runs in the tick that reads it.
  write("0:click left\n");
  // The file is polled in every tenth frame. With 9 frames run, this one is the poll in frame 10,
  // and a step written as 0 runs in it.
  std::string out = frame();
  EXPECT_EQ(input_script().frame, 10u);
  EXPECT_NE(out.find("[script] frame 10: click left\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("before the start"), std::string::npos) << out;

  // A last line without its end waits for it.
  write("0:text par");
  out = run_to(20);
  EXPECT_EQ(out.find("text par"), std::string::npos) << out;
  // Step numbers count from the frame whose poll reads the completed line. The poll in frame 30
  // reads both lines, so 0 becomes 30 and 5 becomes 35.
  write("tial\n5:text later\n");
  out = run_to(35);
  EXPECT_NE(out.find("[script] frame 30: text partial\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[script] frame 35: text later\n"), std::string::npos) << out;

  // Truncated and written again: read from its start.
  write("", false);
  // The poll in frame 40 finds the file shorter than what was read and goes back to its start; the
  // line written next is read in frame 50.
  run_to(40);
  write("0:text again\n");
  out = run_to(50);
  EXPECT_NE(out.find("[script] frame 50: text again\n"), std::string::npos) << out;
}

TEST_F(LiveFile, AFileOthersCanWriteIsRefused) {
  write("", false);
  ::chmod(path.c_str(), 0666);
  testing_support::set_environment("FARROW_INPUT_LIVE", path.c_str());
  open_window();
  const std::string refusal = "[script] not following " + path.string() +
                              ": the live input file must belong to you and be writable by nobody else\n";
  // A refusal does not end live mode: the second line is still printed and the file is checked
  // again at later polls.
  EXPECT_EQ(start_script(), refusal + "[script] reading live input from " + path.string() + "\n");
  write("0:text no\n");
  std::string out = run_to(30);
  EXPECT_EQ(out.find("[script]"), std::string::npos) << out;  // told once, at the start
  ::chmod(path.c_str(), 0620);  // group may write
  out = run_to(40);
  EXPECT_EQ(out.find("text no"), std::string::npos) << out;
  // Made safe, it is followed (from its start, as it was never read).
  ::chmod(path.c_str(), 0644);
  // The line has been waiting since before frame 30, but its 0 counts from the poll that first
  // accepts the file, frame 50.
  out = run_to(50);
  EXPECT_NE(out.find("[script] frame 50: text no\n"), std::string::npos) << out;
}

// A file that grows (or claims to) by a terabyte is taken a piece per poll,
// and a line far longer than any step is left out with one note.
TEST_F(LiveFile, HugeGrowthAndOverlongLinesAreTakenInPieces) {
  write("", false);
  ::chmod(path.c_str(), 0600);
  testing_support::set_environment("FARROW_INPUT_LIVE", path.c_str());
  open_window();
  start_script();
  run_to(9);  // the virtual gamepad's arrival
  std::error_code error;
  // Growing the file this way writes no text: the new part reads as zero bytes without a line end,
  // so it is one endless line.
  fs::resize_file(path, std::uint64_t{1} << 40, error);
  ASSERT_FALSE(error) << error.message();
  const std::string note =
      "[script] note: a line of the live input file is longer than 4096 bytes; it is left out\n";
  std::string out = run_to(10);
  EXPECT_EQ(out, note);
  // One poll takes at most 64 KiB, so the offset is 65536 after frame 10; the polls in frames 20
  // and 30 bring it to 196608.
  EXPECT_EQ(input_script().live_offset, 64u * 1024);
  out = run_to(30);
  EXPECT_EQ(out, "") << "the same line is not told twice";
  EXPECT_EQ(input_script().live_offset, 3u * 64 * 1024);

  // Cut back and written again: read from its start.
  write("0:text after\n", false);
  // The file is now 13 bytes long, far below the offset. Going back to the start must also forget
  // the overlong line, or this text would be dropped as its tail.
  out = run_to(40);
  EXPECT_EQ(out, "[script] frame 40: text after\n");
  // A complete line that is too long is left out; the next one runs.
  write(std::string(5000, 'x') + "\n0:text short\n");
  out = run_to(50);
  // The note is given once for each overlong line, so this new one of 5000 bytes is told again.
  // Both lines fit in one piece and are handled by the same poll.
  EXPECT_EQ(out, note + "[script] frame 50: text short\n");
}

TEST_F(LiveFile, AFileThatDoesNotExistYetIsReadOnceItDoes) {
  testing_support::set_environment("FARROW_INPUT_LIVE", path.c_str());
  open_window();
  start_script();
  // The poll in frame 10 finds no file. Text that is there when the file first appears is new and
  // runs in frame 20, unlike text already present at the start of the script.
  run_to(15);
  write("0:text first\n", false);
  ::chmod(path.c_str(), 0600);
  const std::string out = run_to(20);
  EXPECT_NE(out.find("[script] frame 20: text first\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace velmora::gpu::testing
