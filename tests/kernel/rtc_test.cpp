/*
 * Checks the sceRtc calls by passing dates and ticks through guest memory and comparing what comes
 * back with values worked out elsewhere. A test writes a date record or a 64-bit tick at fixed
 * addresses, calls a handler by name through the fixture, then reads both the returned v0 and the
 * memory the handler wrote. Output areas are often filled with a marker first, so a missing or an
 * unwanted write shows. Ticks count microseconds from 0001-01-01. The current time also depends on
 * the kernel's virtual clock, which the tests move by hand. The last test calls the calendar
 * functions directly, without a kernel.
 */
#include "kernel/system/rtc.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "kernel/system/hle_system_services.h"
#include "services_fixture.h"

namespace tandril::test {
namespace {

// The record takes 16 bytes and a tick takes 8, so kTick and kOtherTick sit side by side without
// overlapping. At kRtcResult a 64-bit result can be followed by a 32-bit one at +8.
constexpr u32 kRtcRecord = 0x08A40000;
constexpr u32 kTick = 0x08A40100;
constexpr u32 kOtherTick = 0x08A40108;
constexpr u32 kRtcResult = 0x08A40110;
constexpr u32 kSentinel = 0xA5A5A5A5;
// Serves both as the -1 a call returns and as an argument with all bits set.
constexpr u32 kMinus1 = 0xFFFFFFFF;

// The members are wider than the 16-bit slots of the guest record, so the same values can go
// straight into calls as register arguments. The defaulted comparison lets a whole record be
// checked with one EXPECT_EQ.
struct Fields {
  u32 year, month, day, hour, minute, second, microsecond;
  bool operator==(const Fields&) const = default;
};

// Expected values from python3's datetime (proleptic Gregorian): the tick is
// the microseconds since datetime(1, 1, 1), the weekday isoweekday() % 7, the
// Unix seconds (dt - datetime(1970, 1, 1)) or -1 before the epoch.
struct DateRow {
  Fields date;
  u64 tick;
  u32 weekday;
  i64 unix_seconds;
};

// The rows sit on calendar edges. 1900-02-28 and 1900-03-01 are 86,400,000,000 microseconds apart,
// exactly one day, because 1900 has no 29 February. The 2038 row is 2^31 seconds, one more than a
// signed 32-bit value holds, and the row for year 9999 does not fit 32 bits at all.
const DateRow kDates[] = {
    {{1, 1, 1, 0, 0, 0, 0}, 0ULL, 1, -1LL},
    {{4, 2, 29, 1, 2, 3, 4}, 99709323000004ULL, 0, -1LL},
    {{100, 3, 1, 0, 0, 0, 0}, 3129235200000000ULL, 1, -1LL},
    {{400, 12, 31, 23, 59, 59, 999999}, 12622780799999999ULL, 0, -1LL},
    {{1582, 10, 15, 12, 0, 0, 0}, 49916347200000000ULL, 5, -1LL},
    {{1900, 2, 28, 0, 0, 0, 0}, 59931619200000000ULL, 3, -1LL},
    {{1900, 3, 1, 0, 0, 0, 0}, 59931705600000000ULL, 4, -1LL},
    {{1969, 12, 31, 23, 59, 59, 999999}, 62135596799999999ULL, 3, -1LL},
    {{1970, 1, 1, 0, 0, 0, 0}, 62135596800000000ULL, 4, 0LL},
    {{1970, 1, 1, 0, 0, 1, 0}, 62135596801000000ULL, 4, 1LL},
    {{2000, 2, 29, 12, 34, 56, 789012}, 63087424496789012ULL, 2, 951827696LL},
    {{2023, 2, 28, 8, 0, 0, 0}, 63813168000000000ULL, 2, 1677571200LL},
    {{2024, 2, 29, 23, 59, 59, 999999}, 63844847999999999ULL, 4, 1709251199LL},
    {{2038, 1, 19, 3, 14, 8, 0}, 64283080448000000ULL, 2, 2147483648LL},
    {{2100, 3, 1, 0, 0, 0, 0}, 66243139200000000ULL, 1, 4107542400LL},
    {{9999, 12, 31, 23, 59, 59, 999999}, 315537897599999999ULL, 5, 253402300799LL},
};

class RtcTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    register_system_services(*registrar);
  }

  u32 rtc(const std::string& name, std::initializer_list<u32> args = {}) { return call("sceRtc", name, args); }

