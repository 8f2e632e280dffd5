/*
 * Sizes results in bytes and enforces a bound on one result. HeldBytes adds each value's own slot
 * to the heap capacity it owns, recursing through lists and maps. HeldRowsCounter::AddBytes sums
 * those sizes and returns ResultTooLargeError once the total passes its limit. ResultMemoryLimit
 * gives that limit: a nonzero override first, otherwise a default computed once from physical
 * memory.
 */
#include "backend/platform/result_memory.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "backend/platform/os.h"

namespace vex {
namespace {

constexpr std::uint64_t kMaxResultBytes = std::uint64_t{4} << 30;

std::atomic<std::uint64_t> gLimitOverride{0};

std::uint64_t defaultLimit() {
  // Evaluated once, on the first call. With 16 GiB of memory the bound is 4 GiB, and with 8 GiB it
  // is 2 GiB. A reported size of zero falls back to the 4 GiB cap.
  static const std::uint64_t limit = [] {
    const std::uint64_t physical = os::PhysicalMemoryBytes();
    if (physical == 0) {
      return kMaxResultBytes;
    }
    return std::min(physical / 4, kMaxResultBytes);
  }();
  return limit;
}

std::uint64_t heapBytes(const Value &v) {
  switch (v.kind()) {
  case Value::Kind::Text:
    // Capacity rather than size is counted, so reserved but unused space is charged too.
    return v.asText().capacity();
  case Value::Kind::Bytes:
    return v.asBytes().capacity();
  case Value::Kind::NumberText:
    return v.asNumberText().text.capacity();
  case Value::Kind::BigInt:
    return v.asBigInt().magnitude.capacity();
  case Value::Kind::List: {
    std::uint64_t n = 0;
    for (const Value &item : v.asList()) {
      n += HeldBytes(item);
    }
    return n;
  }
  case Value::Kind::Map: {
    std::uint64_t n = 0;
    for (const auto &[key, item] : v.asMap()) {
      // Each entry is charged its pair's key slot (the Value slot is left to HeldBytes), the key's
      // heap capacity and the value itself, recursively.
      n += sizeof(std::pair<std::string, Value>) - sizeof(Value) + key.capacity() + HeldBytes(item);
    }
    return n;
  }
  default:
    return 0;
  }
}

} // namespace

std::uint64_t ResultMemoryLimit() {
  const std::uint64_t override = gLimitOverride.load(std::memory_order_relaxed);
  // An override of 0 means none is set.
  return override != 0 ? override : defaultLimit();
}

void SetResultMemoryLimit(std::uint64_t bytes) {
  gLimitOverride.store(bytes, std::memory_order_relaxed);
}

std::uint64_t HeldBytes(const Value &v) { return sizeof(Value) + heapBytes(v); }

std::uint64_t HeldBytes(const Row &row) {
  std::uint64_t n = sizeof(Row);
  for (const Value &v : row) {
    n += HeldBytes(v);
  }
  return n;
}

Error ResultTooLargeError(std::uint64_t limit) {
  const std::string bound =
      limit >= (1u << 20) ? fmt::format("{} MiB", limit >> 20) : fmt::format("{} bytes", limit);
  return Error(fmt::format(
      "result too large: its rows passed the memory bound of {}; page the query or narrow it",
      bound));
}

Status HeldRowsCounter::AddBytes(std::uint64_t bytes) {
  // held_ keeps growing even on failure, so every later call also fails until the count is reset.
  held_ += bytes;
  if (held_ > limit_) {
    return ResultTooLargeError(limit_);
  }
  return OkStatus();
}

} // namespace vex
