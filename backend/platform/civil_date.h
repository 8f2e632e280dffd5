#pragma once

#include <cstdint>

namespace vex {

// Days since 1970-01-01 to and from a proleptic Gregorian date (year 0 is
// 1 BC, months and days from 1); Howard Hinnant's algorithms.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d);
void CivilFromDays(std::int64_t z, std::int64_t &y, unsigned &m, unsigned &d);

// a / b rounded toward negative infinity, so that a count of time units before
// the epoch falls into the day (or second) it belongs to; b is not zero.
constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

} // namespace vex
