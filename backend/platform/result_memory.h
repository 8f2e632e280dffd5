#pragma once

// The bounds on what results may hold in memory. Every engine collects the
// rows of an answer before it is framed, so a single SELECT over a large table
// could otherwise take the whole desktop with it. Two bounds hold at once:
// one answer may hold no more than ResultMemoryLimit(), and all the answers in
// flight together (with the cells still being built) no more than
// ProcessMemoryBudget(). Cells are counted while they are built, so one huge
// cell fails as a whole result would, before it is made.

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

// What every answer in flight may hold together: the same quarter of physical
// memory or 4 GiB, so that concurrent answers each under their own bound
// cannot exhaust the desktop together.
std::uint64_t ProcessMemoryBudget();
// Replaces the budget (0 restores the default). For tests.
void SetProcessMemoryBudget(std::uint64_t bytes);
// The bytes claimed from the budget right now. For tests.
std::uint64_t ProcessMemoryInUse();

// What a value takes in memory: its own slot and whatever it owns on the heap.
std::uint64_t HeldBytes(const Value &v);
std::uint64_t HeldBytes(const Row &row);

// The error of a result that passed the bound.
Error ResultTooLargeError(std::uint64_t limit);

// Counts the bytes of the rows one result holds, claiming them from the
// process budget until it is reset or destroyed. Add answers the error once
// the total passes either bound; the caller then drops its rows.
class HeldRowsCounter {
public:
  HeldRowsCounter() : limit_(ResultMemoryLimit()) {}
  explicit HeldRowsCounter(std::uint64_t limit) : limit_(limit) {}
  HeldRowsCounter(const HeldRowsCounter &) = delete;
  HeldRowsCounter &operator=(const HeldRowsCounter &) = delete;
  ~HeldRowsCounter() { Reset(); }

  Status Add(const Row &row) { return AddBytes(HeldBytes(row)); }
  Status AddBytes(std::uint64_t bytes);
  // Gives every byte back: the rows were dropped.
  void Reset();
  std::uint64_t held() const { return held_; }
  std::uint64_t limit() const { return limit_; }

private:
  std::uint64_t limit_;
  std::uint64_t held_ = 0;
};

// The bytes of the row being built, claimed cell by cell as they grow, from
// the answer's bound (what its counter holds already counts) and from the
// process budget. A failed claim is kept: the row is then to be dropped, and
// failed() says so to code that could not answer the error where it arose.
class RowMemory {
public:
  RowMemory() : RowMemory(nullptr) {}
  explicit RowMemory(const HeldRowsCounter *answer) : answer_(answer) {}
  RowMemory(const RowMemory &) = delete;
  RowMemory &operator=(const RowMemory &) = delete;
  ~RowMemory() { Reset(); }

  // Claims more bytes for the row.
  Status Claim(std::uint64_t more);
  // Gives back part of the claim, for bytes the row no longer holds.
  void Release(std::uint64_t bytes);
  bool failed() const { return failed_; }
  // The error of the failed claim.
  Error failure() const;
  // Gives the row's bytes back (its row was counted or dropped) and forgets a
  // failure.
  void Reset();

private:
  std::uint64_t limit() const;

  const HeldRowsCounter *answer_;
  std::uint64_t claimed_ = 0;
  bool failed_ = false;
  std::uint64_t failedLimit_ = 0;
};

} // namespace vex
