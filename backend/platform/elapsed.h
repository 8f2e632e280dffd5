#pragma once

#include <chrono>
#include <cstdint>

#include "backend/platform/context.h"

namespace vex {

// Time since start in whole milliseconds, as result statistics report it.
inline std::int64_t ElapsedMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Time since start at full precision, as the query log records it.
inline std::chrono::nanoseconds ElapsedNs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
}

} // namespace vex
