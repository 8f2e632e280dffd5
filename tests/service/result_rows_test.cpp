/*
 * Checks that ResultRows stores rows in the form the context asks for, either an encoded buffer or
 * the results vector, and that crossing the result memory limit drops every row. The fixture
 * resets the limit to 0 after each test so a bound set in one test does not reach the next.
 */
#include "backend/service/result_rows.h"

#include <gtest/gtest.h>

#include "backend/platform/result_memory.h"

namespace vex {
namespace {

class ResultRowsTest : public ::testing::Test {
protected:
  void TearDown() override { SetResultMemoryLimit(0); }
};

TEST_F(ResultRowsTest, FormFollowsTheCallsContext) {
  for (bool encoded : {false, true}) {
    SCOPED_TRACE(encoded);
    // With WithEncodedRows the rows go to r.encoded and results stays empty; RowCount and
    // TruncateRows work on either form.
    const ContextPtr ctx = encoded ? WithEncodedRows(Context::Background()) : Context::Background();
    DBResult r;
    ResultRows rows(ctx, r);
    Row row{Value(1), Value("a")};
    ASSERT_TRUE(rows.Add(row).ok());
    row = Row{Value(2), Value("b")};
    ASSERT_TRUE(rows.Add(row).ok());
    EXPECT_EQ(RowCount(r), 2u);
    EXPECT_EQ(r.encoded != nullptr, encoded);
    EXPECT_EQ(r.results.size(), encoded ? 0u : 2u);
    TruncateRows(r, 1);
    EXPECT_EQ(RowCount(r), 1u);
  }
}

TEST_F(ResultRowsTest, PastTheBoundEveryRowIsDropped) {
  // 100 rows of 20 bytes each cannot fit in 64 bytes, so some Add fails and the loop stops at the
  // first failure.
  SetResultMemoryLimit(64);
  for (bool encoded : {false, true}) {
    SCOPED_TRACE(encoded);
    const ContextPtr ctx = encoded ? WithEncodedRows(Context::Background()) : Context::Background();
    DBResult r;
    ResultRows rows(ctx, r);
    Status last = OkStatus();
    for (int i = 0; i < 100 && last.ok(); ++i) {
      Row row{Value(std::string(20, 'x'))};
      last = rows.Add(row);
    }
    ASSERT_FALSE(last.ok());
    EXPECT_NE(last.error().message().find("result too large"), std::string::npos);
    // A failure clears the rows already added instead of leaving a partial result.
    EXPECT_EQ(RowCount(r), 0u);
  }
}

} // namespace
} // namespace vex
