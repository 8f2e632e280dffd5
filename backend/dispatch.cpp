/*
 * Turns one request into calls on the service and writes its answer. handleRequest builds a Call
 * that borrows the request's api, sink, ids and payload. It refuses every action outside a short
 * allowlist when the connection is a twin, then looks up the handler by its action name. Handlers
 * decode the payload into one of the records here, either loosely or refusing on failure, and
 * answer through Call::answer, writeKVResult or writeQueryAnswer. routeQuery chooses between
 * parameterised, guarded, in-transaction, batch and paginated execution. resolveCanonicalDirectory
 * makes and canonicalises the folders named by SetWorkingDirectory.
 */
#include "backend/dispatch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "backend/query_answer.h"
#include "backend/service/database_service.h"
#include "backend/service/service_api.h"
#include "backend/service/sql_text.h"
#include "backend/service_binding.h"

namespace vex {

namespace {

// ---------------------------------------------------------------- payloads

struct QueryRequest {
  // The single statement, used whenever statements is empty.
  std::string sql{};
  // When non-empty, this list takes over from sql in every branch of routeQuery, and params are
  // then not used.
  std::vector<std::string> statements{};
  std::vector<ParamValue> params{};
  // Passed on unchanged with a single sql; a list of statements is always run with no paging.
  std::int64_t virtualPageSize = 0;
  std::int64_t virtualOffset = 0;
  std::string paginationMode{};
  // Only "guard" and "manual" are recognised; any other text, empty included, skips the
  // transaction branch of routeQuery.
  std::string transactionMode{};
  // With a list of statements it is used only in "manual" mode; with a single sql it is used in
  // either mode.
  std::string transactionId{};
  // When set, a list is refused outright and sql must pass the service's read-only check.
  bool readOnly = false;
  // Maps each payload key to the member DecodeJson fills from it.
  static constexpr auto fields() {
    using S = QueryRequest;
    return std::make_tuple(
        Field("sql", &S::sql), Field("statements", &S::statements), Field("params", &S::params),
        Field("virtualPageSize", &S::virtualPageSize), Field("virtualOffset", &S::virtualOffset),
        Field("paginationMode", &S::paginationMode), Field("transactionMode", &S::transactionMode),
        Field("transactionId", &S::transactionId), Field("readOnly", &S::readOnly));
  }
};

struct QueryCountRequest {
  std::string sql{};
  static constexpr auto fields() { return std::make_tuple(Field("sql", &QueryCountRequest::sql)); }
};

struct AddFileRequest {
  std::string path{};
  std::string tableName{};
  std::string sheet{};
  static constexpr auto fields() {
    using S = AddFileRequest;
    return std::make_tuple(Field("path", &S::path), Field("tableName", &S::tableName),
                           Field("sheet", &S::sheet));
  }
};

struct TransactionRequest {
  std::string transactionId{};
  static constexpr auto fields() {
    return std::make_tuple(Field("transactionId", &TransactionRequest::transactionId));
  }
};

struct WorkingDirectoryRequest {
  std::string logFolderPath{};
  std::string dbFolderPath{};
  static constexpr auto fields() {
    using S = WorkingDirectoryRequest;
    return std::make_tuple(Field("logFolderPath", &S::logFolderPath),
                           Field("dbFolderPath", &S::dbFolderPath));
  }
};

struct McpServerRequest {
  std::string socketPath{};
  std::vector<std::int64_t> preferredPorts{};
  static constexpr auto fields() {
    using S = McpServerRequest;
    return std::make_tuple(Field("socketPath", &S::socketPath),
                           Field("preferredPorts", &S::preferredPorts));
  }
};

struct CommandRequest {
  // Starts at 0 and is passed to the key-value manager without any check here.
  std::int64_t db = 0;
  std::vector<std::string> argv{};
  static constexpr auto fields() {
    using S = CommandRequest;
    return std::make_tuple(Field("db", &S::db), Field("argv", &S::argv));
  }
};

struct KeyMetaRequest {
  std::int64_t db = 0;
  // Base64 text, decoded in ServiceBinding::KeyMeta before Redis sees it.
  std::vector<std::string> keys{};
  static constexpr auto fields() {
    using S = KeyMetaRequest;
    return std::make_tuple(Field("db", &S::db), Field("keys", &S::keys));
  }
};

// Decodes a payload into a record. The decoder runs over a missing payload
// too, as over an empty text, so that a refused action says why.
template <Record R> Status decodePayload(const std::optional<JsonNode> &data, R &out) {
  if (!data) {
    auto empty = ParseJson("");
    // If parsing nothing succeeded, a missing payload would decode as a record left entirely at
    // its defaults.
    return empty.ok() ? Status() : Status(empty.error());
  }
  return DecodeJson(*data, out);
}

// ------------------------------------------------------------------ gate

constexpr char kTwinRefusal[] = "This action is not available on a read-only AI connection.";
// Shared by the twin gate in handleRequest and the read-only query refusal in routeQuery.
constexpr char kErrNotReadOnly[] = "ERROR_NOT_READ_ONLY";
constexpr char kErrCommandBlocked[] = "REDIS_COMMAND_BLOCKED";
constexpr char kErrWorkingDirectory[] = "INVALID_WORKING_DIRECTORY";

// Built before the first request and only read afterwards.
const std::unordered_set<std::string_view> readOnlyAllowedActions = {
    "IsConnected", "Connect",    "ReConnect", "Disconnect",
    "Query",       "QueryCount", "GetSchema", "CancelQuery",
};

// ------------------------------------------------------------- one call

struct Call {
  // Every reference is borrowed from handleRequest's arguments, so a Call must not outlive that
  // call.
  ServiceApi &api;
  LineSink &out;
  const std::string &uuid;
  const std::string &requestId;
  const std::optional<JsonNode> &data;
  // The uuid names a twin, or the manager found under it is one.
  bool twin = false;

