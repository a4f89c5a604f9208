#pragma once

// The guest's real-time clock family (sceRtc).

#include "core/context.h"

namespace tandril {

class HleRegistrar;
class Runtime;

// The clock handlers that the platform registration binds itself.
void rtc_get_current_clock_local_time(Runtime& runtime, AllegrexContext& ctx);
void rtc_get_current_tick(Runtime& runtime, AllegrexContext& ctx);
void rtc_get_accumulative_time(Runtime& runtime, AllegrexContext& ctx);

// Binds the calendar and tick functions of sceRtc.
void register_rtc_calendar(HleRegistrar& registrar);

}  // namespace tandril
