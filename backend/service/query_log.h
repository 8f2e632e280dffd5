#pragma once

// The query log: a plain-text file per data source, "<log folder>/<base
// uuid>/dblog.log", of connection attempts, statements and their outcomes,
// and the end of managed transactions. A read-only AI twin (uuid + "-ro")
// writes into the log of its base data source, its statements marked "[AI] ".
//
// Logging never fails an operation: the writers return nothing and swallow
// every file-system error. Nothing is written before SetLogFolder has named a
// folder, nor for a uuid that is unfit to be a folder name. Secrets in
// statement and error texts are masked before they are written.
//
// Safe for concurrent use; each entry is formatted whole and written in one
// write, so entries of concurrent tasks never interleave.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/platform/result.h"

namespace vex {

// Sets the folder that holds the logs. Writers already created keep writing
// where they were created.
void SetLogFolder(std::string_view folder);
std::string GetLogFolder();

// Before a statement or command runs. The text is masked; an entry whose
// text held a secret carries "[CREDENTIAL-BEARING] ". A caller that masked
// the text itself (a console that knows its commands) passes
// credential_bearing to ask for the marker.
void LogSQLStart(std::string_view uuid, std::string_view sql, bool credential_bearing = false);

// The outcome of a statement logged with LogSQLStart; err is null on success.
void LogSQLResult(std::string_view uuid, std::string_view sql, std::int64_t rows_affected,
                  std::int64_t rows_returned, std::chrono::nanoseconds elapsed, const Error *err);

// type is the data-source type word, written in lower case.
void LogConnectionStart(std::string_view uuid, std::string_view type);
void LogConnectionResult(std::string_view uuid, const Error *err);

// A remark on a data source's connection that its user should see in the
// log (what a read-only twin can reach, say).
void LogConnectionNote(std::string_view uuid, std::string_view note);

// The outcome of a Redis command whose text LogSQLStart wrote; summary
// describes the reply ("3 entries", "integer 1").
void LogRedisResult(std::string_view uuid, std::string_view command, std::string_view summary,
                    std::chrono::nanoseconds elapsed, const Error *err);

// The end of a managed transaction: event is "commit", "rollback",
// "rollback (close)", "rollback (shutdown)" or "rollback (failed statement)".
void LogTransactionEvent(std::string_view uuid, std::string_view event, const Error *err);

// Removes the log folder of a data source (the uuid is used as given: the
// base uuid removes its twin's entries too). Fails with
// "Invalid data source id" for an id unfit to be a folder name, and
// otherwise only when the removal fails.
Status DeleteLogFiles(std::string_view uuid);

} // namespace vex
