/*
 * Provides helpers for SQL pool tests: reading a single cell, running a statement that must
 * succeed, and cancelling a context from another thread while a statement runs.
 */
#include "support/sql_pool_testing.h"

#include <gtest/gtest.h>

namespace vex::testing {

Value One(const std::shared_ptr<SqlPool> &pool, std::string_view sql,
          const std::vector<Value> &args) {
  auto rs = CollectRows(pool->Query(Context::Background(), sql, args));
  EXPECT_TRUE(rs.ok()) << sql << ": " << (rs.ok() ? "" : rs.error().message());
  // A failed query records two failures, from the EXPECT and from ADD_FAILURE, and returns a null.
  if (!rs.ok() || rs->rows.size() != 1 || rs->rows[0].empty()) {
    ADD_FAILURE() << "expected one row";
    return Value();
  }
  return rs->rows[0][0];
}

void MustExec(const std::shared_ptr<SqlPool> &pool, std::string_view sql) {
  auto r = pool->Exec(Context::Background(), sql);
  // ASSERT only returns from this helper, not from the calling test.
  ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
}

std::thread CancelWhileRunning(const std::shared_ptr<SqlPool> &pool, ContextPtr ctx, int inUse,
                               std::chrono::milliseconds margin) {
  // The pool and context are captured by value so they outlive the caller's scope; the caller must
  // join the thread.
  return std::thread([pool, ctx, inUse, margin] {
    // Spins until the pool reports enough connections in use, and never finishes if that count is
    // not reached.
    while (pool->Stats().inUse < inUse) {
      std::this_thread::yield();
    }
    std::this_thread::sleep_for(margin);
    ctx->Cancel();
  });
}

} // namespace vex::testing
