/*
 * Tests handleRequest on its own. FakeService implements ServiceApi, records each call it receives
 * as one line of text built by CallText and Join, and answers from fields the test presets.
 * DispatchTest::Run sends one action, with an optional JSON payload, into handleRequest and
 * gathers the written lines from a MemorySink. It decodes them with host::DecodeAnswerLine, so
 * each test compares both the recorded calls and the decoded answers. The cases cover routing of
 * Query across transaction modes, the read-only twin gate, connecting, deleting, quitting,
 * key/value actions, the MCP server, and resolving the working directory. One final group binds a
 * real DatabaseService over fake engines.
 */
#include "backend/dispatch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backend/service/database_service.h"
#include "backend/service/service_api.h"
#include "backend/service/sql_text.h"
#include "backend/service_binding.h"
#include "service/fake_manager.h"
#include "support/test_env.h"
#include "tools/host_client.h"

namespace vex {
namespace {

using nlohmann::json;

// Joins items with commas inside brackets and adds no quotes. {"INSERT 1","INSERT 2"} gives
// "[INSERT 1,INSERT 2]", and an empty vector gives "[]".
std::string Join(const std::vector<std::string> &items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += (i ? "," : "") + items[i];
  }
  return out + "]";
}

// Uses a fold expression: each argument is preceded by sep, and sep then becomes " | ", so only
// the first argument goes without a separator. CallText("Close","u") gives "Close(u)". An empty
// argument still gets its separator, which is why expected calls contain "|  |".
template <class... A> std::string CallText(const std::string &op, const A &...args) {
  std::ostringstream s;
  s << op << "(";
  const char *sep = "";
  ((s << sep << args, sep = " | "), ...);
  s << ")";
  return s.str();
}

// Records every call as one line of text and answers what the test set up.
class FakeService : public ServiceApi {
public:
  // Run clears this list before every request, so each test sees only the calls of its latest
  // request.
  std::vector<std::string> calls;

  bool connected = false;
  // The uuid whose manager is a twin, as the registry would answer.
  std::string twinManagerUuid;
  bool hasTransactions = true;
  bool closeResult = true;
  // By default the connect succeeds, and the version "3.53.0" shows up in the answer as
  // data.version.
  ConnectOutcome connectOutcome{true, "", ConnectResult{"3.53.0"}};
  Status deleteLogs;
  Result<std::int64_t> mcpPort = std::int64_t{4242};
  Result<std::int64_t> count = std::int64_t{51};
  CallOutcome txOutcome{true, "Transaction committed", ""};
  Result<KeyMetaList> keyMeta = KeyMetaList{};
  // Holds how many lines the sink held when ExitProcess was called, which shows whether the answer
  // was written before exit.
  std::size_t linesAtExit = 0;
  // Set by Run for the length of a single request and cleared after it, so ExitProcess can count
  // lines.
  MemorySink *sink = nullptr;

  // A result with one row, so an answer shows as chunks.
  static DBResult Rows() {
    DBResult r;
    r.resultCode = kRCOk;
    r.columns = {ColumnMetadata{"n", kColumnTypeInteger, "INTEGER", false, {}, {}}};
    r.results = {Row{Value(1)}};
    return r;
  }

  bool IsConnected(const std::string &uuid) override {
    calls.push_back(CallText("IsConnected", uuid));
    return connected;
  }
  // This method is not recorded, so the gate's checks never show in calls.
  bool IsTwin(const std::string &uuid) override { return uuid == twinManagerUuid; }
  bool Close(const std::string &uuid) override {
    calls.push_back(CallText("Close", uuid));
    return closeResult;
  }
  ConnectOutcome Connect(const std::string &uuid, ConnectParams &&p) override {
    calls.push_back(CallText("Connect", uuid, p.type, p.path));
    return connectOutcome;
  }
  ConnectOutcome TestConnect(ConnectParams &&p) override {
    calls.push_back(CallText("TestConnect", p.type));
    return connectOutcome;
  }
  DBResult ExecuteWithPagination(const std::string &uuid, const std::string &sql,
                                 const std::string &requestId, std::int64_t pageSize,
                                 std::int64_t offset, const std::string &mode) override {
    calls.push_back(
        CallText("ExecuteWithPagination", uuid, sql, requestId, pageSize, offset, mode));
    return Rows();
  }
  DBResult ExecuteWithPaginationParams(const std::string &uuid, const std::string &sql,
                                       const std::string &requestId, std::int64_t pageSize,
                                       std::int64_t offset, const std::string &mode,
                                       const std::vector<ParamValue> &params) override {
    std::vector<std::string> keys;
    for (const auto &p : params) {
      keys.push_back(p.key + "=" + p.value);
    }
    calls.push_back(CallText("ExecuteWithPaginationParams", uuid, sql, requestId, pageSize, offset,
                             mode, Join(keys)));
    return Rows();
  }
  DBResult ExecuteUpdates(const std::string &uuid, const std::vector<std::string> &statements,
                          const std::string &requestId) override {
    calls.push_back(CallText("ExecuteUpdates", uuid, Join(statements), requestId));
    return Rows();
  }
  Result<std::int64_t> GetQueryCount(const std::string &uuid, const std::string &sql,
                                     const std::string &requestId) override {
    calls.push_back(CallText("GetQueryCount", uuid, sql, requestId));
    return count;
  }
  Result<DatabaseInfo> GetSchema(const std::string &uuid) override {
    calls.push_back(CallText("GetSchema", uuid));
    return Error("not connected");
  }
  // Uses the program's own IsReadOnly classifier from sql_text.h and records nothing. Twin and
  // readOnly decisions in these tests therefore follow the real classifier.
  bool IsReadOnlyFor(const std::string &, const std::string &sql) override {
    return IsReadOnly(sql);
  }
  bool HasTransactions(const std::string &) override { return hasTransactions; }
  CallOutcome CancelQuery(const std::string &uuid, const std::string &requestId) override {
    calls.push_back(CallText("CancelQuery", uuid, requestId));
    // Always answers that nothing was found, so a cancel through the fake never succeeds.
    return {false, "Query not found or already finished", ""};
  }
  Status AddFile(const std::string &uuid, const std::string &path, const std::string &table,
                 const std::string &sheet) override {
    calls.push_back(CallText("AddFile", uuid, path, table, sheet));
    return {};
  }
  DBResult ExecuteGuarded(const std::string &uuid, const std::string &sql,
                          const std::vector<std::string> &statements, const std::string &requestId,
                          const std::string &mode, std::int64_t pageSize,
                          std::int64_t offset) override {
    calls.push_back(
        CallText("ExecuteGuarded", uuid, sql, Join(statements), requestId, mode, pageSize, offset));
    return Rows();
  }
  DBResult ExecuteInTransaction(const std::string &txId, const std::string &sql,
                                const std::vector<std::string> &statements,
                                const std::string &requestId, const std::string &mode,
                                std::int64_t pageSize, std::int64_t offset) override {
    calls.push_back(CallText("ExecuteInTransaction", txId, sql, Join(statements), requestId, mode,
                             pageSize, offset));
    return Rows();
  }
  CallOutcome CommitTransaction(const std::string &txId) override {
    calls.push_back(CallText("CommitTransaction", txId));
    return txOutcome;
  }
  CallOutcome RollbackTransaction(const std::string &txId) override {
    calls.push_back(CallText("RollbackTransaction", txId));
    return txOutcome;
  }
  void RollbackAllTransactions() override { calls.push_back("RollbackAllTransactions()"); }

