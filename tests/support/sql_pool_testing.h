#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/platform/context.h"
#include "backend/platform/sql/sql_pool.h"
#include "backend/platform/value.h"

namespace vex::testing {

// The first cell of the only row; a failure of the test (and a null) when
// the query fails or does not return exactly one row.
Value One(const std::shared_ptr<SqlPool> &pool, std::string_view sql,
          const std::vector<Value> &args = {});

// Runs a statement that must succeed.
void MustExec(const std::shared_ptr<SqlPool> &pool, std::string_view sql);

// Cancels ctx once the pool has handed out `inUse` connections and `margin`
// later still, so that the statement has reached the engine by then.
std::thread CancelWhileRunning(const std::shared_ptr<SqlPool> &pool, ContextPtr ctx, int inUse,
                               std::chrono::milliseconds margin);

} // namespace vex::testing
