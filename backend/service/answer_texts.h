#pragma once

// Texts that every engine and the service answer with, in one place.

namespace vex {

inline constexpr char kReadOnlyRefusal[] = "read-only mode: write operations are not allowed";
inline constexpr char kNotConnected[] = "not connected";
// A PostgreSQL source after Close.
inline constexpr char kClosedPool[] = "closed pool";
inline constexpr char kExecutionSucceeded[] = "Execution succeeded.";
inline constexpr char kNothingToRun[] = "Nothing to run";
inline constexpr char kEmptySqlStatement[] = "Empty sql statement";

} // namespace vex