  // Writes one framed line under this request's id; an empty message or errorCode is left out of
  // it.
  void answer(bool success, std::string_view message = {}, std::string_view errorCode = {},
              CborRef payload = {}) {
    writeResponse(out, requestId, success, message, errorCode, payload);
  }
  // A failure carries only the error's text, never an error code.
  void fail(const Error &e) { answer(false, e.message()); }

  // Decodes a payload whose failure refuses the action; false when refused.
  template <Record R> bool decodeOrRefuse(R &out) {
    Status st = decodePayload(data, out);
    if (!st.ok()) {
      // The decoder's own text is appended, so a missing payload reports the error decodePayload
      // produced for it.
      answer(false, "Invalid request parameters: " + st.error().message());
      return false;
    }
    return true;
  }
  // Decodes a payload whose failure is ignored: what decoded is used.
  template <Record R> R decodeLoose() {
    // Default-constructed first, so with a missing payload every field keeps its default, e.g. a
    // QueryRequest with empty sql and page size 0.
    R r;
    (void)decodePayload(data, r);
    return r;
  }
};

// An error answers its text alone; a value answers success with it as data.
template <class T> void writeKVResult(Call &c, const Result<T> &r) {
  if (!r.ok()) {
    c.fail(r.error());
    return;
  }
  c.answer(true, {}, {}, r.value());
}

// ---------------------------------------------------------------- Query

DBResult routeQuery(Call &c) {
  // Loose decoding: a malformed payload still runs whatever sql did decode.
  auto q = c.decodeLoose<QueryRequest>();
  const std::int64_t pageSize = q.virtualPageSize;
  const std::int64_t offset = q.virtualOffset;

  // A twin never joins or opens a transaction, whatever the request says.
  if (c.twin) {
    // Forcing readOnly sends every twin query through the check below, so a twin can only run a
    // single statement that the service judges read-only.
    q.readOnly = true;
    q.transactionMode.clear();
    q.transactionId.clear();
  }
  // Example: readOnly with statements ["SELECT 1"] is refused even though it is a SELECT, because
  // a list is never checked statement by statement.
  if (q.readOnly && (!q.statements.empty() || !c.api.IsReadOnlyFor(c.uuid, q.sql))) {
    return ErrorResult("Only read-only SELECT-type queries are allowed here.", kErrNotReadOnly);
  }

  // Parameters are bound only to a single statement; with a list they are
  // not used at all.
  if (!q.params.empty() && q.statements.empty()) {
    // This path ignores transactionMode and transactionId, so a parameterised query never runs
    // inside a transaction.
    return c.api.ExecuteWithPaginationParams(c.uuid, q.sql, c.requestId, pageSize, offset,
                                             q.paginationMode, q.params);
  }

  const bool guard = q.transactionMode == "guard";
  const bool manual = q.transactionMode == "manual";
  // When the data source has no transactions, both modes fall through to the plain paths below.
  if ((guard || manual) && c.api.HasTransactions(c.uuid)) {
    if (!q.statements.empty()) {
      // A "guard" request that names a transactionId still gets a fresh guarded run, not the named
      // transaction.
      if (!q.transactionId.empty() && manual) {
        // A list runs with no paging: empty mode, page size 0 and offset 0.
        return c.api.ExecuteInTransaction(q.transactionId, {}, q.statements, c.requestId, {}, 0, 0);
      }
      return c.api.ExecuteGuarded(c.uuid, {}, q.statements, c.requestId, {}, 0, 0);
    }
    // A read-only statement needs no guard; one that cannot run inside a
    // transaction block cannot have one.
    bool mayGuard = !DisallowsTransaction(q.sql);
    // Only when no transaction is named; a read-only statement that names an id still goes to that
    // transaction below.
    if (guard && q.transactionId.empty() && IsReadOnly(q.sql)) {
      mayGuard = false;
    }
    // A named transaction takes the statement in either mode, whether or not it may be guarded.
    if (!q.transactionId.empty()) {
      return c.api.ExecuteInTransaction(q.transactionId, q.sql, {}, c.requestId, q.paginationMode,
                                        pageSize, offset);
    }
    // Manual mode without an id also lands here, so unlike guard mode it guards read-only
    // statements too.
    if (mayGuard) {
      return c.api.ExecuteGuarded(c.uuid, q.sql, {}, c.requestId, q.paginationMode, pageSize,
                                  offset);
    }
    // Example: guard mode, no id, and "SELECT 1" passing IsReadOnly; mayGuard turns false, and the
    // query runs paginated outside any transaction.
    return c.api.ExecuteWithPagination(c.uuid, q.sql, c.requestId, pageSize, offset,
                                       q.paginationMode);
  }

  if (!q.statements.empty()) {
    // Without a recognised transaction mode, a list runs as plain updates with no paging.
    return c.api.ExecuteUpdates(c.uuid, q.statements, c.requestId);
  }
  return c.api.ExecuteWithPagination(c.uuid, q.sql, c.requestId, pageSize, offset,
                                     q.paginationMode);
}

// ------------------------------------------------------------- handlers

void connectWith(Call &c) {
  // An absent or undecodable payload still reaches Connect, carrying whatever decoded plus the
  // defaults.
  auto params = c.decodeLoose<ConnectParams>();
  const ConnectOutcome r = c.api.Connect(c.uuid, std::move(params));
  c.answer(r.ok, r.message, {}, r.result);
}

void doConnect(Call &c) {
  // An existing connection is kept, and the payload is not read at all.
  if (c.api.IsConnected(c.uuid)) {
    c.answer(true, "Already connected");
    return;
  }
  connectWith(c);
}

void doReConnect(Call &c) {
  (void)c.api.Close(c.uuid);
  connectWith(c);
}

// Close's boolean becomes the answer's success; the answer has no message and no data.
void doDisconnect(Call &c) { c.answer(c.api.Close(c.uuid)); }

void doIsConnected(Call &c) {
  const bool connected = c.api.IsConnected(c.uuid);
  // Success is always true here; the state travels as the data, so a false value is not a failure.
  c.answer(true, {}, {}, connected);
}

void doTestConnection(Call &c) {
  // Not tied to the uuid: only the decoded parameters decide what is tested.
  auto params = c.decodeLoose<ConnectParams>();
  const ConnectOutcome r = c.api.TestConnect(std::move(params));
  c.answer(r.ok, r.message, {}, r.result);
}

void doGetSchema(Call &c) {
  const auto info = c.api.GetSchema(c.uuid);
  if (!info.ok()) {
    c.fail(info.error());
    return;
  }
  c.answer(true, {}, {}, info.value());
}

// routeQuery's result, its refusals included, is answered by writeQueryAnswer rather than by
// Call::answer.
void doQuery(Call &c) { writeQueryAnswer(c.out, c.requestId, routeQuery(c)); }

void doQueryCount(Call &c) {
  const auto req = c.decodeLoose<QueryCountRequest>();
  const auto count = c.api.GetQueryCount(c.uuid, req.sql, c.requestId);
  if (!count.ok()) {
    c.fail(count.error());
    return;
  }
  c.answer(true, {}, {}, count.value());
}

void doCancelQuery(Call &c) {
  // This request's own id is what gets cancelled, so the request must carry the id of the call it
  // is meant to stop.
  const CallOutcome r = c.api.CancelQuery(c.uuid, c.requestId);
  c.answer(r.ok, r.message);
}

void doAddFile(Call &c) {
  AddFileRequest req;
  // Unlike the loose decodes, a bad payload stops here before the service sees any path.
  if (!c.decodeOrRefuse(req)) {
    return;
  }
  if (Status st = c.api.AddFile(c.uuid, req.path, req.tableName, req.sheet); !st.ok()) {
    c.fail(st.error());
    return;
  }
  c.answer(true, "File added successfully");
}

void doDeleteDataSource(Call &c) {
  (void)c.api.Close(c.uuid);
  // A log that could not be removed is reported: the host would otherwise
  // believe the data source's statements are gone from the disk.
  if (Status st = c.api.DeleteLogFiles(c.uuid); !st.ok()) {
    c.fail(st.error());
    return;
  }
  c.answer(true, "Data source deleted");
}

// Passes on the service's error code as well as its message.
void answerTransactionEnd(Call &c, const CallOutcome &r) { c.answer(r.ok, r.message, r.errorCode); }

void doCommitTransaction(Call &c) {
  // An empty or missing transactionId is passed on as it is; the service decides how to answer it.
  const auto req = c.decodeLoose<TransactionRequest>();
  answerTransactionEnd(c, c.api.CommitTransaction(req.transactionId));
}

void doRollbackTransaction(Call &c) {
  const auto req = c.decodeLoose<TransactionRequest>();
  answerTransactionEnd(c, c.api.RollbackTransaction(req.transactionId));
}

void doSetWorkingDirectory(Call &c) {
  WorkingDirectoryRequest req;
  if (!c.decodeOrRefuse(req)) {
    return;
  }
  // The log folder is required: an empty path fails in resolveCanonicalDirectory with "invalid
  // argument".
  auto logFolder = resolveCanonicalDirectory(req.logFolderPath);
  if (!logFolder.ok()) {
    c.answer(false, "Invalid log folder path: " + logFolder.error().message(),
             kErrWorkingDirectory);
    return;
  }
  // An empty db folder is skipped, not refused.
  if (!req.dbFolderPath.empty()) {
    // Resolved only so that it exists; nothing keeps it.
    auto dbFolder = resolveCanonicalDirectory(req.dbFolderPath);
    if (!dbFolder.ok()) {
      c.answer(false, "Invalid db folder path: " + dbFolder.error().message(),
               kErrWorkingDirectory);
      return;
    }
  }
  // Set only after both paths resolve, so a bad db path leaves the old log folder in place, though
  // any folders made for the log path remain.
  c.api.SetLogFolder(logFolder.value());
  c.answer(true, "Working directory set");
}

void doStartMcpServer(Call &c) {
  McpServerRequest req;
  // Checked by hand rather than through decodeOrRefuse, so a decode failure and an empty
  // socketPath get the same message.
  if (!decodePayload(c.data, req).ok() || req.socketPath.empty()) {
    c.answer(false, "StartMcpServer requires a socketPath");
    return;
  }
  // preferredPorts go as decoded; an empty list is passed on too.
  const auto port = c.api.StartMcpHTTPServer(req.socketPath, req.preferredPorts);
  if (!port.ok()) {
    c.answer(false, "Failed to start MCP HTTP server: " + port.error().message());
    return;
  }
  // The data is a map with a single "port" key holding the port the service returned.
  Value::Map answer;
  answer.emplace_back("port", Value(port.value()));
  const Value data(std::move(answer));
  c.answer(true, {}, {}, data);
}

void doListTables(Call &c) {
  // Reuses ConnectParams: tables are listed for the connection the payload describes, not for the
  // uuid.
  const auto params = c.decodeLoose<ConnectParams>();
  const auto tables = c.api.ListTables(params);
  if (!tables.ok()) {
    c.fail(tables.error());
    return;
  }
  c.answer(true, {}, {}, tables.value());
}

void doQuit(Call &c) {
  // Transactions are rolled back first, and the answer is written before ExitProcess, so the host
  // reads it before the process ends.
  c.api.RollbackAllTransactions();
  c.answer(true, "Shutting down");
  c.api.ExitProcess(0);
}

// Key-value actions: every payload is refused when it does not decode.

// The request type of a service call that takes the data source and one
// request.
template <class Op> struct kvRequestOf;
// Matches only member functions of exactly this shape; any other makes doKV fail to compile, since
// the primary template has no definition.
template <class T, class Req>
struct kvRequestOf<Result<T> (ServiceApi::*)(const std::string &, const Req &)> {
  using type = Req;
};

// An action that is one such call, answered as it returns.
template <auto Op> void doKV(Call &c) {
  // The request type comes from the member pointer, so one template serves every kActions entry
  // whose service call fits that shape.
  typename kvRequestOf<decltype(Op)>::type req;
  if (c.decodeOrRefuse(req)) {
    writeKVResult(c, (c.api.*Op)(c.uuid, req));
  }
}

// Written by hand because KeyMeta takes db and keys as separate arguments, not as one request
// record.
void doRedisKeyMeta(Call &c) {
  KeyMetaRequest req;
  if (c.decodeOrRefuse(req)) {
    writeKVResult(c, c.api.KeyMeta(c.uuid, req.db, req.keys));
  }
}

void doRedisRunCommand(Call &c) {
  CommandRequest req;
  if (!c.decodeOrRefuse(req)) {
    return;
  }
  // Checked first because the refusal below reads front(), and classification would have no
  // command name to judge.
  if (req.argv.empty()) {
    c.answer(false, "Empty command");
    return;
  }
  // Classified from argv alone, before any connection lookup, so a blocked command is refused even
  // for an unknown uuid.
  if (c.api.ClassifyCommandArgs(req.argv) == kCommandSafetyBlocked) {
    c.answer(false, "Command " + req.argv.front() + " is not permitted from the console",
             kErrCommandBlocked);
    return;
  }
  // The requestId goes along so that CancelQuery can stop this command.
  writeKVResult(c, c.api.RunKVCommand(c.uuid, req.db, req.argv, c.requestId));
}

using Handler = void (*)(Call &);

// Names are matched exactly. Every name in readOnlyAllowedActions also appears here, so each
// action a twin is allowed finds a handler.
const std::unordered_map<std::string_view, Handler> kActions = {
    {"Quit", doQuit},
    {"Connect", doConnect},
    {"ReConnect", doReConnect},
    {"Disconnect", doDisconnect},
    {"IsConnected", doIsConnected},
    {"TestConnection", doTestConnection},
    {"GetSchema", doGetSchema},
    {"Query", doQuery},
    {"QueryCount", doQueryCount},
    {"CancelQuery", doCancelQuery},
    {"AddFile", doAddFile},
    {"DeleteDataSource", doDeleteDataSource},
    {"CommitTransaction", doCommitTransaction},
    {"RollbackTransaction", doRollbackTransaction},
    {"SetWorkingDirectory", doSetWorkingDirectory},
    {"StartMcpServer", doStartMcpServer},
    {"ListDynamoDBTables", doListTables},
    {"RedisScanKeys", doKV<&ServiceApi::ScanKeys>},
    {"RedisKeyMeta", doRedisKeyMeta},
    {"RedisGetValue", doKV<&ServiceApi::GetKeyValue>},
    {"RedisSetValue", doKV<&ServiceApi::SetKeyValue>},
    {"RedisAddValue", doKV<&ServiceApi::AddKeyValue>},
    {"RedisRemoveValue", doKV<&ServiceApi::RemoveKeyValue>},
    {"RedisSetTTL", doKV<&ServiceApi::SetKeyTTL>},
    {"RedisRenameKey", doKV<&ServiceApi::RenameKey>},
    {"RedisDeleteKeys", doKV<&ServiceApi::DeleteKeys>},
    {"RedisRunCommand", doRedisRunCommand},
    {"RedisStreamEntries", doKV<&ServiceApi::StreamEntries>},
    {"RedisStreamGroups", doKV<&ServiceApi::StreamGroups>},
    {"RedisStreamConsumers", doKV<&ServiceApi::StreamConsumers>},
    {"RedisStreamPending", doKV<&ServiceApi::StreamPending>},
};

// ---------------------------------------------------------- directories

// "op path: reason" in the lower-case form of the other technical errors.
Error fsError(std::string_view op, const std::string &path, int err) {
  // Example: strerror's "No such file or directory" becomes "no such file or directory".
  std::string reason = std::strerror(err);
  // Only an ASCII capital is lowered; any other first character is left as it is.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return Error(std::string(op) + " " + path + ": " + reason);
}

Error invalidArgument() { return Error("invalid argument"); }

// Makes the directory and every missing parent. An existing directory is
// fine; anything else in the way is not.
Status mkdirAll(const std::string &path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory counts as an existing directory.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    // A file already at the path is refused with ENOTDIR's text, and mkdir is not tried.
    return fsError("mkdir", path, ENOTDIR);
  }
  // Example: "/a/b/c" with only "/a" present recurses to "/a/b", which finds "/a", makes "/a/b",
  // and then "/a/b/c" is made.
  const std::string parent = std::filesystem::path(path).parent_path().string();
  // The parent of "/" is "/" itself, and that of a bare name is empty; both stop the recursion.
  if (!parent.empty() && parent != path) {
    if (Status s = mkdirAll(parent); !s.ok()) {
      return s;
    }
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    // Saved before lstat, which may overwrite errno.
    const int err = errno;
    // Another task may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return {};
    }
    return fsError("mkdir", path, err);
  }
  return {};
}

} // namespace