  // Six 16-bit fields fill offsets 0 to 10 and the microseconds follow as a 32-bit word at 12. The
  // casts keep the low 16 bits, so a test value for the first six fields must not exceed 0xFFFF.
  void put_record(const Fields& f) {
    memory().store16(kRtcRecord, static_cast<u16>(f.year));
    memory().store16(kRtcRecord + 2, static_cast<u16>(f.month));
    memory().store16(kRtcRecord + 4, static_cast<u16>(f.day));
    memory().store16(kRtcRecord + 6, static_cast<u16>(f.hour));
    memory().store16(kRtcRecord + 8, static_cast<u16>(f.minute));
    memory().store16(kRtcRecord + 10, static_cast<u16>(f.second));
    memory().store32(kRtcRecord + 12, f.microsecond);
  }
  // The 16-bit fields are widened without sign: a stored 0xFFFF reads back as 65535, not -1.
  Fields record() {
    return {memory().read16(kRtcRecord),     memory().read16(kRtcRecord + 2), memory().read16(kRtcRecord + 4),
            memory().read16(kRtcRecord + 6), memory().read16(kRtcRecord + 8), memory().read16(kRtcRecord + 10),
            memory().read32(kRtcRecord + 12)};
  }
  // The low word goes first, the order in which get64 puts the halves together again.
  void put64(u32 address, u64 value) {
    memory().store32(address, static_cast<u32>(value));
    memory().store32(address + 4, static_cast<u32>(value >> 32));
  }
  // The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  u64 get64(u32 address) { return memory().read32(address) | (static_cast<u64>(memory().read32(address + 4)) << 32); }
};

// Takes each row from record to tick and back to the record, then on to Unix seconds. The tick
// written by sceRtcGetTick is the input of sceRtcSetTick further down, so the order of the calls
// matters.
TEST_F(RtcTest, DatesAgreeWithPythonsDatetime) {
  for (const DateRow& row : kDates) {
    SCOPED_TRACE(std::to_string(row.date.year) + "-" + std::to_string(row.date.month) + "-" +
                 std::to_string(row.date.day));
    put_record(row.date);
    EXPECT_EQ(rtc("sceRtcCheckValid", {kRtcRecord}), 0u);
    // The first row expects tick 0, so without a non-zero filler a handler that wrote nothing
    // would pass.
    put64(kTick, 0x1234);
    EXPECT_EQ(rtc("sceRtcGetTick", {kRtcRecord, kTick}), 0u);
    EXPECT_EQ(get64(kTick), row.tick);
    // A null tick address still gives 0 for a valid date.
    EXPECT_EQ(rtc("sceRtcGetTick", {kRtcRecord, 0}), 0u);
    EXPECT_EQ(rtc("sceRtcGetDayOfWeek", {row.date.year, row.date.month, row.date.day}), row.weekday);

    // Fills the record with ones, so that a field sceRtcSetTick failed to write could not pass as
    // the old date.
    put_record({0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFFFFFF});
    EXPECT_EQ(rtc("sceRtcSetTick", {kRtcRecord, kTick}), 0u);
    EXPECT_EQ(record(), row.date);

    // Marks the eight bytes of the 64-bit result; for dates before 1970 both calls must return -1
    // and this marker must survive.
    put64(kRtcResult, (u64{kSentinel} << 32) | kSentinel);
    const u32 r64 = rtc("sceRtcGetTime64_t", {kRtcRecord, kRtcResult});
    const u32 r32 = rtc("sceRtcGetTime_t", {kRtcRecord, kRtcResult + 8});
    if (row.unix_seconds < 0) {
      EXPECT_EQ(r64, kMinus1);
      EXPECT_EQ(r32, kMinus1);
      EXPECT_EQ(get64(kRtcResult), (u64{kSentinel} << 32) | kSentinel);
    } else {
      EXPECT_EQ(r64, 0u);
      EXPECT_EQ(r32, 0u);
      EXPECT_EQ(get64(kRtcResult), static_cast<u64>(row.unix_seconds));
      // The 32-bit call keeps the low word: for the last row 253402300799 becomes 4294197631.
      EXPECT_EQ(memory().read32(kRtcResult + 8), static_cast<u32>(row.unix_seconds));
    }
  }
}

// Pins the constant to its literal value, then converts both ends: tick 0 is the first day of year
// 1, and the constant is midnight on 1970-01-01.
TEST_F(RtcTest, TheUnixEpochTick) {
  EXPECT_EQ(kRtcUnixEpochTick, 0x00DCBFFEFF2BC000ULL);
  put64(kTick, 0);
  EXPECT_EQ(rtc("sceRtcSetTick", {kRtcRecord, kTick}), 0u);
  EXPECT_EQ(record(), (Fields{1, 1, 1, 0, 0, 0, 0}));
  put64(kTick, kRtcUnixEpochTick);
  EXPECT_EQ(rtc("sceRtcSetTick", {kRtcRecord, kTick}), 0u);
  EXPECT_EQ(record(), (Fields{1970, 1, 1, 0, 0, 0, 0}));
}

