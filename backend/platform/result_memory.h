#pragma once

// The bound on what one result may hold in memory. Every engine collects the
// rows of an answer before it is framed, so a single SELECT over a large table
// could otherwise take the whole desktop with it; the rows are counted as they
// arrive and the answer fails, its rows freed, once they pass the bound.

#include <cstddef>
#include <cstdint>

#include "backend/platform/result.h"
#include "backend/platform/value.h"

namespace vex {

// A quarter of physical memory or 4 GiB, whichever is smaller, unless a test
// has set a bound of its own.
std::uint64_t ResultMemoryLimit();

// Replaces the bound for the whole process (0 restores the default). For
// tests, which need a bound small enough to reach.
void SetResultMemoryLimit(std::uint64_t bytes);

// What a value takes in memory: its own slot and whatever it owns on the heap.
std::uint64_t HeldBytes(const Value &v);
std::uint64_t HeldBytes(const Row &row);

// The error of a result that passed the bound.
Error ResultTooLargeError(std::uint64_t limit);

// Counts the bytes of the rows one result holds. Add answers the error once
// the total passes the bound; the caller then drops its rows.
class HeldRowsCounter {
public:
  HeldRowsCounter() : limit_(ResultMemoryLimit()) {}
  explicit HeldRowsCounter(std::uint64_t limit) : limit_(limit) {}

  Status Add(const Row &row) { return AddBytes(HeldBytes(row)); }
  Status AddBytes(std::uint64_t bytes);
  std::uint64_t held() const { return held_; }
  std::uint64_t limit() const { return limit_; }

private:
  std::uint64_t limit_;
  std::uint64_t held_ = 0;
};

} // namespace vex
