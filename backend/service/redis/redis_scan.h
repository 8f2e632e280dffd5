#pragma once

// Key-scan cursors and the store of cluster scan sessions.
//
// A standalone (or sentinel) scan hands the host the server's own cursor as
// "s:<n>"; a cluster scan keeps one SCAN cursor per master in a session of
// the store and hands out "c:<session id>". Sessions expire after 300 seconds
// without use, and at most 128 are kept (the least recently used goes).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/result.h"

namespace vex {

inline constexpr char kErrScanCursorInvalid[] =
    "scan cursor is invalid or expired; restart the scan";
inline Error errScanCursorInvalid() { return Error(kErrScanCursorInvalid); }

Result<std::uint64_t> decodeStandaloneCursor(std::string_view cursor);
Result<std::uint64_t> decodeClusterCursor(std::string_view cursor);
std::string encodeStandaloneCursor(std::uint64_t n);
std::string encodeClusterCursor(std::uint64_t id);

// 0 or less: 500; above 10,000: 10,000.
std::int64_t clampCount(std::int64_t count);

struct clusterScanSession {
  std::vector<std::string> masters; // sorted
  std::vector<std::uint64_t> nodeCursors;
  std::vector<bool> nodeComplete;
  std::size_t nextNode = 0;
  std::string pattern;
  std::int64_t db = 0;
  std::chrono::steady_clock::time_point lastUsed;
  // Held by the one page request working on the session; a second page of the
  // same scan that arrives meanwhile is refused rather than racing it.
  std::shared_ptr<std::mutex> busy = std::make_shared<std::mutex>();

  // The first incomplete master from nextNode on, going round; -1 when all
  // are complete.
  int nextUnfinishedNode() const;
  void advanceAfter(std::size_t pos) { nextNode = (pos + 1) % masters.size(); }
  bool complete() const;
};

class clusterScanSessions {
public:
  using NowFn = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::size_t kMaxSessions = 128;
  static constexpr std::chrono::seconds kLifetime{300};

  explicit clusterScanSessions(NowFn now = nullptr);

  // A copy of the session, its lastUsed refreshed.
  bool get(std::uint64_t id, clusterScanSession &out);
  // Stores the session under id (0: a new id); answers the id.
  std::uint64_t put(std::uint64_t id, clusterScanSession s);
  void drop(std::uint64_t id);
  std::size_t size();

private:
  void evictExpiredLocked();

  NowFn now_;
  std::mutex mu_; // guards nextID_ and entries_
  std::uint64_t nextID_ = 1;
  std::map<std::uint64_t, clusterScanSession> entries_;
};

} // namespace vex
