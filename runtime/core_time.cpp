// The clocks and dates of the runtime: seconds from the wrapping millisecond tick and from the
// precise counter (both behind the platform's clock hook), packed minute dates and the
// duration texts.
#include "runtime/core.h"

#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/process.h"

// ---- clocks and dates -----------------------------------------------------------------------

namespace {
// Guards gLastTick and gTickWraps, which have to change together.
std::mutex gTickLock;
uint64_t gLastTick = 0;
uint64_t gTickWraps = 0;
constexpr uint64_t kJitterMs = 65536;
// Days before each month of a common year, indexed from 0 for January. Leap years are corrected
// where the table is used.
constexpr uint16_t kCumulativeDays[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
}  // namespace

void Time_ResetTickState() {
  std::lock_guard<std::mutex> hold(gTickLock);
  gLastTick = 0;
  gTickWraps = 0;
}

// A large step back counts as one wrap of the 32-bit tick: 500 after 4294967000 gives (500 +
// 4294967296) / 1000 = 4294967.796. It has to be called at least once per wrap, about every 49
// days, or a wrap goes unnoticed.
double Time_GetSeconds() {
  std::lock_guard<std::mutex> hold(gTickLock);
  // Read under the lock, so that a thread with an older tick cannot come in after a newer one and
  // look like a step back.
  uint64_t tick = Platform_GetTickMs();
  if (gLastTick > tick) {
    if (gLastTick - tick < kJitterMs) {
      tick = gLastTick;  // small steps back are jitter: the clock never runs backwards
    } else {
      gTickWraps++;
    }
  }
  gLastTick = tick;
  return static_cast<double>(gLastTick + gTickWraps * 4294967296ull) / 1000.0;
}

double Time_GetPreciseSeconds() {
  return static_cast<double>(Platform_GetPreciseCounter()) / static_cast<double>(Core_GetCounterFrequency());
}

// Month counts from 0, day from 1 and year from 1900. 1 January 1970 is day 1 and not day 0, so
// its midnight packs to 1440; Time_UnpackMinutes expects the same offset.
int Time_PackMinutes(uint32_t *minutes, uint8_t hour, uint8_t minute, uint8_t month, uint8_t day, uint8_t year) {
  CORE_CHECK_POINTER(minutes);
  int y = year;
  int m = month % 12;
  // (y - 68) / 4 counts the leap days from 1972 up to and including year y. The next line takes
  // one back in January and February, before that year's leap day.
  int days = (y - 70) * 365 + (y - 68) / 4 + kCumulativeDays[m];
  if (y % 4 == 0 && m < 2) days--;
  *minutes = static_cast<uint32_t>(minute + 60 * (hour + 24 * (day + days)));
  return 1;
}

int Time_UnpackMinutes(uint32_t minutes, uint8_t *hour, uint8_t *minute, uint8_t *month, uint8_t *day, uint8_t *year) {
  CORE_CHECK_POINTER(hour);
  CORE_CHECK_POINTER(minute);
  CORE_CHECK_POINTER(month);
  CORE_CHECK_POINTER(day);
  CORE_CHECK_POINTER(year);
  uint32_t d = minutes / 1440;
  // Days since 1 January 1969, which makes each group of 1461 days end with its leap year. Day 790
  // gives 1154, then year 72 and day 59 of it, which is 29 February.
  uint32_t t = d + 364;
  uint32_t c = t / 1461;
  uint32_t r = t - 1461 * c;
  uint32_t q = r / 365;
  // Capped at 3 because the last day of a group would otherwise fall into a fifth year.
  uint32_t y = 69 + 4 * c + (q < 3 ? q : 3);
  bool leap = y % 4 == 0;
  // 31 December of a leap year, the 366th day, is handled apart.
  if (r == 1460) {
    *month = 11;
    *day = 31;
  } else {
    uint32_t n = r - 365 * q;
    int m = 0;
    // Searches from December down, so the first month starting on or before day n is the right
    // one; from March on, a leap year shifts the starts by one.
    for (int k = 11; k >= 0; k--) {
      if (kCumulativeDays[k] + ((leap && k >= 2) ? 1u : 0u) <= n) {
        m = k;
        break;
      }
    }
    *month = static_cast<uint8_t>(m);
    *day = static_cast<uint8_t>(n - ((leap && m >= 2) ? 1 : 0) - kCumulativeDays[m] + 1);
  }
  *year = static_cast<uint8_t>(y);
  uint32_t ofDay = minutes - 1440 * d;
  *hour = static_cast<uint8_t>(ofDay / 60);
  *minute = static_cast<uint8_t>(ofDay % 60);
  return 1;
}

int Time_GetNowMinutes(uint32_t *minutes) {
  CORE_CHECK_POINTER(minutes);
  PlatformLocalTime now;
  Platform_GetLocalTime(&now);
  return Time_PackMinutes(minutes, static_cast<uint8_t>(now.Hour), static_cast<uint8_t>(now.Minute),
                          static_cast<uint8_t>(now.Month - 1), static_cast<uint8_t>(now.Day),
                          static_cast<uint8_t>(now.Year - 1900));
}

namespace {

struct DurationCursor {
  char *Buffer;
  // Parts are added only while At is below Size.
  int Size;
  int At;
  int Counted;
};

void Time_FormatUnit(DurationCursor *cursor, int64_t value, uint32_t flags, int width, const char *shortUnit,
                const char *singular, const char *plural) {
  // Zero parts are left out unless flag 0x800 asks for them.
  if (value < 1 && !(flags & 0x800)) return;
  // A negative width selects zero padding: 2 becomes -2 and picks "%.2I64d%s ".
  if ((flags & 0x2000) && width > 0) width = -width;
  const char *unit = "";
  // Words win over the short unit if both flags are set.
  if (flags & 0x400) {
    unit = value == 1 ? singular : plural;
  } else if (flags & 0x200) {
    unit = shortUnit;
  }
  static const char *const kZeroPadded[] = {"%.9I64d%s ", "%.8I64d%s ", "%.7I64d%s ", "%.6I64d%s ", "%.5I64d%s ",
                                            "%.4I64d%s ", "%.3I64d%s ", "%.2I64d%s ", "%.1I64d%s "};
  static const char *const kBlankPadded[] = {"%1I64d%s ", "%2I64d%s ", "%3I64d%s ", "%4I64d%s ", "%5I64d%s ",
                                             "%6I64d%s ", "%7I64d%s ", "%8I64d%s ", "%9I64d%s "};
  const char *format;
  if (width >= -9 && width <= -1) {
    format = kZeroPadded[width + 9];
  } else if (width == 0) {
    format = "%I64d%s ";
  } else if (width >= 1 && width <= 9) {
    format = kBlankPadded[width - 1];
  } else {
    return;
  }
  int room = cursor->Size - cursor->At;
  if (room < 1) return;
  int written = String_FormatUnchecked(cursor->Buffer + cursor->At, room, format, static_cast<long long>(value), unit);
  // A zero part at the very start is written but not kept: the next part overwrites it.
  if (value < 1 && cursor->At == 0) return;
  cursor->Counted++;
  cursor->At += written;
}

}  // namespace

int Time_FormatDuration(double seconds, uint32_t flags, char *buffer, int size) {
  CORE_CHECK_POINTER(buffer);
  if (size < 1) return 0;
  if (seconds < 0 || seconds != seconds) seconds = 0;
  // Keeps the total within 64 bits even when everything is converted to milliseconds: 9.0e15 *
  // 1000 is still below the limit of about 9.22e18.
  if (seconds > 9.0e15) seconds = 9.0e15;
  int64_t total = static_cast<int64_t>(seconds + 0.5);
  int64_t weeks = total / 604800;
  int64_t days = (total / 86400) % 7;
  int64_t hours = (total / 3600) % 24;
  int64_t minutes = (total / 60) % 60;
  int64_t secs = total % 60;
  int64_t millis = static_cast<int64_t>((seconds - static_cast<double>(static_cast<int64_t>(seconds))) * 1000);
  // Passes units that are not shown down to the next smaller one, largest first so that the carry
  // travels on. With only hours and minutes shown, 100000 seconds give 27 hours and 46 minutes.
  if (flags & 0x1000) {
    if (!(flags & 0x4)) { days += weeks * 7; weeks = 0; }
    if (!(flags & 0x8)) { hours += days * 24; days = 0; }
    if (!(flags & 0x10)) { minutes += hours * 60; hours = 0; }
    if (!(flags & 0x20)) { secs += minutes * 60; minutes = 0; }
    if (!(flags & 0x40)) { millis += secs * 1000; secs = 0; }
  }
  buffer[0] = 0;
  DurationCursor cursor{buffer, size, 0, 0};
  struct Part {
    uint32_t Flag;
    int64_t Value;
    int Width;
    const char *Short, *Singular, *Plural;
  };
  const Part parts[] = {
      {0x4, weeks, 2, "w", " week", " weeks"},
      {0x8, days, 0, "d", " day", " days"},
      {0x10, hours, 2, "h", " hour", " hours"},
      {0x20, minutes, 2, "m", " minute", " minutes"},
      {0x40, secs, 2, "s", " second", " seconds"},
      {0x80, millis, -4, "ms", " millisecond", " milliseconds"},
  };
  for (const Part &part : parts) {
    if (!(flags & part.Flag)) continue;
    // With 0x4000 the text stops after two counted parts; leading zero parts do not count.
    if ((flags & 0x4000) && part.Flag != 0x4 && cursor.Counted >= 2) continue;
    Time_FormatUnit(&cursor, part.Value, flags, part.Width, part.Short, part.Singular, part.Plural);
  }
  // Measured from the text and not from the cursor, because a zero part that was not kept is still
  // in the buffer if nothing overwrote it.
  int length = static_cast<int>(strlen(buffer));
  if (length > 0 && buffer[length - 1] == ' ') buffer[length - 1] = 0;
  return 1;
}
