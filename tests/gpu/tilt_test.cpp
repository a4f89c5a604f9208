// Tilt: a test profile with an extra action, gamepads with motion sensors
// as SDL virtual joysticks (the input script's among them), the machine's own
// sensors and the display's orientation through the tilt's hooks, and the
// tilt's clock in the case's hands.

#include <cmath>
#include <string>
#include <vector>

#include "base/switches.h"
#include "gpu/level_horizon.h"
#include "script_window.h"

namespace velmora::gpu::testing {
namespace {

// Each case sets up a profile and g_input, supplies motion through SDL virtual gamepads or the
// device-sensor hooks, then checks the pressed buttons, the level angle or the printed reports.
// Samples come by two routes: frame() runs the script window, while update() steps the shared
// clock g_now and calls tilt_update directly. The first sample with tilt on sets neutral and
// prints the sensor report, so cases that compare or hide this output start capturing stdout
// before it. Environment switches are cached, so a case that changes one midway calls
// reset_cached_switches() before relying on it.
constexpr float kGravity = 9.80665f;
constexpr float kDegree = 3.14159265358979f / 180.0f;

using Tilt = ScriptWindow;

// The machine's own accelerometer, held at a roll in degrees.
float g_device_roll = 0.0f;

// The lambdas capture nothing and read the global roll at each call, so a case can tilt the device
// between samples without installing the hooks again. The roll is zeroed here because the global
// outlives a single case.
void use_device_accelerometer() {
  g_device_roll = 0.0f;
  tilt_hooks().open_device_sensors = [](bool& accel, bool& gyro, std::string& text) {
    accel = true;
    gyro = false;
    text = "Test accelerometer (accelerometer)";
  };
  tilt_hooks().read_device_sensor = [](SDL_SensorType type, float (&v)[3]) {
    if (type != SDL_SENSOR_ACCEL) return false;
    // Gravity is split over x and y, so its length stays 9.80665 at any roll. At 0 degrees the
    // reading is (0, 9.81, 0); at 30 degrees it is about (-4.90, 8.49, 0).
    v[0] = -std::sin(g_device_roll * kDegree) * kGravity;
    v[1] = std::cos(g_device_roll * kDegree) * kGravity;
    v[2] = 0.0f;
    return true;
  };
}

// One sample of the tilt alone, a vertical blank after the last.
std::uint32_t update(SDL_Gamepad* gamepad = nullptr) {
  // The clock moves before the sample is taken. Without the step, the sample would count as closer
  // than a vertical blank and the pulses would not advance.
  g_now += 16'683'000;
  return tilt_update(gamepad, nullptr, false, g_input);
}

TEST_F(Tilt, ScriptTiltPressesTheRightButtonsAndTraces) {
  profile.extra_action = &kTestExtra;
  g_input.tilt = true;
  testing_support::set_environment("FARROW_TRACE_TILT", "1");
  // One step: at frame 2 the virtual gamepad tilts to a roll of 20 degrees and stays there, as no
  // later step levels it.
  testing_support::set_environment("FARROW_INPUT_SCRIPT", "2:tilt 20 0");
  open_window();
  EXPECT_EQ(start_script(), "[script] 1 steps\n");
  std::string out;
  // The reports appear on different frames, so the output of all the frames is joined before it is
  // searched.
  for (int i = 0; i < 90; ++i) out += frame();
  EXPECT_NE(out.find("[pad] Velmora input script connected; confirm (circle) on the east button, right stick as "
                     "camera\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[tilt] Velmora input script: gyroscope and accelerometer (60 Hz)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[script] frame 2: tilt 20 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" -> right strength 100%\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[tilt] roll "), std::string::npos) << out;
  // The mask keeps just the two shoulder buttons, so this checks both that R is held and that L is
  // not.
  EXPECT_EQ(renderer.pad_state().buttons & (kPadL | kPadR), kPadR);
  EXPECT_EQ(tilt_sensor_description(), "Velmora input script: gyroscope and accelerometer");
  float roll = 0.0f;
  ASSERT_TRUE(tilt_roll_from_neutral(roll));
  // The roll is measured from neutral, so a value near 20 also shows that neutral was not taken
  // from the tilted pose.
  EXPECT_NEAR(roll, 20.0f, 0.5f);

  // R3 alone re-centres: the roll now is neutral and nothing is pressed.
  SDL_SetJoystickVirtualButton(input_script().virtual_gamepad, SDL_GAMEPAD_BUTTON_RIGHT_STICK, true);
  // R3 is held for exactly one frame, then two more run with it released. The output of all three
  // is kept, so the report may come on any of them.
  out = frame();
  SDL_SetJoystickVirtualButton(input_script().virtual_gamepad, SDL_GAMEPAD_BUTTON_RIGHT_STICK, false);
  out += frame();
  out += frame();
  EXPECT_NE(out.find("[tilt] re-centred by the gamepad\n"), std::string::npos) << out;
  // The script still holds the pad at 20 degrees; R is let go because that pose has become the
  // neutral one.
  EXPECT_EQ(renderer.pad_state().buttons & (kPadL | kPadR), 0u);
}

TEST_F(Tilt, WithoutTheExtraActionTiltPressesNothing) {
  g_input.tilt = true;
  use_device_accelerometer();
  g_device_roll = 30.0f;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(update(), 0u);
  // A roll held from the first sample could itself be taken as neutral and press nothing, so the
  // inactive state is what shows that the missing action keeps the tilt off.
  EXPECT_FALSE(tilt_state().active);
}

TEST_F(Tilt, PulsesPressAWeakTiltOnOneVblankStepInFive) {
  profile.extra_action = &kPulsedExtra;
  g_input.tilt = true;
  use_device_accelerometer();
  ::testing::internal::CaptureStdout();
  g_device_roll = 0.0f;
  EXPECT_EQ(update(), 0u);  // neutral at 0
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[tilt] device sensors: Test accelerometer (accelerometer)\n");
  EXPECT_EQ(tilt_sensor_description(), "This device: Test accelerometer (accelerometer)");

  // Just past the dead zone: the strength stays about 0.
  g_device_roll = 4.05f;
  // The direction may need several samples to follow the new roll. The loop stops at the sample
  // that changes it, with that sample's buttons left in pressed, and gives up after 200 so that a
  // failure reaches the assertion below.
  int steps = 0;
  std::uint32_t pressed = 0;
  while (tilt_state().direction == 0 && steps++ < 200) pressed = update();
  ASSERT_EQ(tilt_state().direction, 1);
  EXPECT_LT(tilt_state().strength, 0.01f);
  // The press of the change leaves a fifth of a step behind it.
  std::vector<int> seen{pressed == kPadR ? 1 : 0};
  for (int i = 0; i < 9; ++i) seen.push_back(update() == kPadR ? 1 : 0);
  // Counting a fifth per step: the first press leaves 0.2, then 0.4, 0.6, 0.8 and 1.0 bring the
  // next press at index 4. From zero it takes five full steps, so the one after comes at index 9.
  EXPECT_EQ(seen, (std::vector<int>{1, 0, 0, 0, 1, 0, 0, 0, 0, 1}));

  // Samples closer than a vertical blank keep the last pulse.
  g_now += 1'000'000;
  // The last entry above was a press, so R must stay down over these two samples a millisecond
  // apart. The full step after them moves on to the next pulse, which is off.
  EXPECT_EQ(tilt_update(nullptr, nullptr, false, g_input), kPadR);
  g_now += 1'000'000;
  EXPECT_EQ(tilt_update(nullptr, nullptr, false, g_input), kPadR);
  EXPECT_EQ(update(), 0u);
}

TEST_F(Tilt, LevelModeTurnsThePictureAgainstTheGameRoll) {
  profile.extra_action = &kTestExtra;
  g_input.tilt = true;
  g_input.tilt_mode = kTiltLevel;
  use_device_accelerometer();
  ::testing::internal::CaptureStdout();
  update();
  update();
  ::testing::internal::GetCapturedStdout();
  set_game_roll(true, 25.0f);
  // The angle opposes the game's roll and is cut at the limit: 25 gives -10, while -3 lies within
  // it and gives 3.
  EXPECT_FLOAT_EQ(level_horizon_angle(), -10.0f);
  set_game_roll(true, -3.0f);
  EXPECT_FLOAT_EQ(level_horizon_angle(), 3.0f);
  g_input.tilt_level_limit = 40.0f;  // clamped to 30
  set_game_roll(true, 35.0f);
  // A limit of 40 taken as it stands would give -35 here; the clamp to 30 gives -30.
  EXPECT_FLOAT_EQ(level_horizon_angle(), -30.0f);
  g_input.tilt_level_limit = 10.0f;
  // The false flag marks the game roll as not valid, so the 25 passed with it is ignored.
  set_game_roll(false, 25.0f);
  EXPECT_FLOAT_EQ(level_horizon_angle(), 0.0f);

  // Only exactly "device" takes the device's own angle.
  testing_support::set_environment("FARROW_TILT_LEVEL_FROM", "Device");
  reset_cached_switches();
  set_game_roll(true, 25.0f);
  EXPECT_FLOAT_EQ(level_horizon_angle(), -10.0f);
  testing_support::set_environment("FARROW_TILT_LEVEL_FROM", "device");
  reset_cached_switches();
  g_device_roll = 6.0f;
  // The angle approaches the device's roll over many samples, hence the forty updates and the
  // tolerance. Unlike the game's roll it keeps its sign, and 6 is inside the limit of 10.
  for (int i = 0; i < 40; ++i) update();
  EXPECT_NEAR(level_horizon_angle(), 6.0f, 0.05f);

  // Another mode has no level angle.
  testing_support::set_environment("FARROW_TILT_LEVEL_FROM", nullptr);
  reset_cached_switches();
  g_input.tilt_mode = kTiltAngle;
  EXPECT_FLOAT_EQ(level_horizon_angle(), 0.0f);
  // A test's fixed angle goes before the tilt's.
  set_level_horizon_angle(2.5f);
  EXPECT_FLOAT_EQ(level_horizon_angle(), 2.5f);
  // Zero is put back so that the fixed angle does not stay set after this case.
  set_level_horizon_angle(0.0f);
}

TEST_F(Tilt, GamepadReportsNameTheirSensors) {
  profile.extra_action = &kTestExtra;
  start_gamepads();
  struct Case {
    const char* name;
    std::vector<SDL_VirtualJoystickSensorDesc> sensors;
    std::uint16_t vendor, product;
    const char* line;
    const char* description;
  };
  const std::string hint =
      "; under Steam Input, turn Steam Input off for this game to use the pad's own gyroscope, or map the gyroscope to "
      "a stick in Steam's controller settings";
  // The printed line carries the sensor rate, with a fraction only where there is one (200 Hz,
  // 62.5 Hz); the description leaves the rate out.
  const std::vector<Case> cases = {
      {"Steam Virtual Gamepad", {}, 0, 0, "Steam Virtual Gamepad has no motion sensors", "Steam Virtual Gamepad has no motion sensors"},
      {"Plain Pad", {}, 0, 0, "Plain Pad has no motion sensors", "Plain Pad has no motion sensors"},
      {"Gyro Pad", {{SDL_SENSOR_GYRO, 200.0f}}, 0, 0, "Gyro Pad: gyroscope only (200 Hz)", "Gyro Pad: gyroscope only"},
      {"Accel Pad", {{SDL_SENSOR_ACCEL, 62.5f}}, 0, 0, "Accel Pad: accelerometer only (62.5 Hz)",
       "Accel Pad: accelerometer only"},
  };
  for (const Case& c : cases) {
    SDL_Gamepad* g = open_gamepad(attach(c.name, c.sensors, c.vendor, c.product));
    ASSERT_NE(g, nullptr);
    ::testing::internal::CaptureStdout();
    select_tilt_gamepad(g);
    // The comparison is exact, so it also proves that pads not named "Steam..." get no hint.
    const std::string expected =
        std::string("[tilt] ") + c.line + (std::string(c.name).starts_with("Steam") ? hint : "") + "\n";
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected) << c.name;
    EXPECT_EQ(tilt_sensor_description(), c.description);
  }

  // A pad SDL takes for an Xbox 360 controller gets the hint too.
  SDL_Gamepad* xbox = open_gamepad(attach("Wired Pad", {}, 0x045E, 0x028E));
  ASSERT_NE(xbox, nullptr);
  // Checked first, so that a change in how SDL classifies these ids fails here and not as a
  // missing hint.
  ASSERT_EQ(SDL_GetGamepadType(xbox), SDL_GAMEPAD_TYPE_XBOX360);
  ::testing::internal::CaptureStdout();
  select_tilt_gamepad(xbox);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" has no motion sensors" + hint + "\n"), std::string::npos) << out;