  Result<KeyScanResult> ScanKeys(const std::string &uuid, const KeyScanRequest &r) override {
    calls.push_back(CallText("ScanKeys", uuid, r.db, r.cursor, r.match, r.count));
    // Answers one key built by MakeKeyRef("k"), which the KeyValueAnswers test expects back as its
    // keyRaw and keyDisplay.
    return KeyScanResult{{MakeKeyRef("k")}, "", 1, true};
  }
  Result<KeyMetaList> KeyMeta(const std::string &uuid, std::int64_t db,
                              const std::vector<std::string> &keys) override {
    calls.push_back(CallText("KeyMeta", uuid, db, Join(keys)));
    return keyMeta;
  }
  Result<KeyValue> GetKeyValue(const std::string &uuid, const ValueRequest &r) override {
    calls.push_back(CallText("GetKeyValue", uuid, r.keyRaw));
    return Error("not connected");
  }
  Result<CommandResult> RunKVCommand(const std::string &uuid, std::int64_t db,
                                     const std::vector<std::string> &argv,
                                     const std::string &requestId) override {
    calls.push_back(CallText("RunKVCommand", uuid, db, Join(argv), requestId));
    CommandResult r;
    r.kind = kCommandResultInteger;
    r.integer = 3;
    return r;
  }
  Result<WriteResult> SetKeyValue(const std::string &uuid, const KeyWriteRequest &r) override {
    calls.push_back(CallText("SetKeyValue", uuid, r.keyRaw, r.type, r.value));
    return WriteResult{1};
  }
  Result<WriteResult> AddKeyValue(const std::string &uuid, const KeyWriteRequest &r) override {
    calls.push_back(CallText("AddKeyValue", uuid, r.keyRaw));
    return WriteResult{1};
  }
  Result<WriteResult> RemoveKeyValue(const std::string &uuid, const KeyWriteRequest &r) override {
    calls.push_back(CallText("RemoveKeyValue", uuid, r.keyRaw));
    return WriteResult{1};
  }
  Result<WriteResult> SetKeyTTL(const std::string &uuid, const KeyWriteRequest &r) override {
    calls.push_back(CallText("SetKeyTTL", uuid, r.keyRaw, r.ttl));
    return WriteResult{1};
  }
  Result<WriteResult> DeleteKeys(const std::string &uuid, const KeyDeleteRequest &r) override {
    calls.push_back(CallText("DeleteKeys", uuid, Join(r.keys)));
    return WriteResult{2};
  }
  Result<WriteResult> RenameKey(const std::string &uuid, const KeyRenameRequest &r) override {
    calls.push_back(CallText("RenameKey", uuid, r.keyRaw, r.newKeyRaw));
    return WriteResult{1};
  }
  Result<StreamPage> StreamEntries(const std::string &uuid, const StreamRequest &r) override {
    calls.push_back(CallText("StreamEntries", uuid, r.keyRaw, r.start, r.limit));
    return StreamPage{};
  }
  Result<std::vector<StreamGroup>> StreamGroups(const std::string &uuid,
                                                const StreamRequest &r) override {
    calls.push_back(CallText("StreamGroups", uuid, r.keyRaw));
    return std::vector<StreamGroup>{};
  }
  Result<std::vector<StreamConsumer>> StreamConsumers(const std::string &uuid,
                                                      const StreamRequest &r) override {
    calls.push_back(CallText("StreamConsumers", uuid, r.keyRaw, r.group));
    return std::vector<StreamConsumer>{};
  }
  Result<std::vector<StreamPendingEntry>> StreamPending(const std::string &uuid,
                                                        const StreamRequest &r) override {
    calls.push_back(CallText("StreamPending", uuid, r.keyRaw, r.group));
    return std::vector<StreamPendingEntry>{};
  }

