#pragma once

#include <cstdint>

namespace vex {

// Days since 1970-01-01 to and from a proleptic Gregorian date (year 0 is
// 1 BC, months and days from 1); Howard Hinnant's algorithms.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d);
void CivilFromDays(std::int64_t z, std::int64_t &y, unsigned &m, unsigned &d);

} // namespace vex
