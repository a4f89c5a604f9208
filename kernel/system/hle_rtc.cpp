/*
 * Serves the guest's sceRtc calendar calls by converting between date-time records in guest memory
 * and 64-bit tick counts, where one tick is one microsecond. A handler takes its arguments from
 * registers a0 to a3, leaves the calendar arithmetic to the helpers of rtc.h, stores a larger
 * result at a guest address and answers through the kernel's return registers. The handlers keep
 * no state of their own between calls. register_rtc_calendar binds the file-local ones by name;
 * the three rtc_get functions have external linkage and are not in its list.
 */
#include "kernel/system/hle_rtc.h"

#include <ctime>
#include <string>

#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/system/rtc.h"
#include "kernel/threads/kernel.h"

namespace tandril {

namespace {

// The low word comes first in guest memory. Both halves are widened to 64 bits before the shift,
// so words 2 and 1 give 0x100000002.
u64 read_tick(const GuestMemory& memory, u32 address) {
  const u64 low = memory.read32(address);
  const u64 high = memory.read32(address + 4);
  return low | (high << 32);
}

void get_tick(Runtime& runtime, AllegrexContext& ctx) {
  rtc_note_once("sceRtcGetTick");
  const RtcDateTime time = read_rtc_date_time(runtime.memory(), ctx.gpr[reg::a0]);
  // An invalid record is refused before the store, so the guest's tick keeps its old value.
  if (!rtc_is_valid(time)) {
    kernel().set_return(ctx, kRtcInvalid);
    return;
  }
  if (ctx.gpr[reg::a1] != 0) write_guest64(runtime.memory(), ctx.gpr[reg::a1], rtc_tick_of(time));
  kernel().set_return(ctx, 0);
}

void set_tick(Runtime& runtime, AllegrexContext& ctx) {
  rtc_note_once("sceRtcSetTick");
  // The argument order is the reverse of get_tick: a1 points to the source tick and a0 to the
  // record that is filled.
  const u64 tick = read_tick(runtime.memory(), ctx.gpr[reg::a1]);
  write_rtc_date_time(runtime.memory(), ctx.gpr[reg::a0], rtc_date_time_of(tick));
  kernel().set_return(ctx, 0);
}

void compare_tick(Runtime& runtime, AllegrexContext& ctx) {
  rtc_note_once("sceRtcCompareTick");
  const u64 first = read_tick(runtime.memory(), ctx.gpr[reg::a0]);
  const u64 second = read_tick(runtime.memory(), ctx.gpr[reg::a1]);
  // Ticks compare as unsigned, and 0xFFFFFFFF is -1 to the guest. The 64-bit difference itself
  // would not fit the 32-bit result.
  kernel().set_return(ctx, first > second ? 1 : first < second ? 0xFFFFFFFF : 0);
}

void get_current_clock(Runtime& runtime, AllegrexContext& ctx) {
  rtc_note_once("sceRtcGetCurrentClock");
  // The offset in a1 is signed minutes. It is widened before multiplying because -60 minutes is
  // already -3,600,000,000 ticks, beyond 32 bits; the unsigned addition below then wraps and so
  // subtracts.
  const i64 offset = static_cast<i64>(arg_i32(ctx, reg::a1)) * static_cast<i64>(kRtcTicksPerMinute);
  const u64 tick = rtc_current_tick() + static_cast<u64>(offset);
  write_rtc_date_time(runtime.memory(), ctx.gpr[reg::a0], rtc_date_time_of(tick));
  kernel().set_return(ctx, 0);
}

void get_day_of_week(Runtime&, AllegrexContext& ctx) {
  rtc_note_once("sceRtcGetDayOfWeek");
  const i32 weekday = rtc_day_of_week(arg_i32(ctx, reg::a0), arg_i32(ctx, reg::a1), arg_i32(ctx, reg::a2));
  kernel().set_return(ctx, static_cast<u32>(weekday));
}

void get_days_in_month(Runtime&, AllegrexContext& ctx) {
  rtc_note_once("sceRtcGetDaysInMonth");
  kernel().set_return(ctx, rtc_days_in_month(arg_i32(ctx, reg::a0), arg_i32(ctx, reg::a1)));
}

void is_leap_year(Runtime&, AllegrexContext& ctx) {
  rtc_note_once("sceRtcIsLeapYear");
  kernel().set_return(ctx, rtc_is_leap_year(arg_i32(ctx, reg::a0)) ? 1 : 0);
}

void check_valid(Runtime& runtime, AllegrexContext& ctx) {
  rtc_note_once("sceRtcCheckValid");
  // The guest gets the field check's own result code, not the single kRtcInvalid that the
  // converting functions answer.
  const i32 result = rtc_check_fields(read_rtc_date_time(runtime.memory(), ctx.gpr[reg::a0]));
  kernel().set_return(ctx, static_cast<u32>(result));
}

// Seconds since the Unix epoch of the record at a0, when it is valid and not
// before the epoch.
bool unix_seconds_of(const GuestMemory& memory, u32 address, u64& seconds) {
  const RtcDateTime time = read_rtc_date_time(memory, address);
  if (!rtc_is_valid(time)) return false;
  const u64 tick = rtc_tick_of(time);
  // Must precede the subtraction: ticks are unsigned, so an earlier date would wrap to a huge
  // number of seconds.
  if (tick < kRtcUnixEpochTick) return false;
  // The division drops the fraction: 1,999,999 ticks past the epoch give 1.
  seconds = (tick - kRtcUnixEpochTick) / kRtcTicksPerSecond;
  return true;
}

void get_time64_t(Runtime& runtime, AllegrexContext& ctx) {
  u64 seconds = 0;
  if (!unix_seconds_of(runtime.memory(), ctx.gpr[reg::a0], seconds)) {
    kernel().set_return(ctx, kRtcInvalid);
    return;
  }
  if (ctx.gpr[reg::a1] != 0) write_guest64(runtime.memory(), ctx.gpr[reg::a1], seconds);
  kernel().set_return(ctx, 0);
}

void get_time_t(Runtime& runtime, AllegrexContext& ctx) {
  u64 seconds = 0;
  if (!unix_seconds_of(runtime.memory(), ctx.gpr[reg::a0], seconds)) {
    kernel().set_return(ctx, kRtcInvalid);
    return;
  }
  // Stores one word, the low 32 bits of the seconds, where get_time64_t writes two.
  if (ctx.gpr[reg::a1] != 0) runtime.memory().store32(ctx.gpr[reg::a1], static_cast<u32>(seconds));
  kernel().set_return(ctx, 0);
}

void get_tick_resolution(Runtime&, AllegrexContext& ctx) {
  rtc_note_once("sceRtcGetTickResolution");
  kernel().set_return(ctx, static_cast<u32>(kRtcTicksPerSecond));
}

// One of the tick-add functions: a0 result, a1 source, the amount in a2 (and
// a3 for the 64-bit amounts) counted in unit ticks.
HleHandler tick_add(const char* name, u64 unit, bool wide_amount) {
  // The handler outlives this call, so it captures its own copy of the name along with the unit
  // and width.
  return [name = std::string(name), unit, wide_amount](Runtime& runtime, AllegrexContext& ctx) {
    rtc_note_once(name);
    // A narrow amount is sign-extended, so -1 with the day unit moves the tick back by
    // 86,400,000,000 through unsigned wrap-around.
    const u64 amount = wide_amount ? (static_cast<u64>(ctx.gpr[reg::a3]) << 32) | ctx.gpr[reg::a2]
                                   : static_cast<u64>(static_cast<i64>(arg_i32(ctx, reg::a2)));
    // The whole source is read before the result is written, so a0 and a1 may name the same tick.
    const u64 source = read_tick(runtime.memory(), ctx.gpr[reg::a1]);
    write_guest64(runtime.memory(), ctx.gpr[reg::a0], source + amount * unit);
    kernel().set_return(ctx, 0);
  };
}

}  // namespace

void rtc_get_current_clock_local_time(Runtime& runtime, AllegrexContext& ctx) {
  // One reading supplies both the seconds and the microseconds, so the two parts cannot come from
  // different moments.
  const u64 now_us = rtc_current_time_us();
  const std::time_t seconds = static_cast<std::time_t>(now_us / kRtcTicksPerSecond);
  std::tm local{};
  // Applies the host's time zone and fills the caller's own struct instead of the C library's
  // shared one.
  localtime_r(&seconds, &local);
  RtcDateTime time;
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 become year 2025, month 1.
  time.year = local.tm_year + 1900;
  time.month = local.tm_mon + 1;
  time.day = local.tm_mday;
  time.hour = local.tm_hour;
  time.minute = local.tm_min;
  time.second = local.tm_sec;
  time.microsecond = static_cast<u32>(now_us % kRtcTicksPerSecond);
  write_rtc_date_time(runtime.memory(), ctx.gpr[reg::a0], time);
  kernel().set_return(ctx, 0);
}

void rtc_get_current_tick(Runtime& runtime, AllegrexContext& ctx) {
  // With a zero address nothing is stored, yet the call still succeeds.
  if (ctx.gpr[reg::a0] != 0) write_guest64(runtime.memory(), ctx.gpr[reg::a0], rtc_current_tick());
  kernel().set_return(ctx, 0);
}

// Answers the kernel clock directly as a 64-bit return value, with no guest address involved.
void rtc_get_accumulative_time(Runtime&, AllegrexContext& ctx) { kernel().set_return64(ctx, kernel().clock); }

void register_rtc_calendar(HleRegistrar& registrar) {
  registrar.bind("sceRtc", "sceRtcGetTick", get_tick);
  registrar.bind("sceRtc", "sceRtcSetTick", set_tick);
  registrar.bind("sceRtc", "sceRtcCompareTick", compare_tick);
  registrar.bind("sceRtc", "sceRtcGetCurrentClock", get_current_clock);
  registrar.bind("sceRtc", "sceRtcGetDayOfWeek", get_day_of_week);
  registrar.bind("sceRtc", "sceRtcGetDaysInMonth", get_days_in_month);
  registrar.bind("sceRtc", "sceRtcIsLeapYear", is_leap_year);
  registrar.bind("sceRtc", "sceRtcCheckValid", check_valid);
  registrar.bind("sceRtc", "sceRtcGetTime64_t", get_time64_t);
  registrar.bind("sceRtc", "sceRtcGetTime_t", get_time_t);
  registrar.bind("sceRtc", "sceRtcGetTickResolution", get_tick_resolution);
  // Ticks and microseconds share unit 1 because they are the same length.
  registrar.bind("sceRtc", "sceRtcTickAddTicks", tick_add("sceRtcTickAddTicks", 1, true));
  registrar.bind("sceRtc", "sceRtcTickAddMicroseconds", tick_add("sceRtcTickAddMicroseconds", 1, true));
  registrar.bind("sceRtc", "sceRtcTickAddSeconds", tick_add("sceRtcTickAddSeconds", kRtcTicksPerSecond, true));
  registrar.bind("sceRtc", "sceRtcTickAddMinutes", tick_add("sceRtcTickAddMinutes", kRtcTicksPerMinute, true));
  // From hours upward the amount is the signed word in a2 alone; a3 is not read.
  registrar.bind("sceRtc", "sceRtcTickAddHours", tick_add("sceRtcTickAddHours", kRtcTicksPerHour, false));
  registrar.bind("sceRtc", "sceRtcTickAddDays", tick_add("sceRtcTickAddDays", kRtcTicksPerDay, false));
  registrar.bind("sceRtc", "sceRtcTickAddWeeks", tick_add("sceRtcTickAddWeeks", kRtcTicksPerWeek, false));
}

}  // namespace tandril
