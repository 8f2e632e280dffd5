#include "backend/service/query_log.h"

#include <ctime>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <vector>

#include <fmt/format.h>

#include "backend/platform/concurrent_map.h"
#include "backend/platform/rotating_file.h"
#include "backend/platform/text.h"
#include "backend/service/secret_mask.h"
#include "backend/service/sql_text.h"
#include "backend/service/twin_uuid.h"

namespace vex {
namespace {

constexpr std::string_view kInvalidId = "Invalid data source id";
constexpr std::string_view kLogFileName = "dblog.log";
constexpr mode_t kFolderMode = 0755;

RotatingFileOptions LogFileOptions() {
  RotatingFileOptions o;
  o.max_size = 100ull * 1024 * 1024;
  o.max_backups = 10;
  o.max_age = std::chrono::hours(24 * 7);
  o.compress = true;
  o.file_mode = 0600;
  o.dir_mode = kFolderMode;
  return o;
}

using WriterPtr = std::shared_ptr<RotatingFile>;

struct LogState {
  std::shared_mutex folder_mu; // guards folder
  std::string folder;
  // Base uuid -> the one writer of its file. Entries are only ever added
  // when absent, so two tasks racing on a first entry share one writer.
  ConcurrentMap<std::string, WriterPtr> writers;
};

// Never destroyed: the process ends with _exit, and a task may still log
// while a test binary runs its static destructors.
LogState &State() {
  static LogState *s = new LogState;
  return *s;
}

// The id becomes a folder name inside the log folder; nothing may lead out of
// it. NUL would cut the path short in the system call.
bool ValidId(std::string_view id) {
  return !id.empty() && id != "." && id.find("..") == std::string_view::npos &&
         id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

WriterPtr getLogger(std::string_view uuid) {
  std::string base = BaseUUID(uuid);
  if (!ValidId(base))
    return nullptr;
  LogState &st = State();
  // A lost insert race means another task's writer is in place: take that
  // one. Only a removal racing with us can make a round fail again.
  for (int round = 0; round < 3; ++round) {
    if (auto w = st.writers.Get(base))
      return *w;
    std::string folder = GetLogFolder();
    if (folder.empty())
      return nullptr;
    std::string dir = folder + "/" + base;
    if (!MakeDirectories(dir, kFolderMode))
      return nullptr;
    auto w =
        std::make_shared<RotatingFile>(dir + "/" + std::string(kLogFileName), LogFileOptions());
    if (st.writers.PutIfAbsent(base, w))
      return w;
  }
  return nullptr;
}

// Logging must never fail or crash the operation that logs, so even an
// allocation failure ends here.
template <class F> void Guarded(F &&f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

// Runs write with the log of uuid, made on first use; nothing when there is
// none to write to (no log folder, an id unfit for a folder name).
template <class F> void WithLog(std::string_view uuid, F &&write) noexcept {
  Guarded([&] {
    if (WriterPtr w = getLogger(uuid))
      write(w);
  });
}

// The same for a statement's entries. BEGIN, COMMIT and their kin have none,
// and are told apart before the log is looked up, so they never create it.
template <class F>
void WithStatementLog(std::string_view uuid, std::string_view sql, F &&write) noexcept {
  Guarded([&] {
    if (!IsTransactionStatement(sql))
      WithLog(uuid, write);
  });
}

void Write(const WriterPtr &w, const std::string &entry) { (void)w->Write(entry); }

// RFC 3339 to the second in the local zone: "Z" for a zero offset.
std::string Timestamp() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr)
    gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

std::string Entry(std::string_view body) { return fmt::format("[{}] {}\n", Timestamp(), body); }

// Servers echo statements in their errors, so error texts are masked too.
std::string MaskedMessage(const Error &err) { return redactSecrets(err.message()).text; }

std::string errorLogText(const Error &err) {
  std::string text = MaskedMessage(err);
  return AsciiHasPrefixFold(text, "error") ? text : "Error: " + text;
}

std::string_view RowWord(std::int64_t n) { return n == 1 ? "row" : "rows"; }

std::int64_t WholeMillis(std::chrono::nanoseconds d) { return d.count() / 1'000'000; }

Status RemoveFolder(const std::string &dir) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(dir, ec);
  if (ec || !std::filesystem::exists(status))
    return OkStatus();
  std::filesystem::remove_all(dir, ec);
  if (ec)
    return Error(fmt::format("remove {}: {}", dir, ec.message()));
  return OkStatus();
}

} // namespace

void SetLogFolder(std::string_view folder) {
  Guarded([&] {
    LogState &st = State();
    std::unique_lock lock(st.folder_mu);
    st.folder.assign(folder);
  });
}

std::string GetLogFolder() {
  LogState &st = State();
  std::shared_lock lock(st.folder_mu);
  return st.folder;
}

void LogSQLStart(std::string_view uuid, std::string_view sql, bool credential_bearing) {
  WithStatementLog(uuid, sql, [&](const WriterPtr &w) {
    RedactedText masked = redactSecrets(sql);
    std::string_view ai = IsTwinUUID(uuid) ? "[AI] " : "";
    std::string_view cred = masked.redacted || credential_bearing ? "[CREDENTIAL-BEARING] " : "";
    Write(w, fmt::format("[{}] {}{}\n> {}\n", Timestamp(), ai, cred, masked.text));
  });
}

void LogSQLResult(std::string_view uuid, std::string_view sql, std::int64_t rows_affected,
                  std::int64_t rows_returned, std::chrono::nanoseconds elapsed, const Error *err) {
  WithStatementLog(uuid, sql, [&](const WriterPtr &w) {
    if (err != nullptr) {
      Write(w, Entry(errorLogText(*err)));
    } else if (IsQuery(sql)) {
      Write(w,
            Entry(fmt::format("finished - returned {} {}", rows_returned, RowWord(rows_returned))));
    } else if (rows_affected < 0 || (rows_affected == 0 && IsDDL(sql))) {
      Write(w, Entry(fmt::format("success, took {} ms", WholeMillis(elapsed))));
    } else {
      Write(w,
            Entry(fmt::format("finished - affected {} {}", rows_affected, RowWord(rows_affected))));
    }
  });
}

void LogConnectionStart(std::string_view uuid, std::string_view type) {
  WithLog(uuid, [&](const WriterPtr &w) {
    Write(w, Entry(fmt::format("{}Connecting to {}", IsTwinUUID(uuid) ? "[AI] " : "",
                               AsciiLower(type))));
  });
}

void LogConnectionResult(std::string_view uuid, const Error *err) {
  WithLog(uuid, [&](const WriterPtr &w) {
    Write(w, Entry(err != nullptr ? "Error " + MaskedMessage(*err) : std::string("Success")));
  });
}

void LogConnectionNote(std::string_view uuid, std::string_view note) {
  WithLog(uuid, [&](const WriterPtr &w) {
    Write(w, Entry(fmt::format("{}{}", IsTwinUUID(uuid) ? "[AI] " : "", note)));
  });
}

void LogRedisResult(std::string_view uuid, std::string_view /*command*/, std::string_view summary,
                    std::chrono::nanoseconds elapsed, const Error *err) {
  WithLog(uuid, [&](const WriterPtr &w) {
    if (err != nullptr) {
      Write(w, Entry(errorLogText(*err)));
    } else {
      Write(w, Entry(fmt::format("finished - {}, took {} ms", summary, WholeMillis(elapsed))));
    }
  });
}

void LogTransactionEvent(std::string_view uuid, std::string_view event, const Error *err) {
  WithLog(uuid, [&](const WriterPtr &w) {
    if (err != nullptr) {
      Write(w, Entry(fmt::format("transaction {} failed: {}", event, MaskedMessage(*err))));
    } else {
      Write(w, Entry(fmt::format("transaction {}", event)));
    }
  });
}

Status DeleteLogFiles(std::string_view uuid) {
  if (!ValidId(uuid))
    return Error(std::string(kInvalidId));
  try {
    LogState &st = State();
    const std::string id(uuid);
    // While the folder goes, the id's cache slot holds a closed writer (its
    // own, or a stand-in when it has none yet): entries of that time are
    // dropped, and no new writer can start a file in a folder being removed.
    WriterPtr held;
    bool stand_in = false;
    while (!held) {
      if (auto w = st.writers.Get(id)) {
        held = *w;
      } else {
        auto placeholder = std::make_shared<RotatingFile>(std::string(), LogFileOptions());
        placeholder->Close();
        if (st.writers.PutIfAbsent(id, placeholder)) {
          held = std::move(placeholder);
          stand_in = true;
        }
      }
    }
    // Waits for a write or a compression in progress to finish.
    held->Close();

    // A writer made under an earlier log folder writes there: that folder
    // goes too, as does the id's folder under the current one.
    std::vector<std::string> dirs;
    if (!stand_in)
      dirs.push_back(held->dir());
    if (std::string folder = GetLogFolder(); !folder.empty()) {
      std::string dir = folder + "/" + id;
      if (dirs.empty() || std::filesystem::path(dir).lexically_normal() !=
                              std::filesystem::path(dirs[0]).lexically_normal()) {
        dirs.push_back(std::move(dir));
      }
    }
    Status result;
    for (const std::string &dir : dirs) {
      result = RemoveFolder(dir);
      if (!result)
        break;
    }
    st.writers.EraseIfSame(id, held);
    return result;
  } catch (const std::exception &e) {
    return Error(fmt::format("failed to delete log files: {}", e.what()));
  }
}

} // namespace vex