TEST_F(RtcTest, LeapYearsAndMonthLengths) {
  struct Leap {
    u32 year, leap;
  };
  // calendar.isleap; year 0 by the C remainder rule.
  for (const Leap l : {Leap{1, 0}, Leap{4, 1}, Leap{100, 0}, Leap{400, 1}, Leap{1600, 1}, Leap{1700, 0}, Leap{1900, 0},
                       Leap{2000, 1}, Leap{2023, 0}, Leap{2024, 1}, Leap{2100, 0}, Leap{9999, 0}, Leap{0, 1}}) {
    // The rule shows in the centuries: 2000 divides by 400 and is a leap year, while 2100 divides
    // by 100 but not by 400 and is not. Year 0 has remainder 0 throughout, so it counts as leap.
    EXPECT_EQ(rtc("sceRtcIsLeapYear", {l.year}), l.leap) << l.year;
  }
  struct Month {
    u32 year, month, days;
  };
  // calendar.monthrange; months outside 1..12 have no days.
  for (const Month m :
       {Month{2024, 2, 29}, Month{2023, 2, 28}, Month{1900, 2, 28}, Month{2000, 2, 29}, Month{2023, 4, 30},
        Month{2023, 12, 31}, Month{2023, 1, 31}, Month{2023, 13, 0}, Month{2023, 0, 0}, Month{2023, kMinus1, 0}}) {
    EXPECT_EQ(rtc("sceRtcGetDaysInMonth", {m.year, m.month}), m.days) << m.year << "-" << m.month;
  }
}

TEST_F(RtcTest, CheckValidRefusesEveryFieldOutOfRange) {
  // CheckValid names the first bad field: -1 year, -2 month, -3 day, -4 hour,
  // -5 minute, -6 second, -7 microsecond.
  struct Refused {
    Fields fields;
    i32 check;
  };
  // The last two rows hold several bad fields and fix the order of the checks: year before month
  // and day, month before hour. The day limit follows the month and the leap rule, so 29 February
  // fails in 2023 and in 1900.
  const Refused cases[] = {
      {{2023, 2, 29, 0, 0, 0, 0}, -3}, {{2023, 4, 31, 0, 0, 0, 0}, -3},
      {{2023, 1, 1, 24, 0, 0, 0}, -4}, {{2023, 1, 1, 0, 60, 0, 0}, -5},
      {{2023, 1, 1, 0, 0, 60, 0}, -6}, {{2023, 1, 1, 0, 0, 0, 1000000}, -7},
      {{10000, 1, 1, 0, 0, 0, 0}, -1}, {{0, 1, 1, 0, 0, 0, 0}, -1},
      {{2023, 0, 1, 0, 0, 0, 0}, -2},  {{2023, 13, 1, 0, 0, 0, 0}, -2},
      {{2023, 1, 0, 0, 0, 0, 0}, -3},  {{2023, 1, 32, 0, 0, 0, 0}, -3},
      {{1900, 2, 29, 0, 0, 0, 0}, -3}, {{0xFFFF, 0xFFFF, 0xFFFF, 0, 0, 0, 0}, -1},
      {{2023, 13, 1, 99, 0, 0, 0}, -2},
  };
  for (const Refused& c : cases) {
    const Fields& f = c.fields;
    SCOPED_TRACE(std::to_string(f.year) + "-" + std::to_string(f.month) + "-" + std::to_string(f.day) + " " +
                 std::to_string(f.hour) + ":" + std::to_string(f.minute) + ":" + std::to_string(f.second) + "." +
                 std::to_string(f.microsecond));
    put_record(f);
    EXPECT_EQ(static_cast<i32>(rtc("sceRtcCheckValid", {kRtcRecord})), c.check);
    // The 77 must still be there after both refused conversions, which return -1 without touching
    // their output.
    put64(kTick, 77);
    EXPECT_EQ(rtc("sceRtcGetTick", {kRtcRecord, kTick}), kMinus1);
    EXPECT_EQ(get64(kTick), 77u);
    EXPECT_EQ(rtc("sceRtcGetTime_t", {kRtcRecord, kTick}), kMinus1);
    EXPECT_EQ(get64(kTick), 77u);
  }
  // The highest time of day on a leap day passes, so the limits above are not one too tight.
  put_record({2024, 2, 29, 23, 59, 59, 999999});
  EXPECT_EQ(rtc("sceRtcCheckValid", {kRtcRecord}), 0u);
}