  void SetLogFolder(const std::string &folder) override {
    calls.push_back(CallText("SetLogFolder", folder));
  }
  Status DeleteLogFiles(const std::string &uuid) override {
    calls.push_back(CallText("DeleteLogFiles", uuid));
    return deleteLogs;
  }
  CommandSafety ClassifyCommandArgs(const std::vector<std::string> &argv) override {
    // Blocks only when the first word is exactly "CLIENT" and treats every other command as a
    // write. Nothing is recorded, so a blocked command leaves calls empty.
    return !argv.empty() && argv[0] == "CLIENT" ? kCommandSafetyBlocked : kCommandSafetyWrite;
  }
  Result<std::vector<std::string>> ListTables(const ConnectParams &p) override {
    calls.push_back(CallText("ListTables", p.type));
    return std::vector<std::string>{"a", "b"};
  }
  Result<std::int64_t> StartMcpHTTPServer(const std::string &socketPath,
                                          const std::vector<std::int64_t> &ports) override {
    std::vector<std::string> p;
    for (auto port : ports) {
      p.push_back(std::to_string(port));
    }
    calls.push_back(CallText("StartMcpHTTPServer", socketPath, Join(p)));
    return mcpPort;
  }
  // Records the call instead of exiting, and notes how many answer lines were already written at
  // that moment.
  void ExitProcess(int status) override {
    calls.push_back(CallText("ExitProcess", status));
    linesAtExit = sink ? sink->lines().size() : 0;
  }
};

class DispatchTest : public ::testing::Test {
protected:
  // Runs one request and answers its lines, decoded.
  std::vector<json> Run(const std::string &action, const std::string &uuid,
                        const std::string &payload = "", const std::string &requestId = "r1") {
    // Calls are cleared first. An empty payload means no data at all, not a JSON null. A payload
    // that fails to parse is flagged and leaves data empty.
    svc.calls.clear();
    MemorySink out;
    svc.sink = &out;
    std::optional<JsonNode> data;
    if (!payload.empty()) {
      auto node = ParseJson(payload);
      EXPECT_TRUE(node.ok()) << payload;
      data = *node;
    }
    // The sink is hooked to the fake before this call, so ExitProcess can see lines written during
    // the request.
    handleRequest(svc, out, action, uuid, requestId, data);
    svc.sink = nullptr;
    std::vector<json> answers;
    for (const auto &line : out.lines()) {
      // The last character of each line, its terminator, is cut off before decoding.
      auto a = host::DecodeAnswerLine(std::string_view(line).substr(0, line.size() - 1));
      EXPECT_TRUE(a.ok()) << line;
      // A line that fails to decode becomes a null JSON value, so answer positions stay aligned
      // with the lines.
      answers.push_back(a.ok() ? *a : json());
    }
    return answers;
  }
  // The one answer of a request that is not a query.
  json One(const std::string &action, const std::string &uuid, const std::string &payload = "") {
    // Exactly one answer line is expected. When there is none, the result is null instead of an
    // out-of-range read.
    auto a = Run(action, uuid, payload);
    EXPECT_EQ(a.size(), 1u) << action;
    return a.empty() ? json() : a[0];
  }

