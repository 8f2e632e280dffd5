/*
 * Turns key-scan cursors into text and back, clamps scan page sizes, and keeps the cluster scan
 * sessions in a map of ids guarded by one mutex. Both decoders share decodeCursor and differ only
 * in the prefix ("s:" or "c:"), which the encoders write back. Each get and put first drops
 * sessions idle longer than kLifetime, measured by the injected clock. get hands out a copy, so a
 * page request that advances a session must store it again with put under the same id. put also
 * evicts the least recently used sessions once kMaxSessions are held.
 */
#include "backend/service/redis/redis_scan.h"

#include <limits>

namespace vex {

namespace {

// Digits only: no sign, no blanks; more than 64 bits fails.
Result<std::uint64_t> decodeCursor(std::string_view cursor, std::string_view prefix) {
  // An empty cursor starts a scan at 0, so a first page needs no cursor text at all.
  if (cursor.empty()) {
    return std::uint64_t{0};
  }
  // The prefix alone, such as "s:", fails because at least one digit must follow. A cluster cursor
  // handed to the standalone decoder also fails here, and so does the reverse.
  if (cursor.size() <= prefix.size() || cursor.substr(0, prefix.size()) != prefix) {
    return errScanCursorInvalid();
  }
  std::uint64_t v = 0;
  for (char c : cursor.substr(prefix.size())) {
    if (c < '0' || c > '9') {
      return errScanCursorInvalid();
    }
    auto d = static_cast<std::uint64_t>(c - '0');
    // This checks for overflow before multiplying. With v = 1844674407370955161, d = 5 still fits
    // and gives the 64-bit maximum, but d = 6 makes (max - 6) / 10 = 1844674407370955160, which is
    // less than v, so the cursor is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      return errScanCursorInvalid();
    }
    v = v * 10 + d;
  }
  return v;
}

} // namespace

Result<std::uint64_t> decodeStandaloneCursor(std::string_view cursor) {
  return decodeCursor(cursor, "s:");
}

Result<std::uint64_t> decodeClusterCursor(std::string_view cursor) {
  return decodeCursor(cursor, "c:");
}

std::string encodeStandaloneCursor(std::uint64_t n) { return "s:" + std::to_string(n); }

std::string encodeClusterCursor(std::uint64_t id) { return "c:" + std::to_string(id); }

// For example, 0 or -3 gives 500, 25000 gives 10000, and 42 stays 42.
std::int64_t clampCount(std::int64_t count) {
  if (count <= 0) {
    return 500;
  }
  return count > 10000 ? 10000 : count;
}

int clusterScanSession::nextUnfinishedNode() const {
  std::size_t n = masters.size();
  for (std::size_t i = 0; i < n; ++i) {
    // The search goes round from nextNode. With 3 masters, nextNode 2 and only master 0
    // unfinished, it checks 2 and then 0, and returns 0.
    std::size_t pos = (nextNode + i) % n;
    if (!nodeComplete[pos]) {
      return static_cast<int>(pos);
    }
  }
  return -1;
}

// An empty nodeComplete counts as complete.
bool clusterScanSession::complete() const {
  for (bool c : nodeComplete) {
    if (!c) {
      return false;
    }
  }
  return true;
}

clusterScanSessions::clusterScanSessions(NowFn now)
    : now_(now ? std::move(now) : NowFn([] { return std::chrono::steady_clock::now(); })) {}

void clusterScanSessions::evictExpiredLocked() {
  auto cutoff = now_() - kLifetime;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // erase answers the following iterator, so no entry is skipped while erasing.
    it = it->second.lastUsed < cutoff ? entries_.erase(it) : std::next(it);
  }
}

bool clusterScanSessions::get(std::uint64_t id, clusterScanSession &out) {
  std::lock_guard<std::mutex> lk(mu_);
  evictExpiredLocked();
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    return false;
  }
  it->second.lastUsed = now_();
  out = it->second;
  return true;
}

std::uint64_t clusterScanSessions::put(std::uint64_t id, clusterScanSession s) {
  std::lock_guard<std::mutex> lk(mu_);
  evictExpiredLocked();
  // This runs after the expiry sweep, so only live sessions count. It makes room for exactly one
  // more by a linear search for the oldest lastUsed.
  while (entries_.size() >= kMaxSessions) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.lastUsed < oldest->second.lastUsed) {
        oldest = it;
      }
    }
    entries_.erase(oldest);
  }
  // Id 0 asks for a new id. The counter wraps to 1 and never back to 0, because 0 here always
  // means "new".
  if (id == 0) {
    id = nextID_;
    nextID_ = nextID_ == std::numeric_limits<std::uint64_t>::max() ? 1 : nextID_ + 1;
  }
  // lastUsed is always reset here, whatever the caller left in s.
  s.lastUsed = now_();
  entries_[id] = std::move(s);
  return id;
}

// Dropping an id that is absent, or already expired, does nothing.
void clusterScanSessions::drop(std::uint64_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  entries_.erase(id);
}

std::size_t clusterScanSessions::size() {
  std::lock_guard<std::mutex> lk(mu_);
  return entries_.size();
}

} // namespace vex