// With all bits set the first tick would be -1 if read as signed and would sort below 1. The
// expected 1 shows that it counts as the largest tick.
TEST_F(RtcTest, CompareTickIsUnsigned) {
  put64(kTick, ~u64{0});
  put64(kOtherTick, 1);
  EXPECT_EQ(rtc("sceRtcCompareTick", {kTick, kOtherTick}), 1u);
  EXPECT_EQ(rtc("sceRtcCompareTick", {kOtherTick, kTick}), kMinus1);
  EXPECT_EQ(rtc("sceRtcCompareTick", {kTick, kTick}), 0u);
}

TEST_F(RtcTest, TickAdditionsWithNegativeAndWideAmounts) {
  constexpr u64 kStart = 63844848000000000ULL;  // 2024-03-01 00:00:00
  struct Add {
    const char* name;
    u32 a2, a3;
    u64 expected;  // from python3: tick(start + timedelta(...))
  };
  // The rows separate two widths of amount. Days, hours and weeks take a signed 32-bit a2, so -25
  // hours works with a3 at 0. Seconds, minutes, ticks and microseconds take 64 bits with a3 as the
  // high word: 1 and 1 make 2^32 + 1 seconds, and -90 minutes needs a3 filled with ones.
  const Add adds[] = {
      {"sceRtcTickAddDays", kMinus1, 0, 63844761600000000ULL},  // -1 day: 2024-02-29
      {"sceRtcTickAddDays", 3, 0xFFFF, 63845107200000000ULL},   // a3 not read
      {"sceRtcTickAddSeconds", 1, 1, 68139815297000000ULL},     // 4,294,967,297 s
      {"sceRtcTickAddHours", static_cast<u32>(-25), 0, 63844758000000000ULL},
      {"sceRtcTickAddWeeks", kMinus1, 0, 63844243200000000ULL},
      {"sceRtcTickAddMinutes", static_cast<u32>(-90), kMinus1, 63844842600000000ULL},
      {"sceRtcTickAddTicks", 5, 0, kStart + 5},
      {"sceRtcTickAddMicroseconds", kMinus1, kMinus1, kStart - 1},
  };
  for (const Add& a : adds) {
    // The source is set again for each row and checked afterwards, because an addition must write
    // only to the destination.
    put64(kOtherTick, kStart);
    put64(kRtcResult, 0);
    EXPECT_EQ(rtc(a.name, {kRtcResult, kOtherTick, a.a2, a.a3}), 0u) << a.name;
    EXPECT_EQ(get64(kRtcResult), a.expected) << a.name;
    EXPECT_EQ(get64(kOtherTick), kStart);
  }
  put64(kTick, 63844761600000000ULL);
  rtc("sceRtcSetTick", {kRtcRecord, kTick});
  EXPECT_EQ(record(), (Fields{2024, 2, 29, 0, 0, 0, 0}));
  // Wrapping below tick 0.
  put64(kOtherTick, 0);
  rtc("sceRtcTickAddTicks", {kRtcResult, kOtherTick, kMinus1, kMinus1});
  EXPECT_EQ(get64(kRtcResult), ~u64{0});
}

// The captured text has to match exactly. A repeated call adds no line, the time and current-tick
// calls print nothing here, and days and weeks get a line each.
TEST_F(RtcTest, NotesArePrintedOncePerFunction) {
  put_record({2024, 2, 29, 0, 0, 0, 0});
  ::testing::internal::CaptureStderr();
  rtc("sceRtcGetTick", {kRtcRecord, kTick});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[rtc] sceRtcGetTick (UNVERIFIED: no game traced yet)\n");
  ::testing::internal::CaptureStderr();
  rtc("sceRtcGetTick", {kRtcRecord, kTick});
  rtc("sceRtcGetTime_t", {kRtcRecord, kTick});
  rtc("sceRtcGetTime64_t", {kRtcRecord, kTick});
  rtc("sceRtcGetCurrentTick", {kTick});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::testing::internal::CaptureStderr();
  rtc("sceRtcTickAddDays", {kRtcResult, kTick, 1});
  rtc("sceRtcTickAddWeeks", {kRtcResult, kTick, 1});
  rtc("sceRtcTickAddDays", {kRtcResult, kTick, 1});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[rtc] sceRtcTickAddDays (UNVERIFIED: no game traced yet)\n"
            "[rtc] sceRtcTickAddWeeks (UNVERIFIED: no game traced yet)\n");
}

