#pragma once

// The game modifications: smart-ai, stage-lifespan, fast-text and analog-run.
// Three of them work through hooks, native functions that take the place of
// recompiled guest functions at fixed addresses: each runs the function it
// replaced and adjusts the game's data before or after that run. fast-text
// rewrites the text speed table once. Each can be switched off by an
// environment switch (FARROW_NO_SMART_AI, FARROW_NO_DOUBLE_LIFESPAN or
// FARROW_NO_STAGE_LIFESPAN, FARROW_NO_FAST_TEXT, FARROW_NO_ANALOG_RUN, each
// off when set to anything but "" and "0").

#include "core/context.h"

namespace farrow {

using tandril::u32;
using tandril::u8;

// The hooked functions, in the order install_mods installs them.
inline constexpr u32 kBattleAiUpdate = 0x088293A4;
inline constexpr u32 kActionWaitUpdate = 0x08841D8C;
inline constexpr u32 kEvalTimerWaitReset = 0x08A07B84;
inline constexpr u32 kBattleSteeringUpdate = 0x0882F198;
inline constexpr u32 kGetGlobalKeepHandle = 0x089084F4;
inline constexpr u32 kGetResourceDataPtr = 0x089D047C;
inline constexpr u32 kPartnerAdvanceTime = 0x08894694;
inline constexpr u32 kPlayerMoveUpdate = 0x088B9364;
inline constexpr int kModHookCount = 8;

// Fixed guest words.
inline constexpr u32 kPartnerLifespan = 0x08B7C5A4;     // unsigned
inline constexpr u32 kPartnerLifespanFlag = 0x08B7C5B8;  // put back to 0 when the lifespan ran out
inline constexpr u32 kPartnerIndex = 0x08B7C4F8;        // valid below 8
inline constexpr u32 kPartnerRecords = 0x08B7C144;      // eight records of 88 bytes, the kind first
inline constexpr u32 kPartnerRecordSize = 88;
inline constexpr u32 kTextSpeedTable = 0x08B46F20;      // five words
inline constexpr u32 kStickSelector = 0x08B4BB68;       // signed
inline constexpr u32 kStickRecordDefault = 0x08B823C0;  // selector 0
inline constexpr u32 kStickRecordAlternate = 0x08B823EC;  // selector -3
inline constexpr u32 kStickRecordOther = 0x08B822A0;      // any other selector
inline constexpr u32 kResourceTag = 0x5041434B;

// The modifications' process-wide record; install_mods clears it.
struct ModState {
  tandril::RecompiledFunction replaced[kModHookCount] = {};  // in the order of the addresses above
  u32 life_carry = 0;                                        // 0 to 3
  u32 keep_handle = 0;                                       // remembered by the GetGlobalKeepHandle hook
  u32 resource_data = 0;                                     // remembered by the GetResourceDataPtr hook
};

ModState& mod_state();
void reset_mods();

// Installs the modifications that are not switched off and prints
// "[mods] active: " with their names, or "none".
void install_mods(tandril::Runtime& runtime);

// The hooks.
void farrow_BattleAI_update(tandril::Runtime* runtime, tandril::AllegrexContext* ctx);
void farrow_ActionWait_update(tandril::Runtime* runtime, tandril::AllegrexContext* ctx);
void farrow_EvalTimerWait_reset(tandril::Runtime* runtime, tandril::AllegrexContext* ctx);
void farrow_BattleSteering_update(tandril::Runtime* runtime, tandril::AllegrexContext* ctx);
void farrow_GetGlobalKeepHandle(tandril::Runtime* runtime, tandril::AllegrexContext* ctx);
void farrow_GetResourceDataPtr(tandril::Runtime* runtime, tandril::AllegrexContext* ctx);
void farrow_Partner_advance_time(tandril::Runtime* runtime, tandril::AllegrexContext* ctx);
void farrow_PlayerMove_update(tandril::Runtime* runtime, tandril::AllegrexContext* ctx);

// The current partner's stage from the remembered resource data, or 0 when
// any step fails (addresses outside guest memory included).
u8 partner_stage(tandril::Runtime& runtime);

// Rewrites the text speed table 300, 450, 600, 750, 900 into 100, 150, 200,
// 250, 300; answers false (after a warning) and changes nothing when the
// table holds anything else.
bool speed_up_text(tandril::Runtime& runtime);

// 32-bit floats through the guest memory accessors of recompiled code.
float load_guest_float(tandril::Runtime& runtime, u32 address);
void store_guest_float(tandril::Runtime& runtime, u32 address, float value);

}  // namespace farrow
