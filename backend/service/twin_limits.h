#pragma once

// What one read-only twin may take of the machine and of its server. Twins are
// the door AI agents come through, so every statement there runs under these
// bounds whatever the agent writes; the engines set them where a twin's
// session cannot change them, and the README names them.

#include <chrono>
#include <cstdint>
#include <string>

#include "backend/platform/context.h"
#include "backend/platform/result.h"

namespace vex::twin_limits {

// Server connections a twin holds at once; a further request waits for one of
// them (under its own context) instead of opening another.
inline constexpr int kPoolSize = 4;

// Run time of one twin statement, enforced by the server where it has such a
// setting and by the sidecar's own context otherwise.
inline constexpr std::chrono::milliseconds kStatementTimeout{30'000};

// Temporary storage (sort and hash spills, recursive CTEs) one twin statement
// may write.
inline constexpr std::uint64_t kTempBytes = std::uint64_t{1} << 30;

// The answer of a twin statement stopped at its time limit.
inline std::string StatementTimeoutText(std::chrono::milliseconds limit = kStatementTimeout) {
  return "The statement ran longer than " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
         " seconds, the limit on a read-only AI connection, and was stopped.";
}

// Runs a twin statement that the sidecar bounds itself: run gets a context
// of the twin's run time inside request. A failure once that context, and
// not the request, has ended was the limit's doing, whatever the engine made
// of its interrupt: it becomes a deadline passed, which TimeLimitText names.
template <class T, class Run>
Result<T> RunWithinTimeLimit(const ContextPtr &request, std::chrono::milliseconds limit,
                             Run &&run) {
  const ContextPtr limited = Context::WithTimeout(request, limit);
  Result<T> out = run(limited);
  if (!out.ok() && limited->Err() && !request->Err()) {
    return out.error().WithKind(ErrorKind::kDeadline);
  }
  return out;
}

// The text the host sees for a bounded twin statement's failure.
inline std::string TimeLimitText(const ContextPtr &request, const Error &err,
                                 std::chrono::milliseconds limit) {
  if (err.kind() == ErrorKind::kDeadline && !request->Err()) {
    return StatementTimeoutText(limit);
  }
  return err.message();
}

} // namespace vex::twin_limits
