/*
 * Gathers the game layer's handlers into one extension module: fixed answers for system calls, the
 * save-data and install wrappers, the movie player's callback form and the pad script. The module
 * table names install as its entry, which registers each group in turn; the handlers do their work
 * later, when the game makes the calls. reset_game_layer_state clears the state the features keep
 * between calls.
 */
#include "game/hle_extensions.h"

#include <cstdio>
#include <string>

#include "core/runtime.h"
#include "game/analog_camera.h"
#include "game/data_modes.h"
#include "game/gamedata_install.h"
#include "game/mods.h"
#include "game/pad_script.h"

namespace farrow {

namespace {

using tandril::AllegrexContext;
using tandril::HleHandler;
using tandril::Runtime;
using tandril::u32;

const tandril::HleExtensionModule kLinkedModules[] = {
    {"farrow", "Farrow HLE", "0.1", "MIT", &install},
};

// The value is copied into the handler, which ignores the call's arguments and sets just the
// return value.
HleHandler answer(u32 value) {
  return [value](Runtime&, AllegrexContext& ctx) { tandril::hle_extension_set_return(ctx, value); };
}

// The callback form of scePsmfPlayerSetPsmf: the same arguments reach the
// plain form, and its answer is the answer.
void set_psmf_with_callback(Runtime& runtime, AllegrexContext& ctx) {
  runtime.call_hle("scePsmfPlayer", 0x3D6D25A9, ctx);
}

}  // namespace

std::span<const tandril::HleExtensionModule> linked_hle_extensions() { return kLinkedModules; }

void record_sdk_version(Runtime&, AllegrexContext& ctx) {
  // The first call can take long: with the preinstall switch on, the whole copy is done before the
  // version is logged and 0 is returned.
  preinstall_once();
  char version[16];
  std::snprintf(version, sizeof version, "0x%08X", ctx.gpr[tandril::reg::a0]);
  tandril::hle_extension_log_call("farrow-sdk", std::string("[farrow] SDK version ") + version +
                                                    " recorded (0x06060010 is 6.06)");
  tandril::hle_extension_set_return(ctx, 0);
}

void add_system_fillins(tandril::hle_extension::Registry& registry) {
  registry.fill_in("SysMemUserForUser", 0x358CA1BB, "sceKernelSetCompiledSdkVersion606", record_sdk_version, false);
  // The five power answers belong together and describe a full battery on mains power that is not
  // charging; change one and the others may contradict it.
  registry.fill_in("scePower", 0x0AFD0D8B, "scePowerIsBatteryExist", answer(1), false);
  registry.fill_in("scePower", 0x1E490401, "scePowerIsBatteryCharging", answer(0), false);
  registry.fill_in("scePower", 0x2085D15D, "scePowerGetBatteryLifePercent", answer(100), false);
  registry.fill_in("scePower", 0x87440F5E, "scePowerIsPowerOnline", answer(1), false);
  registry.fill_in("scePower", 0xD3075926, "scePowerIsLowBattery", answer(0), false);
  registry.fill_in("sceAtrac3plus", 0xECA32A99, "sceAtracIsSecondBufferNeeded", answer(0), false);
  registry.fill_in("sceAtrac3plus", 0x83BF7AFD, "sceAtracSetSecondBuffer", answer(0x80630022), false);
}

void add_psmf_player(tandril::hle_extension::Registry& registry) {
  registry.fill_in("scePsmfPlayer", 0x58B83577, "scePsmfPlayerSetPsmfCB", set_psmf_with_callback, false);
}

void install(tandril::hle_extension::Registry& registry) {
  add_system_fillins(registry);
  add_savedata_wrappers(registry);
  add_gamedata_install(registry);
  add_psmf_player(registry);
  add_pad_script(registry);
}

void reset_game_layer_state() {
  reset_data_modes();
  // Waits for the worker of a running install to stop, so this call can block for a while.
  reset_gamedata_install();
  reset_pad_script();
  reset_analog_camera();
  reset_mods();
}

}  // namespace farrow
