#include "backend/platform/result_memory.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace vex
