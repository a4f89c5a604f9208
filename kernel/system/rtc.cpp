/*
 * Turns calendar records into 64-bit microsecond ticks and back, and gives the guest its current
 * time. Both directions use the same leap-year and month-length rules, so a valid record survives
 * the round trip unchanged. The conversions don't check their input; rtc_check_fields does that
 * separately. The current time is one cached host clock reading plus the kernel's virtual clock,
 * so between resets it moves only as virtual time moves.
 */
#include "kernel/system/rtc.h"

#include <chrono>
#include <string>

#include "base/note_once.h"
#include "core/guest_memory.h"
#include "kernel/threads/kernel.h"

namespace tandril {

namespace {

constexpr u32 kMonthLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// The host's wall clock at the first query; 0 until then.
u64 wall_clock_base = 0;

// Zero doubles as the unset mark, so the host clock is read on the first call and again after
// reset_rtc_clock.
u64 wall_clock_base_us() {
  if (wall_clock_base == 0) {
    wall_clock_base = static_cast<u64>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  }
  return wall_clock_base;
}

}  // namespace

bool rtc_is_leap_year(i32 year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

u32 rtc_days_in_month(i32 year, i32 month) {
  if (month < 1 || month > 12) return 0;
  if (month == 2 && rtc_is_leap_year(year)) return 29;
  return kMonthLengths[month - 1];
}

i64 rtc_days_before(i32 year, i32 month, i32 day) {
  const i64 y = static_cast<i64>(year) - 1;
  // Whole years before this one, with their leap days: for 1970-01-01, y is 1969 and 718685 + 4 +
  // 492 - 19 gives 719162 days, which matches kRtcUnixEpochTick.
  i64 days = 365 * y + y / 400 + y / 4 - y / 100;
  for (i32 m = 1; m < month && m <= 12; ++m) days += rtc_days_in_month(year, m);
  return days + static_cast<i64>(day) - 1;
}

i32 rtc_day_of_week(i32 year, i32 month, i32 day) {
  // The + 1 is there because day 0, 0001-01-01, is a Monday.
  return static_cast<i32>((rtc_days_before(year, month, day) + 1) % 7);
}

i32 rtc_check_fields(const RtcDateTime& time) {
  if (time.year < 1 || time.year > 9999) return -1;
  if (time.month < 1 || time.month > 12) return -2;
  // The month has to be checked first, since rtc_days_in_month answers 0 for a bad one; testing
  // day < 1 first keeps the cast from wrapping.
  if (time.day < 1 || static_cast<u32>(time.day) > rtc_days_in_month(time.year, time.month)) return -3;
  if (time.hour < 0 || time.hour > 23) return -4;
  if (time.minute < 0 || time.minute > 59) return -5;
  if (time.second < 0 || time.second > 59) return -6;
  if (time.microsecond >= kRtcTicksPerSecond) return -7;
  return 0;
}

bool rtc_is_valid(const RtcDateTime& time) { return rtc_check_fields(time) == 0; }

u64 rtc_tick_of(const RtcDateTime& time) {
  const u64 days = static_cast<u64>(rtc_days_before(time.year, time.month, time.day));
  const u64 seconds = days * 86400 + static_cast<u64>(time.hour) * 3600 + static_cast<u64>(time.minute) * 60 +
                      static_cast<u64>(time.second);
  return seconds * kRtcTicksPerSecond + time.microsecond;
}

RtcDateTime rtc_date_time_of(u64 tick) {
  RtcDateTime time;
  // Starts at the first year of the tick's 400-year cycle (1, 401, 801 and so on), which bounds
  // the year loop below.
  time.year = static_cast<i32>((tick / kRtcTicksPer400Years) * 400 + 1);
  u64 d = (tick / kRtcTicksPerDay) % kRtcDaysPer400Years;
  for (;;) {
    const u64 year_length = rtc_is_leap_year(time.year) ? 366 : 365;
    // d counts from 0, so 365 in year 1 is already January 1 of year 2.
    if (d < year_length) break;
    d -= year_length;
    ++time.year;
  }
  time.month = 1;
  for (;;) {
    const u64 month_length = rtc_days_in_month(time.year, time.month);
    if (d < month_length) break;
    d -= month_length;
    ++time.month;
  }
  time.day = static_cast<i32>(d + 1);
  const u64 r = tick % kRtcTicksPerDay;
  time.microsecond = static_cast<u32>(r % kRtcTicksPerSecond);
  time.second = static_cast<i32>((r / kRtcTicksPerSecond) % 60);
  time.minute = static_cast<i32>((r / kRtcTicksPerMinute) % 60);
  // Needs no remainder, because r is less than one day.
  time.hour = static_cast<i32>(r / kRtcTicksPerHour);
  return time;
}

RtcDateTime read_rtc_date_time(const GuestMemory& memory, u32 address) {
  RtcDateTime time;
  time.year = memory.read16(address);
  time.month = memory.read16(address + 2);
  time.day = memory.read16(address + 4);
  time.hour = memory.read16(address + 6);
  time.minute = memory.read16(address + 8);
  time.second = memory.read16(address + 10);
  time.microsecond = memory.read32(address + 12);
  return time;
}

void write_rtc_date_time(GuestMemory& memory, u32 address, const RtcDateTime& time) {
  memory.store16(address, static_cast<u16>(time.year));
  memory.store16(address + 2, static_cast<u16>(time.month));
  memory.store16(address + 4, static_cast<u16>(time.day));
  memory.store16(address + 6, static_cast<u16>(time.hour));
  memory.store16(address + 8, static_cast<u16>(time.minute));
  memory.store16(address + 10, static_cast<u16>(time.second));
  memory.store32(address + 12, time.microsecond);
}

u64 rtc_current_time_us() { return wall_clock_base_us() + Kernel::instance().clock; }

u64 rtc_current_tick() { return rtc_current_time_us() + kRtcUnixEpochTick; }

void rtc_note_once(const std::string& name) {
  note_once("rtc:" + name, "[rtc] " + name + " (UNVERIFIED: no game traced yet)");
}

void reset_rtc_clock() { wall_clock_base = 0; }
}  // namespace tandril