  // No report without the extra action, or without a gamepad.
  select_tilt_gamepad(nullptr);
  // The pad was deselected just before, so choosing it again below is a real change and the
  // silence comes from the missing action.
  profile.extra_action = nullptr;
  ::testing::internal::CaptureStdout();
  select_tilt_gamepad(xbox);
  select_tilt_gamepad(nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(tilt_sensor_description(), "Not read yet");
}

TEST_F(Tilt, TurningTiltOffSwitchesTheSensorsOffAndTheAngleToZero) {
  profile.extra_action = &kTestExtra;
  g_input.tilt = true;
  g_input.tilt_mode = kTiltLevel;
  start_gamepads();
  SDL_Gamepad* g = open_gamepad(attach("Motion Pad", {{SDL_SENSOR_ACCEL, 60.0f}, {SDL_SENSOR_GYRO, 60.0f}}));
  ASSERT_NE(g, nullptr);
  ::testing::internal::CaptureStdout();
  update(g);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(tilt_state().active);
  EXPECT_TRUE(SDL_GamepadSensorEnabled(g, SDL_SENSOR_ACCEL));
  EXPECT_TRUE(SDL_GamepadSensorEnabled(g, SDL_SENSOR_GYRO));
  set_game_roll(true, 25.0f);
  EXPECT_FLOAT_EQ(level_horizon_angle(), -10.0f);

  g_input.tilt = false;
  // Clearing the setting does nothing by itself; this next sample switches the gamepad's sensors
  // off. The game roll of 25 stays set, so the zero angle below comes from the tilt being off.
  EXPECT_EQ(update(g), 0u);
  EXPECT_FALSE(tilt_state().active);
  EXPECT_FALSE(SDL_GamepadSensorEnabled(g, SDL_SENSOR_ACCEL));
  EXPECT_FALSE(SDL_GamepadSensorEnabled(g, SDL_SENSOR_GYRO));
  EXPECT_FLOAT_EQ(level_horizon_angle(), 0.0f);
  float roll = 1.0f;
  EXPECT_FALSE(tilt_roll_from_neutral(roll));
}

TEST_F(Tilt, ReadingsTurnWithTheDisplay) {
  struct Case {
    int turns;
    float x, y;
  };
  for (const Case& c : {Case{0, 1.0f, 2.0f}, Case{1, -2.0f, 1.0f}, Case{2, -1.0f, -2.0f}, Case{3, 2.0f, -1.0f},
                        Case{4, 1.0f, 2.0f}}) {
    float x = 1.0f;
    float y = 2.0f;
    // One turn maps (x, y) to (-y, x), so (1, 2) becomes (-2, 1); four turns come back to the
    // start. Only swaps and sign changes are involved, so exact comparison holds.
    rotate_sensor_reading(x, y, c.turns);
    EXPECT_EQ(x, c.x) << c.turns;
    EXPECT_EQ(y, c.y) << c.turns;
  }
  // The current orientation comes first, the natural one second. Swapping them reverses the turn,
  // 1 against 3. An unknown current orientation gives no turn, while an unknown natural one still
  // gives 2 for flipped portrait.
  EXPECT_EQ(display_quarter_turns(SDL_ORIENTATION_LANDSCAPE_FLIPPED, SDL_ORIENTATION_LANDSCAPE), 2);
  EXPECT_EQ(display_quarter_turns(SDL_ORIENTATION_LANDSCAPE, SDL_ORIENTATION_PORTRAIT), 1);
  EXPECT_EQ(display_quarter_turns(SDL_ORIENTATION_PORTRAIT, SDL_ORIENTATION_LANDSCAPE), 3);
  EXPECT_EQ(display_quarter_turns(SDL_ORIENTATION_UNKNOWN, SDL_ORIENTATION_LANDSCAPE), 0);
  EXPECT_EQ(display_quarter_turns(SDL_ORIENTATION_PORTRAIT_FLIPPED, SDL_ORIENTATION_UNKNOWN), 2);

  // The machine's own sensors on a flipped landscape display of a landscape
  // device: turned by two.
  open_window();
  tilt_hooks().open_device_sensors = [](bool& accel, bool& gyro, std::string& text) {
    accel = gyro = true;
    text = "A (accelerometer), G (gyroscope)";
  };
  tilt_hooks().read_device_sensor = [](SDL_SensorType type, float (&v)[3]) {
    // Every axis of both sensors gets its own value, so a swapped axis or a mixed-up sensor would
    // show in the result.
    const float base = type == SDL_SENSOR_ACCEL ? 1.0f : 10.0f;
    v[0] = base;
    v[1] = 2.0f * base;
    v[2] = 3.0f * base;
    return true;
  };
  tilt_hooks().display_orientation = [](SDL_Window*, SDL_DisplayOrientation& current,
                                        SDL_DisplayOrientation& natural) {
    current = SDL_ORIENTATION_LANDSCAPE_FLIPPED;
    natural = SDL_ORIENTATION_LANDSCAPE;
  };
  SensorReading reading;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(tilt_state().read_sensors(impl().window, reading));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[tilt] device sensors: A (accelerometer), G (gyroscope)\n");
  EXPECT_TRUE(reading.accel_valid);
  EXPECT_TRUE(reading.gyro_valid);
  EXPECT_EQ(reading.accel[0], -1.0f);
  EXPECT_EQ(reading.accel[1], -2.0f);
  // The turn is about the axis out of the screen, so z keeps its value and sign.
  EXPECT_EQ(reading.accel[2], 3.0f);
  EXPECT_EQ(reading.gyro[0], -10.0f);
  EXPECT_EQ(reading.gyro[1], -20.0f);
  EXPECT_EQ(reading.gyro[2], 30.0f);
  // Without a window nothing turns.
  ASSERT_TRUE(tilt_state().read_sensors(nullptr, reading));
  EXPECT_EQ(reading.accel[0], 1.0f);
}

TEST_F(Tilt, AMachineWithoutSensorsSaysSoOnce) {
  profile.extra_action = &kTestExtra;
  g_input.tilt = true;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(update(), 0u);
  EXPECT_EQ(update(), 0u);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // No hooks are installed here, so the result depends on the machine and either message is
  // accepted. Exact equality over two samples is what proves this one was printed once.
  const bool none = out == "[tilt] this device has no accelerometer or gyroscope of its own\n";
  const bool unsupported = out.starts_with("[tilt] no sensor support: ");
  EXPECT_TRUE(none || unsupported) << out;
  EXPECT_FALSE(tilt_state().have_reading);
  EXPECT_EQ(tilt_sensor_description(), "No motion sensors found");
  EXPECT_FLOAT_EQ(level_horizon_angle(), 0.0f);
}

}  // namespace
}  // namespace velmora::gpu::testing
