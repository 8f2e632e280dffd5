// DuckDB's time types and intervals: their instants and their texts.

#include "backend/service/duckdb/duckdb_values_detail.h"

#include <charconv>
#include <string>

#include <fmt/format.h>

#include "backend/platform/civil_date.h"

// Last: its macros route every C API call through the loaded library.
#include "backend/service/duckdb/duckdb_api.h"

namespace vex {
namespace duckdb_values_detail {

// Splits a count of perSecond ticks into whole seconds and a nanosecond part, flooring toward
// minus infinity so that times before the epoch still get nanos in [0, 1000000000). For example,
// instantOf(-1, 1000000) first gives seconds 0 and rem -1, then seconds -1 and rem 999999, so
// nanos is 999999000. The callers pass 1, 1000, 1000000 or 1000000000, each a divisor of
// 1000000000, so the scale factor is exact.
DuckDBInstant instantOf(std::int64_t value, std::int64_t perSecond) {
  // Quotient and remainder apart: the product of the floored quotient and
  // perSecond may not fit near the ends of the range.
  std::int64_t seconds = value / perSecond;
  std::int64_t rem = value % perSecond;
  if (rem < 0) {
    --seconds;
    rem += perSecond;
  }
  DuckDBInstant t;
  t.seconds = seconds;
  t.nanos = static_cast<std::int32_t>(rem * (1000000000 / perSecond));
  return t;
}

// DuckDB's infinite DATE and TIMESTAMP values, as instants.
const DuckDBInstant kDateInfinity{static_cast<std::int64_t>(kInfinite32) * kDay, 0, 0};
const DuckDBInstant kDateMinusInfinity{-static_cast<std::int64_t>(kInfinite32) * kDay, 0, 0};
// Plain TIMESTAMP counts microseconds, hence 1000000. writeTimeText compares against these four
// constants to print the words instead of a date.
const DuckDBInstant kTimestampInfinity = instantOf(kInfinite64, 1000000);
const DuckDBInstant kTimestampMinusInfinity = instantOf(-kInfinite64, 1000000);

// Only seconds and nanos are compared; the offset is not.
bool sameInstant(const DuckDBInstant &a, const DuckDBInstant &b) {
  return a.seconds == b.seconds && a.nanos == b.nanos;
}

// The ids that timeOf and timeText accept; intervals are not among them and go through
// intervalText.
bool isTimeType(duckdb_type id) {
  switch (id) {
  case DUCKDB_TYPE_DATE:
  case DUCKDB_TYPE_TIME:
  case DUCKDB_TYPE_TIME_NS:
  case DUCKDB_TYPE_TIME_TZ:
  case DUCKDB_TYPE_TIMESTAMP:
  case DUCKDB_TYPE_TIMESTAMP_S:
  case DUCKDB_TYPE_TIMESTAMP_MS:
  case DUCKDB_TYPE_TIMESTAMP_NS:
  case DUCKDB_TYPE_TIMESTAMP_TZ:
    return true;
  default:
    return false;
  }
}

// The instant of a time cell; +1 or -1 for DuckDB's infinities, which the
// second-, millisecond- and nanosecond-based timestamps also know but cannot
// be converted to an instant without overflowing.
int timeOf(const Node &n, idx_t i, DuckDBInstant &out) {
  switch (n.id) {
  case DUCKDB_TYPE_DATE: {
    const auto d = n.at<std::int32_t>(i);
    // DATE counts days, and its infinities are caught before the multiplication by kDay.
    if (d == kInfinite32 || d == -kInfinite32) {
      return d > 0 ? 1 : -1;
    }
    out = {static_cast<std::int64_t>(d) * kDay, 0, 0};
    return 0;
  }
  // TIME and TIME_NS hold a time since midnight; adding kYearOne seconds puts it on a fixed day so
  // that writeTimeText can print it as a full date-time.
  case DUCKDB_TYPE_TIME:
    out = instantOf(n.at<std::int64_t>(i), 1000000);
    out.seconds += kYearOne;
    return 0;
  case DUCKDB_TYPE_TIME_NS:
    out = instantOf(n.at<std::int64_t>(i), 1000000000);
    out.seconds += kYearOne;
    return 0;
  case DUCKDB_TYPE_TIME_TZ: {
    const duckdb_time_tz_struct tz = duckdb_from_time_tz(n.at<duckdb_time_tz>(i));
    // Rebuilds microseconds since midnight from the split fields; for example, 01:02:03.000004
    // gives ((1*60+2)*60+3)*1000000+4 = 3723000004.
    const std::int64_t micros =
        ((static_cast<std::int64_t>(tz.time.hour) * 60 + tz.time.min) * 60 + tz.time.sec) *
            1000000 +
        tz.time.micros;
    out = instantOf(micros, 1000000);
    // The time of day is local to the value's offset.
    out.seconds += kYearOne - tz.offset;
    // writeTimeText adds the offset back, so the printed clock equals the stored one, followed by
    // the offset as a suffix.
    out.offset = tz.offset;
    return 0;
  }
  default:
    break;
  }
  // Every other id is read as a 64-bit count. TIMESTAMP and TIMESTAMP_TZ keep the default of
  // microseconds, and callers must pass an id that isTimeType accepts.
  std::int64_t perSecond = 1000000;
  switch (n.id) {
  case DUCKDB_TYPE_TIMESTAMP_S:
    perSecond = 1;
    break;
  case DUCKDB_TYPE_TIMESTAMP_MS:
    perSecond = 1000;
    break;
  case DUCKDB_TYPE_TIMESTAMP_NS:
    perSecond = 1000000000;
    break;
  default:
    break;
  }
  const auto v = n.at<std::int64_t>(i);
  // The infinity test is done on the raw count, before instantOf scales it.
  if (v == kInfinite64 || v == -kInfinite64) {
    return v > 0 ? 1 : -1;
  }
  out = instantOf(v, perSecond);
  return 0;
}

// The returned view points into out or at a literal, so out must outlive it.
std::string_view timeText(const Node &n, idx_t i, TimeTextBuffer &out) {
  DuckDBInstant t;
  const int inf = timeOf(n, i, t);
  if (inf != 0) {
    return inf > 0 ? "infinity" : "-infinity";
  }
  return writeTimeText(t, out);
}

// An owning copy backed by a buffer local to the call.
std::string timeText(const Node &n, idx_t i) {
  TimeTextBuffer buf;
  return std::string(timeText(n, i, buf));
}

// A point in time of whole seconds, for the member of a UNION.
TimePoint timePointOf(const Node &n, idx_t i) {
  DuckDBInstant t;
  const int inf = timeOf(n, i, t);
  if (inf != 0) {
    // An infinite cell becomes the raw infinity divided by the type's ticks per second, signed by
    // inf. DATE uses kInfinite32 days times kDay, and TIMESTAMP_S keeps perSecond at 1.
    const std::int64_t raw = n.id == DUCKDB_TYPE_DATE ? kInfinite32 * kDay : kInfinite64;
    std::int64_t perSecond = 1;
    if (n.id == DUCKDB_TYPE_TIMESTAMP || n.id == DUCKDB_TYPE_TIMESTAMP_TZ) {
      perSecond = 1000000;
    } else if (n.id == DUCKDB_TYPE_TIMESTAMP_MS) {
      perSecond = 1000;
    } else if (n.id == DUCKDB_TYPE_TIMESTAMP_NS) {
      perSecond = 1000000000;
    }
    return TimePoint{inf * (raw / perSecond), false};
  }
  // Finite cells keep only whole seconds; nanos and offset are dropped.
  return TimePoint{t.seconds, false};
}

std::string intervalText(const Node &n, idx_t i) {
  const auto v = n.at<duckdb_interval>(i);
  return duckDBIntervalText(v.months, v.days, v.micros);
}

} // namespace duckdb_values_detail

using namespace duckdb_values_detail;

// Years and months both come from months, and / and % truncate toward zero, so a negative count
// makes both parts negative: -14 months gives "-1 year -2 months". Zero parts are left out, and
// any count but 1 or -1 gets a plural s.
std::string duckDBIntervalText(std::int32_t months, std::int32_t days, std::int64_t micros) {
  std::string out;
  auto part = [&out](std::int64_t n, const char *unit) {
    if (n == 0) {
      return;
    }
    if (!out.empty()) {
      out.push_back(' ');
    }
    appendInteger(out, n);
    out.push_back(' ');
    out += unit;
    if (n != 1 && n != -1) {
      out.push_back('s');
    }
  };
  part(months / 12, "year");
  part(months % 12, "month");
  part(days, "day");
  // The clock part is written when micros is nonzero or nothing came before it, so an all-zero
  // interval reads "00:00:00". For example, 14 months, 3 days and 3723500000 micros give "1 year 2
  // months 3 days 01:02:03.5".
  if (micros != 0 || out.empty()) {
    if (!out.empty()) {
      out.push_back(' ');
    }
    std::uint64_t a = static_cast<std::uint64_t>(micros);
    if (micros < 0) {
      out.push_back('-');
      // Negating in unsigned arithmetic gives the magnitude even for the smallest int64.
      a = static_cast<std::uint64_t>(0) - a;
    }
    out +=
        fmt::format("{:02d}:{:02d}:{:02d}", a / 3600000000u, a / 60000000u % 60, a / 1000000u % 60);
    if (const std::uint64_t frac = a % 1000000u; frac != 0) {
      std::string f = fmt::format("{:06d}", frac);
      // Trailing zeros are trimmed, so a frac of 500000 is written ".5".
      while (f.back() == '0') {
        f.pop_back();
      }
      out.push_back('.');
      out += f;
    }
  }
  return out;
}

namespace duckdb_values_detail {

// Writes year-month-day, T, hours:minutes:seconds, an optional fraction and then Z or an offset,
// straight into out; the result covers only the bytes written.
std::string_view writeTimeText(const DuckDBInstant &t, TimeTextBuffer &out) {
  if (sameInstant(t, kDateInfinity) || sameInstant(t, kTimestampInfinity)) {
    return "infinity";
  }
  if (sameInstant(t, kDateMinusInfinity) || sameInstant(t, kTimestampMinusInfinity)) {
    return "-infinity";
  }
  // Date and clock are taken from local time, seconds plus offset; sod is what remains of local
  // after the whole days.
  const std::int64_t local = t.seconds + t.offset;
  const std::int64_t days = FloorDiv(local, kDay);
  const auto sod = static_cast<int>(local - days * kDay);
  std::int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  CivilFromDays(days, y, m, d);
  // Written by hand: this runs for every time cell of a result.
  char *buf = out.data();
  char *p = buf;
  auto two = [&p](unsigned v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  // Years 0 to 9999 are padded to four digits (5 becomes "0005"), larger magnitudes go through
  // to_chars, and negative years get a leading minus.
  if (y < 0) {
    *p++ = '-';
  }
  const std::uint64_t year = y < 0 ? static_cast<std::uint64_t>(-y) : static_cast<std::uint64_t>(y);
  if (year < 10000) {
    two(static_cast<unsigned>(year / 100));
    two(static_cast<unsigned>(year % 100));
  } else {
    p = std::to_chars(p, buf + out.size(), year).ptr;
  }
  *p++ = '-';
  two(m);
  *p++ = '-';
  two(d);
  *p++ = 'T';
  two(static_cast<unsigned>(sod / 3600));
  *p++ = ':';
  two(static_cast<unsigned>(sod / 60 % 60));
  *p++ = ':';
  two(static_cast<unsigned>(sod % 60));
  if (t.nanos != 0) {
    *p++ = '.';
    std::uint32_t frac = static_cast<std::uint32_t>(t.nanos);
    int digits = 9;
    // Trailing zeros are dropped before the digits are filled from the right: nanos 120000000
    // becomes frac 12 with digits 2, written ".12". Since nanos is nonzero, the loop ends.
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    for (int k = digits - 1; k >= 0; --k) {
      p[k] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    p += digits;
  }
  // A zero offset prints Z; otherwise the sign, hours and minutes are written, so -19800 gives
  // "-05:30" and any seconds beyond whole minutes are not shown.
  if (t.offset == 0) {
    *p++ = 'Z';
  } else {
    const std::int32_t a = t.offset < 0 ? -t.offset : t.offset;
    *p++ = t.offset < 0 ? '-' : '+';
    two(static_cast<unsigned>(a / 3600));
    *p++ = ':';
    two(static_cast<unsigned>(a / 60 % 60));
  }
  return std::string_view(buf, static_cast<std::size_t>(p - buf));
}

} // namespace duckdb_values_detail

// An owning copy of writeTimeText's result, backed by a buffer local to the call.
std::string duckDBTimeText(const DuckDBInstant &t) {
  TimeTextBuffer buf;
  return std::string(writeTimeText(t, buf));
}

} // namespace vex
