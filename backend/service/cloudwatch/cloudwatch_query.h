#pragma once

// The text of a CloudWatch Logs query as the host sends it: the query itself,
// preceded by optional comment lines that name the log groups, the time span,
// the language and the row limit. Everything here is a pure function of the
// text, the current time and the default span; times without a zone are read
// in the process's local zone.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/platform/result.h"

namespace vex {

using CwlInstant = std::chrono::sys_time<std::chrono::nanoseconds>;
using CwlSpan = std::chrono::nanoseconds;

inline constexpr std::string_view kCwlLanguageInsights = "CWLI";
inline constexpr std::string_view kCwlLanguageSQL = "SQL";
inline constexpr std::string_view kCwlLanguagePPL = "PPL";
inline constexpr int kCwlMaxLogGroups = 50;
inline constexpr int kCwlMaxLimit = 100000;

struct CwlQuery {
  std::string query;
  std::string language;
  std::vector<std::string> logGroups;
  CwlInstant start;
  CwlInstant end;
  int limit = 0; // 0: none named
};

Result<CwlQuery> cwlParse(std::string_view text, CwlInstant now, CwlSpan defaultSpan);

Result<std::pair<CwlInstant, CwlInstant>> cwlTimeRange(std::string_view value, CwlInstant now);

// A span such as "30m", "3 hours" or "last 7 days"; nothing when the value is
// not one (a count that is not a positive integer, or a span too long to hold).
std::optional<CwlSpan> cwlRelativeRange(std::string_view value);

Result<CwlInstant> cwlInstant(std::string_view value, CwlInstant now);

Result<std::string> cwlLanguageNamed(std::string_view value);

// The first line that is neither blank nor a comment, trimmed; empty when none.
std::string cwlFirstCode(std::string_view text);

std::string cwlDetectLanguage(std::string_view query);

} // namespace vex