  FakeService svc;
};

// Builds the expected failure answer for request id "r1". The message and errorCode keys are
// omitted when empty, so Failure("") is just {"requestId":"r1","success":false}, as a failed
// Disconnect answers.
json Failure(const std::string &message, const std::string &code = "") {
  json j = {{"requestId", "r1"}, {"success", false}};
  if (!message.empty()) {
    j["message"] = message;
  }
  if (!code.empty()) {
    j["errorCode"] = code;
  }
  return j;
}

// Builds the expected success answer for request id "r1". The message key is left out when the
// message is empty.
json Success(const std::string &message = "") {
  json j = {{"requestId", "r1"}, {"success", true}};
  if (!message.empty()) {
    j["message"] = message;
  }
  return j;
}

// Adds a "data" field to an expected answer. It may be nullptr, as for a failed connect, which
// still carries "data": null.
json WithData(json answer, json data) {
  answer["data"] = std::move(data);
  return answer;
}

// Each case pins the single service call that Query makes. When the payload is absent or a field
// cannot be decoded, that field takes its default of zero or empty. For a statement list the
// paging is not passed on, so ExecuteGuarded and ExecuteInTransaction get 0, 0 and an empty mode.
// A guarded statement list opens a new transaction even when an id is given, while a manual list
// joins that id.
TEST_F(DispatchTest, QueryRoute) {
  const std::string notReadOnly = "Only read-only SELECT-type queries are allowed here.";
  struct Case {
    const char *name;
    std::string uuid;
    std::string payload;
    bool hasTransactions;
    std::string wantCall; // empty: refused before any call
  };
  const Case cases[] = {
      {"plain query, paging passed on", "u",
       R"({"sql":"SELECT 1","virtualPageSize":50,"virtualOffset":10,"paginationMode":"native"})",
       true, "ExecuteWithPagination(u | SELECT 1 | r1 | 50 | 10 | native)"},
      {"payload absent", "u", "", true, "ExecuteWithPagination(u |  | r1 | 0 | 0 | )"},
      {"undecodable field ignored, the rest used", "u",
       R"({"sql":"SELECT 2","virtualPageSize":"ten"})", true,
       "ExecuteWithPagination(u | SELECT 2 | r1 | 0 | 0 | )"},
      {"statement list without mode", "u", R"({"statements":["INSERT 1","INSERT 2"]})", true,
       "ExecuteUpdates(u | [INSERT 1,INSERT 2] | r1)"},
      {"params run without a transaction even in guard mode", "u",
       R"({"sql":"UPDATE t SET a = :a","params":[{"key":"a","value":"1"}],
           "transactionMode":"guard","transactionId":"tx-0","virtualPageSize":5})",
       true, "ExecuteWithPaginationParams(u | UPDATE t SET a = :a | r1 | 5 | 0 |  | [a=1])"},
      {"params with a statement list are dropped", "u",
       R"({"statements":["DELETE FROM t"],"params":[{"key":"a","value":"1"}]})", true,
       "ExecuteUpdates(u | [DELETE FROM t] | r1)"},
      {"guard, id, one statement joins", "u",
       R"({"sql":"UPDATE t SET a = 1","transactionMode":"guard","transactionId":"tx-0",
           "virtualPageSize":50,"paginationMode":"native"})",
       true, "ExecuteInTransaction(tx-0 | UPDATE t SET a = 1 | [] | r1 | native | 50 | 0)"},
      {"guard, id, statement list opens a new one", "u",
       R"({"statements":["UPDATE t SET a = 1"],"transactionMode":"guard",
           "transactionId":"tx-0","virtualPageSize":50})",
       true, "ExecuteGuarded(u |  | [UPDATE t SET a = 1] | r1 |  | 0 | 0)"},
      {"manual, id, statement list joins", "u",
       R"({"statements":["UPDATE t SET a = 1"],"transactionMode":"manual",
           "transactionId":"tx-0","virtualPageSize":50,"paginationMode":"native"})",
       true, "ExecuteInTransaction(tx-0 |  | [UPDATE t SET a = 1] | r1 |  | 0 | 0)"},
      {"manual, no id, statement list opens", "u",
       R"({"statements":["UPDATE t SET a = 1"],"transactionMode":"manual"})", true,
       "ExecuteGuarded(u |  | [UPDATE t SET a = 1] | r1 |  | 0 | 0)"},
      {"guard, write without id opens", "u",
       R"({"sql":"UPDATE t SET a = 1","transactionMode":"guard","virtualPageSize":50})", true,
       "ExecuteGuarded(u | UPDATE t SET a = 1 | [] | r1 |  | 50 | 0)"},
      {"guard, read-only without id runs directly", "u",
       R"({"sql":"SELECT 1","transactionMode":"guard","virtualPageSize":50})", true,
       "ExecuteWithPagination(u | SELECT 1 | r1 | 50 | 0 | )"},
      {"manual, read-only without id opens", "u",
       R"({"sql":"SELECT 1","transactionMode":"manual","virtualPageSize":50})", true,
       "ExecuteGuarded(u | SELECT 1 | [] | r1 |  | 50 | 0)"},
      {"guard, read-only with id joins", "u",
       R"({"sql":"SELECT 1","transactionMode":"guard","transactionId":"tx-0"})", true,
       "ExecuteInTransaction(tx-0 | SELECT 1 | [] | r1 |  | 0 | 0)"},
      {"guard, cannot run in a transaction", "u", R"({"sql":"VACUUM","transactionMode":"guard"})",
       true, "ExecuteWithPagination(u | VACUUM | r1 | 0 | 0 | )"},
      {"manual, cannot run in a transaction", "u",
       R"js({"sql":"CREATE INDEX CONCURRENTLY i ON t (x)","transactionMode":"manual"})js", true,
       "ExecuteWithPagination(u | CREATE INDEX CONCURRENTLY i ON t (x) | r1 | 0 | 0 | )"},
      {"manual, cannot run in a transaction, id given joins anyway", "u",
       R"({"sql":"VACUUM","transactionMode":"manual","transactionId":"tx-0"})", true,
       "ExecuteInTransaction(tx-0 | VACUUM | [] | r1 |  | 0 | 0)"},
      {"source without transactions", "u",
       R"({"sql":"UPDATE t SET a = 1","transactionMode":"manual","transactionId":"tx-0"})", false,
       "ExecuteWithPagination(u | UPDATE t SET a = 1 | r1 | 0 | 0 | )"},
      {"source without transactions, statement list", "u",
       R"({"statements":["UPDATE t SET a = 1"],"transactionMode":"guard"})", false,
       "ExecuteUpdates(u | [UPDATE t SET a = 1] | r1)"},
      {"mode words are exact", "u", R"({"sql":"UPDATE t SET a = 1","transactionMode":"Guard"})",
       true, "ExecuteWithPagination(u | UPDATE t SET a = 1 | r1 | 0 | 0 | )"},
      {"twin drops the transaction settings", "u-ro",
       R"({"sql":"SELECT 1","transactionMode":"manual","transactionId":"tx-0"})", true,
       "ExecuteWithPagination(u-ro | SELECT 1 | r1 | 0 | 0 | )"},
      {"twin refuses a statement list", "u-ro", R"({"statements":["SELECT 1"]})", true, ""},
      {"twin refuses a write", "u-ro", R"({"sql":"DELETE FROM t"})", true, ""},
      {"twin refuses a write with params", "u-ro",
       R"({"sql":"DELETE FROM t WHERE a = :a","params":[{"key":"a","value":"1"}]})", true, ""},
      {"read-only flag refuses a write on a base uuid", "u",
       R"({"sql":"UPDATE t SET a = 1","readOnly":true})", true, ""},
      {"read-only flag refuses a statement list", "u",
       R"({"statements":["SELECT 1"],"readOnly":true})", true, ""},
  };
  // HasTransactions is set for each case before Run, since the route depends on it.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    svc.hasTransactions = c.hasTransactions;
    const auto answers = Run("Query", c.uuid, c.payload);
    // A refused case must reach no service call and answer the single read-only failure.
    if (c.wantCall.empty()) {
      EXPECT_TRUE(svc.calls.empty()) << svc.calls.front();
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0], Failure(notReadOnly, "ERROR_NOT_READ_ONLY"));
      continue;
    }
    ASSERT_EQ(svc.calls.size(), 1u);
    EXPECT_EQ(svc.calls[0], c.wantCall);
    // Metadata then the one batch of rows.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0]["chunk"], 1);
    EXPECT_EQ(answers[1]["data"]["results"], json::parse("[[1]]"));
  }
}