Result<std::string> resolveCanonicalDirectory(std::string_view path) {
  // A NUL would cut the path short on its way to the system.
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return invalidArgument();
  }
  // A relative path is joined to the process's current directory, so its result depends on where
  // the process runs.
  std::filesystem::path p{std::string(path)};
  if (p.is_relative()) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) {
      return fsError("getwd", ".", ec.value());
    }
    p = cwd / p;
  }
  // Example: "logs/./x/../y/" under "/home/u" normalises to "/home/u/logs/y/", and the loop strips
  // the trailing slash, giving "/home/u/logs/y"; a lone "/" is kept.
  std::string clean = p.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') {
    clean.pop_back();
  }
  // The folders are made before realpath, which fails on a path that does not exist.
  if (Status s = mkdirAll(clean); !s.ok()) {
    return s.error();
  }
  // With a null buffer, realpath allocates the result with malloc, so free is the deleter.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(clean.c_str(), nullptr), std::free);
  if (!real) {
    return fsError("realpath", clean, errno);
  }
  struct stat st {};
  if (::stat(real.get(), &st) != 0) {
    return fsError("stat", real.get(), errno);
  }
  // Checked on the resolved target, since that is the path callers receive.
  if (!S_ISDIR(st.st_mode)) {
    return invalidArgument();
  }
  return std::string(real.get());
}

void handleRequest(ServiceApi &api, LineSink &out, const std::string &action,
                   const std::string &uuid, const std::string &requestId,
                   const std::optional<JsonNode> &data) {
  // A twin is recognised either from the uuid's form or by the service; either one is enough.
  Call c{api, out, uuid, requestId, data, IsTwinUUID(uuid) || api.IsTwin(uuid)};
  // The gate comes before the action is even recognised.
  if (c.twin && !readOnlyAllowedActions.contains(action)) {
    c.answer(false, kTwinRefusal, kErrNotReadOnly);
    return;
  }
  const auto it = kActions.find(action);
  if (it == kActions.end()) {
    c.answer(false, "Unknown action: " + action);
    return;
  }
  it->second(c);
}

void handleRequest(const std::shared_ptr<DatabaseService> &service, const SecretBytes & /*token*/,
                   const std::string &action, const std::string &uuid, const std::string &requestId,
                   const std::optional<JsonNode> &data) {
  // The token is not used; the binding only wraps the shared service for this one request.
  ServiceBinding api(service);
  // Answers from this overload always go to the process's standard output.
  handleRequest(api, StdoutSink(), action, uuid, requestId, data);
}

} // namespace vex
