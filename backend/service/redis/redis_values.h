#pragma once

// The pieces of the key browser's reads and of the console that are pure
// functions of their input: page sizes, the time-to-live rule, the logged
// command and summary of a value read, and console replies turned into
// answers and log summaries.

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/platform/redis/resp.h"
#include "backend/platform/result.h"
#include "backend/platform/value.h"
#include "backend/service/kv_records.h"

namespace vex {

// 0 or less: 200; above 2,000: 2,000.
std::int64_t clampLimit(std::int64_t limit);

// The key's time to live from TTL's outcome: -1 without expiry (and for any
// other negative answer), -2 for a missing key or a failed TTL.
std::int64_t ttlSeconds(const Result<redis::Reply> &ttl);

// A "keyRaw" text of a stream operation or an edit: standard base64 of at
// least one byte.
Result<std::string> decodeKey(std::string_view keyRaw);

// The whole-value command a value read is logged as.
std::string readCommandFor(std::string_view type, std::string_view key);

// "2 of 5 entries", "1 entry", "3 entries".
std::string entryCount(std::int64_t shown, std::int64_t total);

// The logged outcome of a value read: pageItems is the number of elements
// (or for a string the bytes) read, length the whole value's.
std::string valueSummary(std::string_view type, std::int64_t pageItems, std::int64_t length);

// A stream field's value as the host shows it.
std::string toDisplayString(const redis::Reply &r);

// A console reply as an answer, and as the summary of the log's outcome line.
CommandResult replyToResult(const redis::Reply &r);
std::string replySummary(const redis::Reply &r);

} // namespace vex