// Every action outside the twin's set is refused with the same message and code before any service
// call, including an unknown action and the lower-case "query". The allowed actions then pass
// through to the service.
TEST_F(DispatchTest, GateRefusesEverythingButTheTwinActions) {
  for (const std::string action :
       {"AddFile", "TestConnection", "DeleteDataSource", "Quit", "CommitTransaction",
        "SetWorkingDirectory", "RedisScanKeys", "NoSuchAction", "query"}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(One(action, "u-ro", R"({"path":"/tmp/x"})"),
              Failure("This action is not available on a read-only AI connection.",
                      "ERROR_NOT_READ_ONLY"));
    EXPECT_TRUE(svc.calls.empty());
  }
  // The shortest twin uuid is the suffix alone.
  EXPECT_EQ(One("Quit", "-ro")["errorCode"], "ERROR_NOT_READ_ONLY");

  svc.connected = true;
  EXPECT_EQ(One("IsConnected", "u-ro"), WithData(Success(), true));
  EXPECT_EQ(One("Disconnect", "u-ro"), Success());
  // Disconnect on the twin closes the twin's own uuid, and the earlier IsConnected call was
  // cleared by Run.
  EXPECT_EQ(svc.calls, std::vector<std::string>{"Close(u-ro)"});
  EXPECT_EQ(One("CancelQuery", "u-ro"), Failure("Query not found or already finished"));
  EXPECT_EQ(One("GetSchema", "u-ro"), Failure("not connected"));
  EXPECT_EQ(One("QueryCount", "u-ro", R"({"sql":"SELECT 1"})"), WithData(Success(), 51));
}

// The gate reads what the registry holds, not only the name: a twin found
// under a uuid without the suffix is served as a twin.
TEST_F(DispatchTest, GateTrustsTheManagerKind) {
  // The fake registry reports "odd" as a twin even though the name has no "-ro" suffix.
  svc.twinManagerUuid = "odd";
  EXPECT_EQ(One("AddFile", "odd", R"({"path":"/tmp/x"})")["errorCode"], "ERROR_NOT_READ_ONLY");
  EXPECT_EQ(One("Query", "odd", R"({"sql":"DELETE FROM t"})")["errorCode"], "ERROR_NOT_READ_ONLY");
  EXPECT_TRUE(svc.calls.empty());
  // The transaction settings are dropped here as for any twin, so the SELECT runs directly.
  Run("Query", "odd", R"({"sql":"SELECT 1","transactionMode":"guard","transactionId":"tx-1"})");
  EXPECT_EQ(svc.calls,
            std::vector<std::string>{"ExecuteWithPagination(odd | SELECT 1 | r1 | 0 | 0 | )"});
}

TEST_F(DispatchTest, ActionNamesAreExact) {
  // Names are matched exactly, and an empty action is refused with the same message, naming
  // nothing.
  EXPECT_EQ(One("query", "u"), Failure("Unknown action: query"));
  EXPECT_EQ(One("", "u"), Failure("Unknown action: "));
  EXPECT_TRUE(svc.calls.empty());
}

TEST_F(DispatchTest, ConnectAndReConnect) {
  // Connect asks IsConnected first. When the source is already connected it answers "Already
  // connected" and never calls Connect, whatever the new path.
  svc.connected = true;
  EXPECT_EQ(One("Connect", "u", R"({"type":"sqlite","path":"/other.db"})"),
            Success("Already connected"));
  EXPECT_EQ(svc.calls, std::vector<std::string>{"IsConnected(u)"});

  svc.connected = false;
  EXPECT_EQ(One("Connect", "u", R"({"type":"sqlite","path":"/a.db"})"),
            WithData(Success(), {{"version", "3.53.0"}}));
  EXPECT_EQ(svc.calls, (std::vector<std::string>{"IsConnected(u)", "Connect(u | sqlite | /a.db)"}));

  // ReConnect does not ask; it replaces.
  svc.connected = true;
  // ReConnect closes and connects without asking. A failed connect answers with its message and
  // "data": null.
  svc.connectOutcome = {false, "unsupported data source type", std::nullopt};
  EXPECT_EQ(One("ReConnect", "u", R"({"type":"nosuch"})"),
            WithData(Failure("unsupported data source type"), nullptr));
  EXPECT_EQ(svc.calls, (std::vector<std::string>{"Close(u)", "Connect(u | nosuch | )"}));

  // TestConnection ignores the uuid and passes only the params to TestConnect.
  EXPECT_EQ(One("TestConnection", "ignored", R"({"type":"mysql"})"),
            WithData(Failure("unsupported data source type"), nullptr));
  EXPECT_EQ(svc.calls, std::vector<std::string>{"TestConnect(mysql)"});

  // A failed Close answers a failure with no message key at all.
  svc.closeResult = false;
  EXPECT_EQ(One("Disconnect", "u"), Failure(""));
}

