#include "backend/platform/result_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

namespace vex {
namespace {

TEST(ResultMemory, DefaultBoundIsAQuarterOfMemoryAtMostFourGiB) {
  SetResultMemoryLimit(0);
  const std::uint64_t limit = ResultMemoryLimit();
  EXPECT_GT(limit, 0u);
  EXPECT_LE(limit, std::uint64_t{4} << 30);
  SetResultMemoryLimit(1000);
  EXPECT_EQ(ResultMemoryLimit(), 1000u);
  SetResultMemoryLimit(0);
  EXPECT_EQ(ResultMemoryLimit(), limit);
}

// Held bytes follow what a value owns, nested values included, so a few
// wide cells count as much as many narrow ones.
TEST(ResultMemory, CountsWhatCellsOwn) {
  const Row narrow{Value(1), Value()};
  const Row wide{Value(std::string(10000, 'x')), Value(Value::List{Value(Bytes(5000, 1))})};
  EXPECT_GE(HeldBytes(wide), 15000u + HeldBytes(narrow));
  EXPECT_GE(HeldBytes(Value(Value::Map{{std::string(300, 'k'), Value(1)}})), 300u);

  HeldRowsCounter counter(20000);
  EXPECT_TRUE(counter.Add(narrow).ok());
  EXPECT_TRUE(counter.Add(wide).ok());
  Status over = counter.Add(wide);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "result too large: its rows passed the memory bound of 20000 "
                                    "bytes; page the query or narrow it");
  EXPECT_EQ(ResultTooLargeError(std::uint64_t{4} << 30).message(),
            "result too large: its rows passed the memory bound of 4096 MiB; page the query or "
            "narrow it");
}

// The budget spans every answer in flight: two answers each under their own
// bound cannot hold more than the budget together, and a dropped answer gives
// its bytes back. A row being built draws from both bounds before it is
// counted, and what the answer holds already narrows its room.
TEST(ResultMemory, AnswersShareTheProcessBudget) {
  SetProcessMemoryBudget(30000);
  const std::uint64_t before = ProcessMemoryInUse();
  {
    auto first = std::make_unique<HeldRowsCounter>(20000);
    HeldRowsCounter second(20000);
    EXPECT_TRUE(first->AddBytes(15000).ok());
    EXPECT_TRUE(second.AddBytes(10000).ok());
    Status over = second.AddBytes(10000);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message(), ResultTooLargeError(30000).message());
    EXPECT_EQ(second.held(), 10000u) << "a refused claim takes nothing";

    RowMemory row(&second);
    EXPECT_TRUE(row.Claim(4000).ok());
    EXPECT_FALSE(row.Claim(2000).ok()) << "past the budget, with the answer's rows";
    EXPECT_TRUE(row.failed());
    EXPECT_FALSE(row.Claim(1).ok()) << "a failed row stays failed";
    row.Reset();
    EXPECT_FALSE(row.failed());

    first.reset();
    EXPECT_EQ(ProcessMemoryInUse(), before + 10000);
    EXPECT_TRUE(second.AddBytes(10000).ok());
    Status pastOwn = RowMemory(&second).Claim(1);
    ASSERT_FALSE(pastOwn.ok()) << "the answer's own bound holds too";
    EXPECT_EQ(pastOwn.error().message(), ResultTooLargeError(20000).message());
    second.Reset();
    EXPECT_EQ(ProcessMemoryInUse(), before);
  }
  EXPECT_EQ(ProcessMemoryInUse(), before);
  SetProcessMemoryBudget(0);
}

// Concurrent answers claiming at once never hold more than the budget.
TEST(ResultMemory, ConcurrentClaimsStayWithinTheBudget) {
  constexpr std::uint64_t kBudget = 1 << 20;
  SetProcessMemoryBudget(kBudget);
  const std::uint64_t before = ProcessMemoryInUse();
  std::atomic<std::uint64_t> peak{0};
  std::atomic<int> refused{0};
  // Every answer is held until all have claimed, as answers in flight are.
  std::latch claimed(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      HeldRowsCounter answer(kBudget);
      for (int i = 0; i < 400; ++i) {
        if (!answer.AddBytes(1000).ok()) {
          refused.fetch_add(1);
          break;
        }
        const std::uint64_t now = ProcessMemoryInUse();
        std::uint64_t seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
      }
      claimed.arrive_and_wait();
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  SetProcessMemoryBudget(0);
  EXPECT_LE(peak.load(), kBudget);
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(ProcessMemoryInUse(), before);
}

} // namespace
} // namespace vex
