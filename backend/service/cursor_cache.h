#pragma once

// Positions inside results that an engine can only read forwards, kept so
// that a page by offset resumes where an earlier page of the same statement
// ended instead of reading from the first row again. What a position holds
// (a paging state, a token with the items read beyond a page) is the
// engine's; how many are kept, and which go first, is the same for every
// engine that pages by offset itself.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace vex {

// Statements with kept positions, the least recently used dropped first.
inline constexpr std::size_t kCursorStatements = 8;
// Positions kept per statement, the lowest dropped first.
inline constexpr std::size_t kCursorsPerStatement = 200;
// The most rows a page may read and discard to reach its offset from the
// nearest kept position.
inline constexpr std::int64_t kCursorMaxGap = 100000;

// Key names a statement as the engine tells statements apart (its text, its
// arguments, the page size, ...) and needs ==; Cursor is copied out to each
// reader, so it should be cheap to copy.
template <class Key, class Cursor> class CursorCache {
public:
  // The largest kept position in (0, offset] and its cursor; (0, Cursor{})
  // when there is none. Counts as a use of the statement.
  std::pair<std::int64_t, Cursor> nearest(const Key &key, std::int64_t offset) {
    std::lock_guard<std::mutex> lock(mu_);
    Entry *e = use(key);
    if (e == nullptr) {
      return {0, Cursor{}};
    }
    auto it = e->cursors.upper_bound(offset);
    while (it != e->cursors.begin()) {
      --it;
      if (it->first > 0) {
        return {it->first, it->second};
      }
    }
    return {0, Cursor{}};
  }

  void remember(const Key &key, std::int64_t offset, Cursor cursor) {
    std::lock_guard<std::mutex> lock(mu_);
    Entry *e = use(key);
    if (e == nullptr) {
      entries_.push_back(Entry{key, {}});
      e = &entries_.back();
    }
    e->cursors[offset] = std::move(cursor);
    while (e->cursors.size() > kCursorsPerStatement) {
      e->cursors.erase(e->cursors.begin());
    }
    while (entries_.size() > kCursorStatements) {
      entries_.erase(entries_.begin());
    }
  }

  // After a failed read: what was kept for the statement may no longer lead
  // anywhere.
  void forget(const Key &key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry &e) { return e.key == key; });
    if (it != entries_.end()) {
      entries_.erase(it);
    }
  }

  // Statements with kept positions.
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
  }

  // Positions kept for key.
  std::size_t cursorsOf(const Key &key) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Entry &e : entries_) {
      if (e.key == key) {
        return e.cursors.size();
      }
    }
    return 0;
  }

private:
  struct Entry {
    Key key;
    std::map<std::int64_t, Cursor> cursors;
  };

  // The entry of key moved to the most recently used end, or null.
  Entry *use(const Key &key) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry &e) { return e.key == key; });
    if (it == entries_.end()) {
      return nullptr;
    }
    std::rotate(it, it + 1, entries_.end());
    return &entries_.back();
  }

  mutable std::mutex mu_;      // guards entries_; never held while an engine reads
  std::vector<Entry> entries_; // least recently used first
};

} // namespace vex