TEST_F(DispatchTest, DeleteDataSourceReportsALogThatCannotBeRemoved) {
  // The delete closes first and then removes the logs. An error from removing the logs becomes the
  // failure's message.
  EXPECT_EQ(One("DeleteDataSource", "u"), Success("Data source deleted"));
  EXPECT_EQ(svc.calls, (std::vector<std::string>{"Close(u)", "DeleteLogFiles(u)"}));

  svc.deleteLogs = Error("Invalid data source id");
  EXPECT_EQ(One("DeleteDataSource", "u"), Failure("Invalid data source id"));
}

TEST_F(DispatchTest, QuitRollsBackAnswersThenExits) {
  // Transactions are rolled back before the exit. linesAtExit being 1 shows the "Shutting down"
  // answer was written before ExitProcess ran.
  EXPECT_EQ(One("Quit", "u"), Success("Shutting down"));
  EXPECT_EQ(svc.calls, (std::vector<std::string>{"RollbackAllTransactions()", "ExitProcess(0)"}));
  EXPECT_EQ(svc.linesAtExit, 1u);
}

TEST_F(DispatchTest, TransactionEndsAndCountsPassTheCallsAnswerOn) {
  // Commit and rollback answers pass on the service's outcome, including its errorCode. The count
  // becomes "data", and a count error becomes the message.
  EXPECT_EQ(One("CommitTransaction", "u", R"({"transactionId":"tx-9"})"),
            Success("Transaction committed"));
  EXPECT_EQ(svc.calls, std::vector<std::string>{"CommitTransaction(tx-9)"});
  svc.txOutcome = {false, "transaction not found: tx-9", "ERROR_TX_NOT_FOUND"};
  EXPECT_EQ(One("RollbackTransaction", "u", R"({"transactionId":"tx-9"})"),
            Failure("transaction not found: tx-9", "ERROR_TX_NOT_FOUND"));

  EXPECT_EQ(One("QueryCount", "u", R"({"sql":"SELECT 1"})"), WithData(Success(), 51));
  EXPECT_EQ(svc.calls, std::vector<std::string>{"GetQueryCount(u | SELECT 1 | r1)"});
  svc.count = Error("count query is only supported for SELECT queries");
  EXPECT_EQ(One("QueryCount", "u", R"({"sql":"FROM t"})"),
            Failure("count query is only supported for SELECT queries"));

  // The request's own id names the call to cancel.
  One("CancelQuery", "u");
  EXPECT_EQ(svc.calls, std::vector<std::string>{"CancelQuery(u | r1)"});
}

TEST_F(DispatchTest, RefusedPayloads) {
  struct Case {
    const char *action;
    std::string payload;
  };
  // The payloads have a wrong-typed field, a non-object payload, or no payload at all. Each is
  // refused with the "Invalid request parameters: json: " prefix, no errorCode, and no service
  // call.
  const Case cases[] = {
      {"AddFile", R"({"path":7})"},
      {"SetWorkingDirectory", R"({"logFolderPath":["a"]})"},
      {"RedisScanKeys", R"({"count":"many"})"},
      {"RedisKeyMeta", R"({"keys":"a2V5"})"},
      {"RedisGetValue", R"({"cursor":-1})"},
      {"RedisSetValue", R"("text")"},
      {"RedisRenameKey", R"([1])"},
      {"RedisDeleteKeys", R"({"keys":[1]})"},
      {"RedisRunCommand", R"({"argv":"GET k"})"},
      {"RedisStreamPending", R"({"limit":1.5})"},
      {"RedisStreamEntries", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.action);
    const auto a = One(c.action, "u", c.payload);
    EXPECT_EQ(a["success"], false);
    EXPECT_TRUE(a["message"].get<std::string>().starts_with("Invalid request parameters: json: "))
        << a.dump();
    EXPECT_FALSE(a.contains("errorCode"));
    EXPECT_TRUE(svc.calls.empty());
  }
}

