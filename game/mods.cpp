/*
 * Changes the game's behaviour by placing native functions in front of recompiled guest functions
 * and by rewriting one table. install_mods clears the shared ModState, reads the environment
 * switches and has install_hook save the function at each address before the hook is registered
 * there. A guest call to that address then reaches the hook, which calls the saved function
 * through run_replaced and alters guest data before or after it. The lifespan change needs three
 * hooks: two remember a handle and a data pointer from return values, and the third uses them
 * through partner_stage to choose a rate.
 */
#include "game/mods.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/guest_memory.h"
#include "core/runtime.h"

namespace farrow {

namespace {

using tandril::AllegrexContext;
using tandril::i32;
using tandril::RecompiledFunction;
using tandril::Runtime;
using tandril::u64;

// The values index both kHooks and ModState::replaced, so the order here and in the table must
// stay the same.
enum Hook : int {
  kBattleAi,
  kActionWait,
  kEvalTimerWait,
  kBattleSteering,
  kKeepHandle,
  kResourceData,
  kPartnerTime,
  kPlayerMove,
};

struct HookRow {
  u32 address;
  RecompiledFunction function;
  const char* name;
};

const HookRow kHooks[kModHookCount] = {
    {kBattleAiUpdate, &farrow_BattleAI_update, "farrow_BattleAI_update"},
    {kActionWaitUpdate, &farrow_ActionWait_update, "farrow_ActionWait_update"},
    {kEvalTimerWaitReset, &farrow_EvalTimerWait_reset, "farrow_EvalTimerWait_reset"},
    {kBattleSteeringUpdate, &farrow_BattleSteering_update, "farrow_BattleSteering_update"},
    {kGetGlobalKeepHandle, &farrow_GetGlobalKeepHandle, "farrow_GetGlobalKeepHandle"},
    {kGetResourceDataPtr, &farrow_GetResourceDataPtr, "farrow_GetResourceDataPtr"},
    {kPartnerAdvanceTime, &farrow_Partner_advance_time, "farrow_Partner_advance_time"},
    {kPlayerMoveUpdate, &farrow_PlayerMove_update, "farrow_PlayerMove_update"},
};

constexpr u32 kTextSpeedsBefore[5] = {300, 450, 600, 750, 900};
constexpr u32 kTextSpeedsAfter[5] = {100, 150, 200, 250, 300};

// Object fields the hooks touch.
constexpr u32 kAiScale = 248;         // float
constexpr u32 kAiScaleOn = 252;       // byte
constexpr u32 kWaitCounter = 36;      // signed word
constexpr u32 kTimerWait = 8;         // unsigned word
constexpr u32 kSteeringE = 52;        // float
constexpr u32 kSteeringG = 56;        // float
constexpr u32 kMoveEnabled = 88;      // word
constexpr u32 kMoveSpeedA = 100;      // float
constexpr u32 kMoveSpeedB = 104;      // float
constexpr u32 kStickX = 20;           // float in a stick record
constexpr u32 kStickY = 24;

// The partner's resource data.
constexpr u32 kResourceFlags = 12;
constexpr u32 kResourceCount = 16;
// The word at this offset is itself an offset from the start of the resource data, not a guest
// address.
constexpr u32 kResourceTable = 24;
constexpr u32 kEntryStage = 6;
constexpr u32 kKindLimit = 160;

u32 load_word(Runtime& runtime, u32 address) { return tandril::memory_op_read32(&runtime.memory(), address); }
u8 load_byte(Runtime& runtime, u32 address) { return tandril::memory_op_read8(&runtime.memory(), address); }
void store_word(Runtime& runtime, u32 address, u32 value) {
  tandril::memory_op_store32(&runtime.memory(), address, value);
}

// reset_mods clears the saved functions but leaves the runtime's registrations alone, so an entry
// can be null while its hook is still registered.
void run_replaced(Hook hook, Runtime* runtime, AllegrexContext* ctx) {
  if (const RecompiledFunction replaced = mod_state().replaced[hook]) replaced(runtime, ctx);
}

u32 a0_of(const AllegrexContext* ctx) { return ctx->gpr[tandril::reg::a0]; }
u32 v0_of(const AllegrexContext* ctx) { return ctx->gpr[tandril::reg::v0]; }

// A modification is off when its switch is set to anything but "" and "0".
bool switched_off(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' && std::string(value) != "0";
}

// Saves what runs at the hook's address and puts the hook there; false (after
// a warning) when nothing runs there.
bool install_hook(Runtime& runtime, Hook hook) {
  const HookRow& row = kHooks[hook];
  ModState& state = mod_state();
  // Saved before register_function takes the address over. The other way round, the lookup would
  // find the hook itself and run_replaced would call it without end.
  state.replaced[hook] = runtime.lookup(row.address);
  if (state.replaced[hook] == nullptr) {
    std::ostringstream line;
    line << "[mods] warning: 0x" << std::hex << row.address << " not registered\n";
    std::cerr << line.str() << std::flush;
    return false;
  }
  runtime.register_function(row.address, row.function, row.name);
  return true;
}

// The lifespan drops at factor/4 of the game's rate.
u32 lifespan_factor(u8 stage) {
  if (stage >= 1 && stage <= 3) return 1;
  if (stage == 5) return 3;
  if (stage >= 6) return 4;
  return 2;  // stage 4, and stage 0 (not found)
}

// A word of game data whose address came from game data: none when it lies
// outside guest memory.
bool checked_word(Runtime& runtime, u32 address, u32& value) {
  if (!runtime.memory().valid(address, 4)) return false;
  value = load_word(runtime, address);
  return true;
}

}  // namespace

ModState& mod_state() {
  static ModState state;
  return state;
}

void reset_mods() { mod_state() = ModState{}; }

float load_guest_float(Runtime& runtime, u32 address) { return std::bit_cast<float>(load_word(runtime, address)); }

void store_guest_float(Runtime& runtime, u32 address, float value) {
  store_word(runtime, address, std::bit_cast<u32>(value));
}

// The game's functions must be registered and its data loaded by now: the hooks look up the former
// and speed_up_text compares the latter.
void install_mods(Runtime& runtime) {
  reset_mods();
  const bool smart_ai = !switched_off("FARROW_NO_SMART_AI");
  const bool stage_lifespan = !switched_off("FARROW_NO_DOUBLE_LIFESPAN") && !switched_off("FARROW_NO_STAGE_LIFESPAN");
  const bool fast_text = !switched_off("FARROW_NO_FAST_TEXT");
  const bool analog_run = !switched_off("FARROW_NO_ANALOG_RUN");

  std::vector<const char*> active;
  if (smart_ai) {
    bool any = false;
    // The |= evaluates install_hook for every hook, so one missing function does not keep the
    // others from being hooked. One success is enough for the name to be listed.
    for (Hook hook : {kBattleAi, kActionWait, kEvalTimerWait, kBattleSteering}) any |= install_hook(runtime, hook);
    if (any) active.push_back("smart-ai");
  }
  if (stage_lifespan) {
    install_hook(runtime, kKeepHandle);
    install_hook(runtime, kResourceData);
    // The time hook alone decides the listing. If either hook before it is missing, partner_stage
    // answers 0 and the lifespan drops at half the game's rate.
    if (install_hook(runtime, kPartnerTime)) active.push_back("stage-lifespan");
  }
  if (fast_text && speed_up_text(runtime)) active.push_back("fast-text");
  if (analog_run && install_hook(runtime, kPlayerMove)) active.push_back("analog-run");

  std::string line = "[mods] active: ";
  if (active.empty()) line += "none";
  for (std::size_t i = 0; i < active.size(); ++i) {
    if (i != 0) line += ", ";
    line += active[i];
  }
  std::cout << line << '\n' << std::flush;
}

// Scales the float before the run, so the replaced function sees 1.1 where the object held 2.0.
void farrow_BattleAI_update(Runtime* runtime, AllegrexContext* ctx) {
  const u32 object = a0_of(ctx);
  if (object != 0 && load_byte(*runtime, object + kAiScaleOn) != 0) {
    store_guest_float(*runtime, object + kAiScale, load_guest_float(*runtime, object + kAiScale) * 0.55f);
  }
  run_replaced(kBattleAi, runtime, ctx);
}

void farrow_ActionWait_update(Runtime* runtime, AllegrexContext* ctx) {
  const u32 object = a0_of(ctx);
  const u32 before = object != 0 ? load_word(*runtime, object + kWaitCounter) : 0;
  run_replaced(kActionWait, runtime, ctx);
  if (object == 0) return;
  const u32 after = load_word(*runtime, object + kWaitCounter);
  // The rise is doubled.
  if (static_cast<i32>(after) > static_cast<i32>(before)) {
    // Adds the rise once more: 10 before and 11 after gives 12. A counter that fell or stayed the
    // same keeps the value the replaced function left.
    store_word(*runtime, object + kWaitCounter, 2 * after - before);
  }
}

void farrow_EvalTimerWait_reset(Runtime* runtime, AllegrexContext* ctx) {
  const u32 object = a0_of(ctx);
  run_replaced(kEvalTimerWait, runtime, ctx);
  if (object == 0) return;
  // Halved after the run, so that a value written by the replaced function is the one that gets
  // halved. The shift rounds down: 7 becomes 3.
  store_word(*runtime, object + kTimerWait, load_word(*runtime, object + kTimerWait) >> 1);
}

void farrow_BattleSteering_update(Runtime* runtime, AllegrexContext* ctx) {
  const u32 object = a0_of(ctx);
  run_replaced(kBattleSteering, runtime, ctx);
  if (object == 0) return;
  const float e = load_guest_float(*runtime, object + kSteeringE);
  const float g = load_guest_float(*runtime, object + kSteeringG);
  if (!std::isfinite(e) || !std::isfinite(g) || (e == 0.0f && g == 0.0f)) return;
  // Both values take the same factor, so their ratio holds: 1 and -2 become 1.35 and -2.7.
  store_guest_float(*runtime, object + kSteeringE, e * 1.35f);
  store_guest_float(*runtime, object + kSteeringG, g * 1.35f);
}

void farrow_GetGlobalKeepHandle(Runtime* runtime, AllegrexContext* ctx) {
  const u32 argument = a0_of(ctx);
  run_replaced(kKeepHandle, runtime, ctx);
  // A zero result does not wipe out a handle remembered earlier.
  if (argument == 0 && v0_of(ctx) != 0) mod_state().keep_handle = v0_of(ctx);
}

// Depends on the GetGlobalKeepHandle hook: until that one has remembered a handle, no pointer is
// kept here, and results for other handles are ignored.
void farrow_GetResourceDataPtr(Runtime* runtime, AllegrexContext* ctx) {
  const u32 argument = a0_of(ctx);
  run_replaced(kResourceData, runtime, ctx);
  ModState& state = mod_state();
  if (state.keep_handle != 0 && argument == state.keep_handle && v0_of(ctx) != 0) state.resource_data = v0_of(ctx);
}

// Lets the replaced function take its full drop, measures it from the lifespan word on both sides
// of the run, and then gives part of it back. A lifespan that rose or stayed is left alone.
void farrow_Partner_advance_time(Runtime* runtime, AllegrexContext* ctx) {
  const u32 old_life = load_word(*runtime, kPartnerLifespan);
  const u32 flag = load_word(*runtime, kPartnerLifespanFlag);
  run_replaced(kPartnerTime, runtime, ctx);
  const u32 new_life = load_word(*runtime, kPartnerLifespan);
  if (old_life <= new_life) return;

  ModState& state = mod_state();
  const u32 factor = lifespan_factor(partner_stage(*runtime));
  const u32 drop = old_life - new_life;
  // 64 bits: a drop near 2^32 times the factor must not wrap.
  const u64 scaled = u64{drop} * factor + state.life_carry;
  // The quarters left over go into the next drop, so small drops are not lost to rounding. With
  // factor 1, two drops of 10 become 2 (carry 2) and then 3 (carry 0), 5 out of 20.
  state.life_carry = static_cast<u32>(scaled % 4);
  const u64 kept_drop = scaled / 4;
  // Factor 4 ends here each time. Factor 3 can too: a drop of 1 with carry 3 gives 6 / 4 = 1.
  if (kept_drop >= drop) return;  // the game's own drop stands
  store_word(*runtime, kPartnerLifespan, old_life - static_cast<u32>(kept_drop));
  // The replaced function left 0, but the word now holds at least 1, so a flag raised during that
  // run is lowered again. A flag already set before the run is not touched.
  if (new_life == 0 && flag == 0) store_word(*runtime, kPartnerLifespanFlag, 0);
}

// Swaps in speeds made from the stick's tilt, runs the replaced function on them and puts the old
// speeds back.
void farrow_PlayerMove_update(Runtime* runtime, AllegrexContext* ctx) {
  const u32 object = a0_of(ctx);
  if (object == 0 || load_word(*runtime, object + kMoveEnabled) == 0) {
    run_replaced(kPlayerMove, runtime, ctx);
    return;
  }
  const float a = load_guest_float(*runtime, object + kMoveSpeedA);
  const float b = load_guest_float(*runtime, object + kMoveSpeedB);
  if (!std::isfinite(a) || !std::isfinite(b) || a <= 0.0f || b <= 0.0f) {
    run_replaced(kPlayerMove, runtime, ctx);
    return;
  }
  const i32 selector = static_cast<i32>(load_word(*runtime, kStickSelector));
  const u32 stick = selector == 0    ? kStickRecordDefault
                    : selector == -3 ? kStickRecordAlternate
                                     : kStickRecordOther;
  const float x = load_guest_float(*runtime, stick + kStickX);
  const float y = load_guest_float(*runtime, stick + kStickY);
  // A diagonal can exceed full tilt: 1 and 1 give about 1.41, which is capped at 1.
  const float r = std::clamp(std::hypot(x, y), 0.0f, 1.0f);
  if (r > 0.0f) {
    // Speed A runs linearly from 0.7 b near the centre to 1.3 a at full tilt; speed B follows the
    // tilt but not below 0.45. With a = 4, b = 2 and r = 0.5, A is 3.8 * 0.5 + 1.4 = 3.3 and B is
    // 0.5 * 7 = 3.5.
    store_guest_float(*runtime, object + kMoveSpeedA, (1.3f * a - 0.7f * b) * r + 0.7f * b);
    store_guest_float(*runtime, object + kMoveSpeedB, std::max(0.45f, r) * (1.75f * a));
  }
  run_replaced(kPlayerMove, runtime, ctx);
  // Without this the next call would scale speeds that were already scaled. It also overwrites
  // whatever the replaced function stored in these two fields.
  store_guest_float(*runtime, object + kMoveSpeedA, a);
  store_guest_float(*runtime, object + kMoveSpeedB, b);
}

u8 partner_stage(Runtime& runtime) {
  const u32 data = mod_state().resource_data;
  if (data == 0) return 0;
  u32 index = 0;
  if (!checked_word(runtime, kPartnerIndex, index) || index >= 8) return 0;
  u32 kind = 0;
  if (!checked_word(runtime, kPartnerRecords + kPartnerRecordSize * index, kind) || kind == 0) return 0;
  // Kinds count from 1 and entries from 0. A kind of 200 is capped to 160 and so reads entry 159.
  const u32 entry = std::min(kind, kKindLimit) - 1;
  u32 tag = 0;
  u32 count = 0;
  if (!checked_word(runtime, data, tag) || tag != kResourceTag) return 0;
  if (!checked_word(runtime, data + kResourceCount, count) || entry >= count) return 0;
  u32 flags = 0;
  u32 table = 0;
  if (!checked_word(runtime, data + kResourceFlags, flags) || !checked_word(runtime, data + kResourceTable, table)) {
    return 0;
  }
  u32 offset = 0;
  // The table has two layouts. With bit 0 set it holds a base and a stride: base 0x100 and stride
  // 0x20 put entry 3 at 0x160. Otherwise each entry has its own offset word, 8 bytes apart, so
  // entry 3 is read at table + 24.
  if ((flags & 1) != 0) {
    u32 base = 0;
    u32 stride = 0;
    if (!checked_word(runtime, data + table, base) || !checked_word(runtime, data + table + 4, stride)) return 0;
    offset = base + entry * stride;
  } else if (!checked_word(runtime, data + table + 8 * entry, offset)) {
    return 0;
  }
  const u32 stage_address = data + offset + kEntryStage;
  // The offset came from game data, so the final address is tested before the byte is read.
  if (!runtime.memory().valid(stage_address, 1)) return 0;
  return load_byte(runtime, stage_address);
}

bool speed_up_text(Runtime& runtime) {
  // All five words are compared before the first write, so a mismatch leaves the table whole. A
  // second call on the rewritten table ends here too, with the warning.
  for (u32 i = 0; i < 5; ++i) {
    if (load_word(runtime, kTextSpeedTable + 4 * i) != kTextSpeedsBefore[i]) {
      std::ostringstream line;
      line << "[mods] warning: unexpected text speed table at 0x" << std::hex << kTextSpeedTable << '\n';
      std::cerr << line.str() << std::flush;
      return false;
    }
  }
  for (u32 i = 0; i < 5; ++i) store_word(runtime, kTextSpeedTable + 4 * i, kTextSpeedsAfter[i]);
  return true;
}

}  // namespace farrow