TEST_F(RtcTest, CurrentTimeIsTheWallClockPlusVirtualTime) {
  const u64 host_before = static_cast<u64>(std::time(nullptr));
  put64(kTick, 0);
  EXPECT_EQ(rtc("sceRtcGetCurrentTick", {kTick}), 0u);
  const u64 first = get64(kTick);
  // The division drops the microseconds, and the margins of one second below and five above absorb
  // rounding and the time the test itself takes.
  EXPECT_GE((first - kRtcUnixEpochTick) / 1000000, host_before - 1);
  EXPECT_LE((first - kRtcUnixEpochTick) / 1000000, host_before + 5);
  EXPECT_EQ(rtc("sceRtcGetCurrentTick", {kOtherTick}), 0u);
  EXPECT_EQ(get64(kOtherTick), first);  // no virtual time passed
  EXPECT_EQ(rtc("sceRtcGetCurrentTick", {0}), 0u);

  // Virtual time is added to the microsecond, so the new tick is exactly first + 1234567.
  kernel().clock += 1234567;
  rtc("sceRtcGetCurrentTick", {kOtherTick});
  EXPECT_EQ(get64(kOtherTick), first + 1234567);

  // The current clock an hour ahead and an hour behind.
  for (const i32 minutes : {60, -60, 0}) {
    // The offset is widened to 64 bits first: 60 * 60,000,000 is 3,600,000,000, beyond a signed
    // 32-bit value. For -60 the cast to unsigned wraps, and the addition then subtracts an hour.
    put64(kTick, first + 1234567 + static_cast<u64>(static_cast<i64>(minutes) * 60000000));
    rtc("sceRtcSetTick", {kRtcRecord, kTick});
    const Fields expected = record();
    // Clears the record, which still holds the expected date from sceRtcSetTick.
    put_record({});
    EXPECT_EQ(rtc("sceRtcGetCurrentClock", {kRtcRecord, static_cast<u32>(minutes)}), 0u);
    EXPECT_EQ(record(), expected) << minutes;
  }
}

TEST_F(RtcTest, LocalTimeInUtcMatchesTheCurrentClock) {
  // The C library picks up the changed TZ through tzset. With UTC the local time has no offset, so
  // both calls must give the same record while the virtual clock stands still.
  setenv("TZ", "UTC", 1);
  tzset();
  kernel().clock = 987654;
  EXPECT_EQ(rtc("sceRtcGetCurrentClock", {kRtcRecord, 0}), 0u);
  const Fields utc = record();
  put_record({});
  EXPECT_EQ(rtc("sceRtcGetCurrentClockLocalTime", {kRtcRecord}), 0u);
  EXPECT_EQ(record(), utc);
}

TEST_F(RtcTest, AccumulativeTimeIsTheVirtualClock) {
  // The value needs both halves: 5 comes back in v0 and the 1 above bit 31 in v1.
  kernel().clock = 0x100000005ULL;
  EXPECT_EQ(rtc("sceRtcGetAccumulativeTime"), 5u);
  EXPECT_EQ(ctx().gpr[reg::v1], 1u);
}

// Weekdays run from 0 for Sunday, so Monday 0001-01-01 is 1. For 1970-01-01, 719162 days later,
// (719162 + 1) % 7 gives 4, a Thursday.
TEST(RtcCalendar, DayOfWeekCountsFromAMondayAtDayZero) {
  EXPECT_EQ(rtc_days_before(1, 1, 1), 0);
  EXPECT_EQ(rtc_day_of_week(1, 1, 1), 1);
  EXPECT_EQ(rtc_day_of_week(1970, 1, 1), 4);
  EXPECT_EQ(rtc_days_before(1970, 1, 1), 719162);  // date(1970,1,1).toordinal() - 1
  // Months past December add nothing; days count on unchecked.
  EXPECT_EQ(rtc_days_before(2023, 14, 1), rtc_days_before(2024, 1, 1));
  // January has 31 days, so day 40 lands on 9 February.
  EXPECT_EQ(rtc_days_before(2023, 1, 40), rtc_days_before(2023, 2, 9));
  // The largest tick converts without running away.
  const RtcDateTime last = rtc_date_time_of(~u64{0});
  // 2^64 microseconds are roughly 584,500 years, so the year here must not be cut to 16 bits as it
  // is in the guest record.
  EXPECT_GE(last.year, 584000);
  EXPECT_LE(last.month, 12);
}

}  // namespace
}  // namespace tandril::test