TEST_F(DispatchTest, KeyValueAnswers) {
  // The scan's fields pass through in order as db, cursor, match and count. The answer is the
  // fake's single key with an empty nextCursor.
  EXPECT_EQ(One("RedisScanKeys", "u", R"({"db":2,"cursor":"s:5","match":"a*","count":100})"),
            WithData(Success(), json::parse(R"({"keys":[{"keyRaw":"aw==","keyDisplay":"k"}],
                                               "nextCursor":"","totalKeys":1,"complete":true})")));
  EXPECT_EQ(svc.calls, std::vector<std::string>{"ScanKeys(u | 2 | s:5 | a* | 100)"});

  // An empty list is still data.
  EXPECT_EQ(One("RedisKeyMeta", "u", R"({"db":1,"keys":[]})"), WithData(Success(), json::array()));
  svc.keyMeta = Error("invalid key encoding: illegal base64 data at input byte 0");
  EXPECT_EQ(One("RedisKeyMeta", "u", R"({"keys":["%%%"]})"),
            Failure("invalid key encoding: illegal base64 data at input byte 0"));

  // GetKeyValue's error answers as a plain failure, and SetKeyTTL's affected count becomes
  // {"affected": 1}.
  EXPECT_EQ(One("RedisGetValue", "u", R"({"keyRaw":"aw=="})"), Failure("not connected"));
  EXPECT_EQ(One("RedisSetTTL", "u", R"({"keyRaw":"aw==","ttl":30})"),
            WithData(Success(), {{"affected", 1}}));
  EXPECT_EQ(svc.calls, std::vector<std::string>{"SetKeyTTL(u | aw== | 30)"});
  EXPECT_EQ(One("RedisStreamGroups", "u", R"({"keyRaw":"cw=="})"),
            WithData(Success(), json::array()));
}

TEST_F(DispatchTest, RunCommand) {
  // A missing or empty argv answers "Empty command" before the classifier. "CLIENT" is blocked
  // with REDIS_COMMAND_BLOCKED. None of these reach the service.
  EXPECT_EQ(One("RedisRunCommand", "u", R"({"db":0,"argv":[]})"), Failure("Empty command"));
  EXPECT_EQ(One("RedisRunCommand", "u", R"({"db":0})"), Failure("Empty command"));
  EXPECT_EQ(One("RedisRunCommand", "u", R"({"argv":["CLIENT"]})"),
            Failure("Command CLIENT is not permitted from the console", "REDIS_COMMAND_BLOCKED"));
  EXPECT_TRUE(svc.calls.empty());

  // An allowed command passes db and argv on with the request id. The answer adds durationMs to
  // the result's kind and integer.
  EXPECT_EQ(One("RedisRunCommand", "u", R"({"db":3,"argv":["INCR","k"]})"),
            WithData(Success(), {{"kind", "integer"}, {"integer", 3}, {"durationMs", 0}}));
  EXPECT_EQ(svc.calls, std::vector<std::string>{"RunKVCommand(u | 3 | [INCR,k] | r1)"});
}

TEST_F(DispatchTest, StartMcpServer) {
  // A non-object payload, an empty socketPath, a non-integer port and an absent payload all answer
  // the same message, and none of them call the service.
  EXPECT_EQ(One("StartMcpServer", "u", R"("not an object")"),
            Failure("StartMcpServer requires a socketPath"));
  EXPECT_EQ(One("StartMcpServer", "u", R"({"socketPath":"","preferredPorts":[1]})"),
            Failure("StartMcpServer requires a socketPath"));
  EXPECT_EQ(One("StartMcpServer", "u", R"({"socketPath":"/s","preferredPorts":["x"]})"),
            Failure("StartMcpServer requires a socketPath"));
  EXPECT_EQ(One("StartMcpServer", "u"), Failure("StartMcpServer requires a socketPath"));
  EXPECT_TRUE(svc.calls.empty());

  // The preferred ports pass on in their given order. A start error is prefixed with "Failed to
  // start MCP HTTP server: ".
  EXPECT_EQ(One("StartMcpServer", "u", R"({"socketPath":"/s","preferredPorts":[0,4242]})"),
            WithData(Success(), {{"port", 4242}}));
  EXPECT_EQ(svc.calls, std::vector<std::string>{"StartMcpHTTPServer(/s | [0,4242])"});
  svc.mcpPort = Error("listen tcp 127.0.0.1:0: address already in use");
  EXPECT_EQ(One("StartMcpServer", "u", R"({"socketPath":"/s"})"),
            Failure("Failed to start MCP HTTP server: listen tcp 127.0.0.1:0: address already in "
                    "use"));
}

TEST_F(DispatchTest, AddFileAndTables) {
  // An empty sheet is passed on as empty. ListDynamoDBTables ignores the uuid, and the table names
  // become the answer's data.
  EXPECT_EQ(One("AddFile", "u", R"({"path":"/d/a.csv","tableName":"a","sheet":""})"),
            Success("File added successfully"));
  EXPECT_EQ(svc.calls, std::vector<std::string>{"AddFile(u | /d/a.csv | a | )"});
  EXPECT_EQ(One("ListDynamoDBTables", "ignored", R"({"type":"dynamodb"})"),
            WithData(Success(), {"a", "b"}));
}

// The program's binding over a real service with fake engines: the facade's
// lookup, and the engines that are not part of this program.
TEST(ServiceBindingTest, KeyValueFacadeAndMissingEngines) {
  // A real DatabaseService is built over the fake engines' registry and reached through
  // ServiceBinding, so the lookups and classifier are the program's own.
  testing::FakeEngines engines;
  auto service = std::make_shared<DatabaseService>(DatabaseServiceOptions{engines.Registry()});
  ServiceBinding api(service);
  // Each call must write exactly one line. lines.at(0) throws when none came, instead of reading
  // out of range.
  auto run = [&](const std::string &action, const std::string &uuid, const std::string &payload) {
    MemorySink out;
    auto data = ParseJson(payload);
    EXPECT_TRUE(data.ok());
    handleRequest(api, out, action, uuid, "b1", *data);
    const auto lines = out.lines();
    EXPECT_EQ(lines.size(), 1u);
    auto a = host::DecodeAnswerLine(std::string_view(lines.at(0)).substr(0, lines[0].size() - 1));
    EXPECT_TRUE(a.ok());
    return *a;
  };
  auto failure = [](const std::string &message) {
    return json{{"requestId", "b1"}, {"success", false}, {"message", message}};
  };
  // One redis source "kv" and one sqlite source "sql" are connected, so the cases can reach a
  // key/value manager, a non-key/value source and an unknown uuid.
  ASSERT_EQ(run("Connect", "kv", R"({"type":"redis"})")["success"], true);
  ASSERT_EQ(run("Connect", "sql", R"({"type":"sqlite"})")["success"], true);

  struct Case {
    const char *action;
    std::string uuid;
    std::string payload;
    std::string want;
  };
  const Case cases[] = {
      {"RedisScanKeys", "nobody", "{}", "not connected"},
      {"RedisScanKeys", "sql", "{}", "this data source is not a key/value store"},
      // Reaching the manager shows in its own answer.
      {"RedisScanKeys", "kv", "{}", "not used in these tests"},
      {"RedisRunCommand", "kv", R"({"argv":["GET","k"]})", "not used in these tests"},
      {"RedisStreamPending", "sql", "{}", "this data source is not a key/value store"},
      {"RedisKeyMeta", "nobody", R"({"keys":["%%%"]})", "not connected"},
      // The registry entry's own listing, whatever the type: it needs AWS
      // settings first.
      {"ListDynamoDBTables", "", R"({"type":"dynamodb"})",
       "choose an AWS profile for this data source"},
      {"ListDynamoDBTables", "", R"({"type":"postgres"})",
       "choose an AWS profile for this data source"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.action) + " on " + c.uuid);
    EXPECT_EQ(run(c.action, c.uuid, c.payload), failure(c.want));
  }
  // The program's classifier, reached through the registry, refuses the line
  // before the manager sees it.
  EXPECT_EQ(run("RedisRunCommand", "kv", R"({"argv":["SHUTDOWN"]})"),
            (json{{"requestId", "b1"},
                  {"success", false},
                  {"message", "Command SHUTDOWN is not permitted from the console"},
                  {"errorCode", "REDIS_COMMAND_BLOCKED"}}));
  // One well-formed key and one malformed key: the whole request fails with the key-encoding
  // message.
  const json badKey = run("RedisKeyMeta", "kv", R"({"keys":["aw==","%%%"]})");
  EXPECT_TRUE(badKey["message"].get<std::string>().starts_with("invalid key encoding: "))
      << badKey.dump();

  // The console call is registered under its requestId only while it runs.
  EXPECT_EQ(run("CancelQuery", "kv", "{}"), failure("Query not found or already finished"));
}

