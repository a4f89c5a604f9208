#pragma once

// The guest's real-time clock: 64-bit ticks (microseconds since 0001-01-01
// 00:00:00 of the proleptic Gregorian calendar), the calendar rules and the
// conversions between ticks, date-time records and Unix times, and the
// guest's current time (the host's wall clock at the first query advanced by
// the kernel's virtual clock).

#include <string>

#include "core/context.h"

namespace tandril {

class GuestMemory;

inline constexpr u64 kRtcTicksPerSecond = 1000000;
inline constexpr u64 kRtcTicksPerMinute = 60 * kRtcTicksPerSecond;
inline constexpr u64 kRtcTicksPerHour = 60 * kRtcTicksPerMinute;
inline constexpr u64 kRtcTicksPerDay = 24 * kRtcTicksPerHour;
inline constexpr u64 kRtcTicksPerWeek = 7 * kRtcTicksPerDay;
inline constexpr u64 kRtcDaysPer400Years = 146097;
inline constexpr u64 kRtcTicksPer400Years = kRtcDaysPer400Years * kRtcTicksPerDay;
// The tick of 1970-01-01 00:00:00.
inline constexpr u64 kRtcUnixEpochTick = 62135596800000000ULL;
// The answer of the validating functions for a record out of range.
inline constexpr u32 kRtcInvalid = 0xFFFFFFFF;

// A date and time on the host side. The guest's record (16 bytes) holds
// year, month, day, hour, minute and second as u16 and the microsecond as u32.
struct RtcDateTime {
  i32 year = 1;
  i32 month = 1;  // 1-12
  i32 day = 1;    // 1-31
  i32 hour = 0;
  i32 minute = 0;
  i32 second = 0;
  u32 microsecond = 0;
};

// Divisible by 4 and either not by 100 or by 400 (C remainders).
bool rtc_is_leap_year(i32 year);
// 0 for a month outside 1..12; 29 for February of a leap year.
u32 rtc_days_in_month(i32 year, i32 month);
// Days from 0001-01-01 to the date; months outside 1..12 add nothing.
i64 rtc_days_before(i32 year, i32 month, i32 day);
// 0 Sunday .. 6 Saturday, by C remainder of (days before the date + 1).
i32 rtc_day_of_week(i32 year, i32 month, i32 day);

// Every field in range: year 1..9999, a day that exists, a time of day below
// 24:00:00 and a microsecond below 1,000,000.
bool rtc_is_valid(const RtcDateTime& time);
// 0 for a valid record, else -1 .. -7 for the first bad field: year, month,
// day, hour, minute, second, microsecond.
i32 rtc_check_fields(const RtcDateTime& time);
// The tick of a valid record.
u64 rtc_tick_of(const RtcDateTime& time);
// The date and time of a tick.
RtcDateTime rtc_date_time_of(u64 tick);

// The guest's 16-byte record at address.
RtcDateTime read_rtc_date_time(const GuestMemory& memory, u32 address);
// Writes the record; fields are cut to their width.
void write_rtc_date_time(GuestMemory& memory, u32 address, const RtcDateTime& time);

// The guest's current time in microseconds since the Unix epoch: the host's
// wall clock read at the first query of the run plus the virtual clock now.
u64 rtc_current_time_us();
// The current time as a tick.
u64 rtc_current_tick();

// Prints "[rtc] <name> (UNVERIFIED: no game traced yet)" to standard error the
// first time name is given in the run.
void rtc_note_once(const std::string& name);

// The next query of the guest's current time takes the host's wall clock
// again.
void reset_rtc_clock();

}  // namespace tandril
