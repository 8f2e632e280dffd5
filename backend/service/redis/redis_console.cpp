// The console: one command line, sent as typed, its reply as an answer.

#include <charconv>
#include <chrono>
#include <optional>
#include <string>

#include "backend/service/query_log.h"
#include "backend/service/redis/redis_commands.h"
#include "backend/service/redis/redis_manager.h"
#include "backend/service/redis/redis_values.h"

namespace vex {

namespace {

std::string upperName(const std::string &word) {
  std::string out = word;
  for (char &ch : out) {
    if (ch >= 'a' && ch <= 'z') {
      ch = static_cast<char>(ch - 'a' + 'A');
    }
  }
  return out;
}

std::int64_t wholeMs(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

CommandResult errorAnswer(std::string text) {
  CommandResult r;
  r.kind = kCommandResultError;
  r.status = std::move(text);
  return r;
}

CommandResult statusAnswer(std::string text) {
  CommandResult r;
  r.kind = kCommandResultStatus;
  r.status = std::move(text);
  return r;
}

// A database index as SELECT takes it: an optional sign and digits, not
// negative.
std::optional<std::int64_t> selectIndex(const std::string &word) {
  std::string_view digits = word;
  bool minus = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    minus = digits.front() == '-';
    digits.remove_prefix(1);
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || digits.front() == '-' || ec != std::errc() ||
      end != digits.data() + digits.size() || (minus && v != 0)) {
    return std::nullopt;
  }
  return v;
}

} // namespace

CommandResult RedisManager::selectDB(const ContextPtr &ctx, const std::vector<std::string> &argv) {
  const ConsoleLogLine line = consoleLogLine(argv);
  LogSQLStart(uuid(), line.line, line.credentialBearing);
  const auto started = std::chrono::steady_clock::now();
  CommandResult out = [&] {
    if (argv.size() != 2) {
      return errorAnswer("ERR wrong number of arguments for 'select' command");
    }
    auto index = selectIndex(argv[1]);
    if (!index) {
      return errorAnswer("ERR invalid DB index");
    }
    if (isCluster()) {
      return errorAnswer("ERR SELECT is not allowed in cluster mode");
    }
    // Makes and checks the database's client; the manager's own database
    // stays as it is, and the host names the new one in later requests.
    auto c = conn(ctx, *index);
    if (!c.ok()) {
      return errorAnswer(maskConsoleSecrets(c.error().message(), argv));
    }
    CommandResult ok = statusAnswer("OK");
    ok.selectedDb = *index;
    return ok;
  }();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (out.kind == kCommandResultError) {
    Error err(out.status);
    LogRedisResult(uuid(), line.line, "", elapsed, &err);
  } else {
    LogRedisResult(uuid(), line.line, "OK", elapsed, nullptr);
  }
  out.durationMs = wholeMs(elapsed);
  return out;
}

Result<CommandResult> RedisManager::RunCommand(const ContextPtr &ctx, std::int64_t db,
                                               const std::vector<std::string> &argv) {
  if (argv.empty()) {
    return Error("empty command");
  }
  const std::string name = upperName(argv[0]);
  if (ClassifyCommandArgs(argv) == kCommandSafetyBlocked) {
    return Error("command " + name + " is not permitted from the console");
  }
  if (name == "SELECT") {
    return selectDB(ctx, argv);
  }
  auto c = conn(ctx, db);
  if (!c.ok()) {
    return c.error();
  }
  // Credentials are masked in the log and in error answers; the command
  // itself goes to the server as typed.
  const ConsoleLogLine line = consoleLogLine(argv);
  LogSQLStart(uuid(), line.line, line.credentialBearing);
  const auto started = std::chrono::steady_clock::now();
  auto reply = (*c)->Do(ctx, argv);
  const auto elapsed = std::chrono::steady_clock::now() - started;

  CommandResult out;
  if (!reply.ok() || reply->IsError()) {
    Error err(maskConsoleSecrets(reply.ok() ? reply->str : reply.error().message(), argv));
    LogRedisResult(uuid(), line.line, "", elapsed, &err);
    out = errorAnswer(err.message());
  } else if (reply->IsNil()) {
    LogRedisResult(uuid(), line.line, "(nil)", elapsed, nullptr);
    out.kind = kCommandResultNil;
  } else {
    LogRedisResult(uuid(), line.line, replySummary(*reply), elapsed, nullptr);
    out = replyToResult(*reply);
    if (out.kind == kCommandResultBulk && isStatusReplyCommand(name)) {
      // The client cannot tell a status from a bulk string; the command can.
      out = statusAnswer(std::string(out.bulk->data.begin(), out.bulk->data.end()));
    }
  }
  out.durationMs = wholeMs(elapsed);
  return out;
}

} // namespace vex