class WorkingDirectoryTest : public DispatchTest {
protected:
  // Each test gets its own temporary root, removed afterwards.
  void SetUp() override { root = testing::MakeTempDir("vex-wd-"); }
  void TearDown() override { std::filesystem::remove_all(root); }
  std::string Payload(const std::string &log, const std::string &db = "") {
    return json{{"logFolderPath", log}, {"dbFolderPath", db}}.dump();
  }
  std::string root;
};

TEST_F(WorkingDirectoryTest, ResolvesCreatesAndSetsTheLogFolder) {
  // The root is made canonical because MakeTempDir's path may itself pass through a symlink, and
  // expected paths must match the resolved form.
  const std::string real = std::filesystem::canonical(root).string();
  // The link is made before its target exists and the target is created just after. The resolved
  // path must follow the link to real/target.
  ASSERT_EQ(::symlink((real + "/target").c_str(), (root + "/link").c_str()), 0);
  std::filesystem::create_directory(real + "/target");

  // The duplicate slashes, ".", ".." and the trailing slash are all resolved, so
  // "//link/./x/../logs/" becomes real/target/logs. The missing db folder "dbs/deep" is created
  // along with its parent.
  EXPECT_EQ(
      One("SetWorkingDirectory", "u", Payload(root + "//link/./x/../logs/", root + "/dbs/deep")),
      Success("Working directory set"));
  EXPECT_EQ(svc.calls, std::vector<std::string>{"SetLogFolder(" + real + "/target/logs)"});
  EXPECT_TRUE(std::filesystem::is_directory(real + "/dbs/deep"));
  // umask can only be read by setting it, so it is set to 0 and restored at once. The new log
  // folder must have mode 0755 with the umask bits removed.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((real + "/target/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);

  // An existing directory is fine.
  EXPECT_EQ(One("SetWorkingDirectory", "u", Payload(root + "/link/logs")),
            Success("Working directory set"));
}

TEST_F(WorkingDirectoryTest, Failures) {
  // A plain file stands where a directory is expected, both as the folder itself and as a parent
  // of it.
  const std::string file = root + "/plain";
  std::ofstream(file) << "x";
  struct Case {
    const char *name;
    std::string payload;
    std::string wantMessage;
  };
  const Case cases[] = {
      {"empty log folder", Payload(""), "Invalid log folder path: invalid argument"},
      {"NUL inside", Payload(root + std::string("/a\0b", 4)),
       "Invalid log folder path: invalid argument"},
      {"log folder is a file", Payload(file),
       "Invalid log folder path: mkdir " + file + ": not a directory"},
      {"log folder below a file", Payload(file + "/sub"),
       "Invalid log folder path: mkdir " + file + ": not a directory"},
      {"db folder is a file", Payload(root + "/logs", file),
       "Invalid db folder path: mkdir " + file + ": not a directory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Every failure carries INVALID_WORKING_DIRECTORY and leaves SetLogFolder uncalled.
    EXPECT_EQ(One("SetWorkingDirectory", "u", c.payload),
              Failure(c.wantMessage, "INVALID_WORKING_DIRECTORY"));
    EXPECT_TRUE(svc.calls.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(root + "/a"));
}

TEST(ResolveCanonicalDirectory, RelativePathsResolveAgainstTheWorkingDirectory) {
  const std::string root = testing::MakeTempDir("vex-wd-");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(root);
  // "a/../b" resolves to root/b, though neither a nor b exists.
  auto got = resolveCanonicalDirectory("a/../b");
  // The working directory is restored before any assertion, so a failure cannot leave the process
  // inside the temporary directory.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, std::filesystem::canonical(root).string() + "/b");
  std::filesystem::remove_all(root);
}

} // namespace
} // namespace vex
