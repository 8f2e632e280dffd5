#include "backend/platform/result_memory.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "backend/platform/os.h"

namespace vex {
namespace {

constexpr std::uint64_t kMaxResultBytes = std::uint64_t{4} << 30;

std::atomic<std::uint64_t> gLimitOverride{0};
std::atomic<std::uint64_t> gBudgetOverride{0};
// Every byte claimed from the process budget: held rows and cells being built.
std::atomic<std::uint64_t> gInUse{0};

// The default of both bounds; the one place physical memory is asked for.
std::uint64_t defaultLimit() {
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
      n += sizeof(std::pair<std::string, Value>) - sizeof(Value) + key.capacity() + HeldBytes(item);
    }
    return n;
  }
  default:
    return 0;
  }
}

// Takes bytes from the process budget, or nothing when they would pass it;
// budget is then the budget they would have passed.
bool claimProcess(std::uint64_t bytes, std::uint64_t &budget) {
  budget = ProcessMemoryBudget();
  std::uint64_t used = gInUse.load(std::memory_order_relaxed);
  do {
    if (bytes > budget - std::min(used, budget)) {
      return false;
    }
  } while (!gInUse.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

void releaseProcess(std::uint64_t bytes) {
  if (bytes != 0) {
    gInUse.fetch_sub(bytes, std::memory_order_relaxed);
  }
}

} // namespace

std::uint64_t ResultMemoryLimit() {
  const std::uint64_t override = gLimitOverride.load(std::memory_order_relaxed);
  return override != 0 ? override : defaultLimit();
}

void SetResultMemoryLimit(std::uint64_t bytes) {
  gLimitOverride.store(bytes, std::memory_order_relaxed);
}

std::uint64_t ProcessMemoryBudget() {
  const std::uint64_t override = gBudgetOverride.load(std::memory_order_relaxed);
  return override != 0 ? override : defaultLimit();
}

void SetProcessMemoryBudget(std::uint64_t bytes) {
  gBudgetOverride.store(bytes, std::memory_order_relaxed);
}

std::uint64_t ProcessMemoryInUse() { return gInUse.load(std::memory_order_relaxed); }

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
  if (bytes > limit_ - std::min(held_, limit_)) {
    return ResultTooLargeError(limit_);
  }
  if (std::uint64_t budget = 0; !claimProcess(bytes, budget)) {
    return ResultTooLargeError(budget);
  }
  held_ += bytes;
  return OkStatus();
}

void HeldRowsCounter::Reset() {
  releaseProcess(held_);
  held_ = 0;
}

std::uint64_t RowMemory::limit() const {
  const std::uint64_t limit = answer_ != nullptr ? answer_->limit() : ResultMemoryLimit();
  const std::uint64_t held = answer_ != nullptr ? answer_->held() : 0;
  return limit - std::min(held, limit);
}

Status RowMemory::Claim(std::uint64_t more) {
  if (failed_) {
    return failure();
  }
  if (const std::uint64_t room = limit(); more > room - std::min(claimed_, room)) {
    failed_ = true;
    failedLimit_ = answer_ != nullptr ? answer_->limit() : ResultMemoryLimit();
    return failure();
  }
  if (std::uint64_t budget = 0; !claimProcess(more, budget)) {
    failed_ = true;
    failedLimit_ = budget;
    return failure();
  }
  claimed_ += more;
  return OkStatus();
}

void RowMemory::Release(std::uint64_t bytes) {
  bytes = std::min(bytes, claimed_);
  releaseProcess(bytes);
  claimed_ -= bytes;
}

Error RowMemory::failure() const { return ResultTooLargeError(failedLimit_); }

void RowMemory::Reset() {
  releaseProcess(claimed_);
  claimed_ = 0;
  failed_ = false;
}

} // namespace vex
