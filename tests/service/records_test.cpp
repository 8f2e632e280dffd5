/*
 * Exercises the service record types through their public helpers. classifyType maps SQL type
 * names to column categories. The result and connection records are encoded to CBOR and compared
 * either as JSON text or as raw hex, with optional fields left out when unset. ConnectParams is
 * decoded leniently from JSON through the Decode wrapper, which hands back the partly filled
 * record together with its Status. Two fake managers stub their interfaces with fixed returns so
 * the last test can find them from a Connector pointer by dynamic cast.
 */
#include "backend/service/records.h"

#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/service/managers.h"
#include "support/cbor_testing.h"

namespace vex {
namespace {

using testing::Cbor;
using testing::CborAsJson;
using testing::Hex;

TEST(ClassifyType, GenericNames) {
  struct Case {
    const char *name;
    const char *want;
  };
  // Names match ignoring case but on the whole string, so "varchar(20)" and " text" fall to OTHER,
  // and int2, real, time, boolean and blob belong to no category. MAP is the one prefix match:
  // "MAP(VARCHAR, INTEGER)" and "mapping" are MAP but "hashmap" is not.
  const Case cases[] = {
      {"int", "INTEGER"},
      {"INTEGER", "INTEGER"},
      {"Int8", "INTEGER"},
      {"int4", "INTEGER"},
      {"bigint", "INTEGER"},
      {"int2", "OTHER"},
      {"float", "DECIMAL"},
      {"DOUBLE", "DECIMAL"},
      {"numeric", "DECIMAL"},
      {"decimal", "DECIMAL"},
      {"real", "OTHER"},
      {"json", "JSON"},
      {"JSONB", "JSON"},
      {"text", "TEXT"},
      {"char", "TEXT"},
      {"VARCHAR", "TEXT"},
      {"varchar(20)", "OTHER"},
      {" text", "OTHER"},
      {"uuid", "UUID"},
      {"date", "DATE"},
      {"timestamp", "DATETIME"},
      {"TimestampTZ", "DATETIME"},
      {"time", "OTHER"},
      {"boolean", "OTHER"},
      {"blob", "OTHER"},
      {"", "OTHER"},
      {"map", "MAP"},
      {"MAP(VARCHAR, INTEGER)", "MAP"},
      {"mapping", "MAP"},
      {"hashmap", "OTHER"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classifyType(c.name), c.want);
  }
}

TEST(DBResultEncoding, EmptyResultHasResultCodeAlone) {
  DBResult r;
  r.resultCode = kRCOkExecution;
  // Every field of a default DBResult except resultCode is left out of the encoding.
  EXPECT_EQ(CborAsJson(r), R"({"resultCode":"OK_EXECUTION"})");
}

TEST(DBResultEncoding, FullResultInDeclaredOrder) {
  DBResult r;
  r.resultCode = kRCOk;
  r.errorCode = "E";
  r.successCode = kSuccessPendingCommit;
  r.columns.push_back({"id", kColumnTypeInteger, "int4", false, std::int16_t{1}, "16384"});
  r.results.push_back({Value(1), Value()});
  r.message = "m";
  r.stats = QueryStats{5, 1, true, std::nullopt};
  r.transactionId = "tx-1";
  r.statementType = kSTDML;
  // Keys come out in declaration order from resultCode to statementType. totalCount is missing
  // from stats because it is nullopt, and a default Value cell encodes as null.
  EXPECT_EQ(CborAsJson(r),
            R"({"resultCode":"OK","errorCode":"E","successCode":"PENDING_COMMIT",)"
            R"("columns":[{"name":"id","columnType":"INTEGER","sqlTypeName":"int4",)"
            R"("nullable":false,"attnum":1,"tableOid":"16384"}],"results":[[1,null]],)"
            R"("message":"m","stats":{"executionTimeMs":5,"rowCount":1,"hasNext":true},)"
            R"("transactionId":"tx-1","statementType":"dml"})");
}

TEST(DBResultEncoding, ZeroStatsStillWriteBothCounts) {
  DBResult r;
  r.resultCode = kRCOk;
  r.stats = QueryStats{};
  // A present but default QueryStats still writes executionTimeMs and rowCount as 0, while both of
  // its optionals stay absent.
  EXPECT_EQ(CborAsJson(r), R"({"resultCode":"OK","stats":{"executionTimeMs":0,"rowCount":0}})");
}

TEST(QueryStatsEncoding, OptionalsAbsentOrWrittenEvenWhenZero) {
  struct Case {
    const char *name;
    QueryStats s;
    const char *json;
  };
  // Each optional appears exactly when it holds a value, even false or 0, so a reader can tell an
  // unset value from a zero one.
  const Case cases[] = {
      {"unset", {3, 2, std::nullopt, std::nullopt}, R"({"executionTimeMs":3,"rowCount":2})"},
      {"hasNext false",
       {0, 0, false, std::nullopt},
       R"({"executionTimeMs":0,"rowCount":0,"hasNext":false})"},
      {"totalCount zero",
       {0, 0, std::nullopt, 0},
       R"({"executionTimeMs":0,"rowCount":0,"totalCount":0})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CborAsJson(c.s), c.json);
  }
}

TEST(ColumnMetadataEncoding, NullableAlwaysAttnumAbsentOrValue) {
  ColumnMetadata unset{"a", kColumnTypeText, "text", false, std::nullopt, std::nullopt};
  // nullable is written even when false, while attnum and tableOid are left out when unset. In the
  // next case a 0 attnum and an empty tableOid are still written.
  EXPECT_EQ(CborAsJson(unset),
            R"({"name":"a","columnType":"TEXT","sqlTypeName":"text","nullable":false})");
  ColumnMetadata zero{"a", kColumnTypeText, "text", true, std::int16_t{0}, std::string()};
  EXPECT_EQ(CborAsJson(zero), R"({"name":"a","columnType":"TEXT","sqlTypeName":"text",)"
                              R"("nullable":true,"attnum":0,"tableOid":""})");
  // A negative attnum (a system column) keeps its sign.
  ColumnMetadata sys{"", "", "", false, std::int16_t{-1}, std::nullopt};
  EXPECT_EQ(Hex(Cbor(sys)), "a5"
                            "646e616d6560"
                            "6a636f6c756d6e5479706560"
                            "6b73716c547970654e616d6560"
                            "686e756c6c61626c65f4"
                            "666174746e756d20");
}

TEST(DBResultEncoding, CellsKeepFloatWidthAndBytes) {
  DBResult r;
  r.resultCode = kRCOk;
  // A 1.5f cell and a one-byte Bytes cell are used. The hex check shows the float keeps single
  // width and the bytes stay a byte string.
  r.results.push_back({Value(1.5f), Value(Bytes{0xAB})});
  // a2 "resultCode" "OK" "results" [[fa 3fc00000, 41 ab]]
  EXPECT_EQ(Hex(Cbor(r)), "a2"
                          "6a726573756c74436f6465624f4b"
                          "67726573756c7473"
                          "8182fa3fc0000041ab");
}

TEST(ErrorResult, CarriesMessageAndCode) {
  // ErrorResult sets resultCode to ERROR, writes the code constant under its string name and puts
  // the text in message; nothing else is written.
  DBResult r = ErrorResult("boom", kErrTxNotFound);
  EXPECT_EQ(CborAsJson(r),
            R"({"resultCode":"ERROR","errorCode":"ERROR_TX_NOT_FOUND","message":"boom"})");
}

// Runs DecodeJson into a fresh ConnectParams and returns the record whether or not decoding
// failed. The Status is copied out only when a pointer is given, so failure tests can still
// inspect the fields that decoded next to the bad one.
ConnectParams Decode(std::string_view json, Status *status = nullptr) {
  ConnectParams p;
  Status st = DecodeJson(json, p);
  if (status != nullptr)
    *status = st;
  return p;
}

TEST(ConnectParams, OnlyTypeIsValid) {
  Status st;
  // With only "type" given, every string stays empty, port stays 0, the sub-records stay unset and
  // driverOptions is null. Encoding writes only the type back.
  ConnectParams p = Decode(R"({"type":"sqlite"})", &st);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(p.type, "sqlite");
  EXPECT_TRUE(p.path.empty() && p.host.empty() && p.db.empty() && p.user.empty());
  EXPECT_EQ(p.port, 0);
  EXPECT_TRUE(p.pass.empty() && p.cloudSecret.empty() && p.redisSentinelPassword.empty());
  EXPECT_FALSE(p.s3 || p.cloud || p.ssl || p.meta);
  EXPECT_FALSE(p.readonly);
  EXPECT_TRUE(p.driverOptions.isNull());
  EXPECT_EQ(CborAsJson(p), R"({"type":"sqlite"})");
  // "type" is the one key written even when empty.
  EXPECT_EQ(CborAsJson(ConnectParams{}), R"({"type":""})");
}

TEST(ConnectParams, LenientDecodeOfEveryPart) {
  Status st;
  // Field keys match ignoring case (TYPE, Host, PORT, Pass, readOnly, MODE, useSSL), a repeated
  // key keeps its last value, and unknown keys are skipped whatever their shape. The secret fields
  // arrive as base64 and are stored decoded.
  ConnectParams p = Decode(R"({
    "TYPE": "Postgres", "Host": "db1", "host": "db2", "PORT": 5432, "db": "app",
    "user": "u", "Pass": "c2VjcmV0", "readOnly": true, "unknown": {"x": [1, 2]},
    "ssl": {"MODE": "verify-full", "rootCertPath": "/ca.pem"},
    "s3": {"type": "static", "profileName": "p", "secretKeyId": "k"},
    "cloud": {"provider": "gcs", "useSSL": false, "region": "eu"},
    "cloudSecret": "AAEC", "meta": {"excelSheets": ["S1", "S2"]},
    "redisMode": " Sentinel ", "redisSentinelPassword": "c2VudA==",
    "driverOptions": {"fetchSize": 100, "consistency": "quorum", "tls": true, "fetchSize": 200.0}
  })",
                           &st);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(p.type, "Postgres"); // lower-casing is the registry's business
  EXPECT_EQ(p.host, "db2");      // last occurrence wins, whatever its case
  EXPECT_EQ(p.port, 5432);
  // view() yields the decoded bytes, not the base64 text that was sent.
  EXPECT_EQ(p.pass.view(), "secret");
  EXPECT_TRUE(p.readonly);
  ASSERT_TRUE(p.ssl);
  EXPECT_EQ(p.ssl->mode, "verify-full");
  EXPECT_EQ(p.ssl->rootCertPath, "/ca.pem");
  ASSERT_TRUE(p.s3);
  EXPECT_EQ(p.s3->secretKeyId, "k");
  ASSERT_TRUE(p.cloud);
  EXPECT_EQ(p.cloud->provider, "gcs");
  EXPECT_EQ(p.cloud->useSsl, std::optional<bool>(false));
  // The expected value is built with an explicit length of 3 because it starts with a NUL, where a
  // plain literal would end.
  EXPECT_EQ(p.cloudSecret.view(), std::string_view("\x00\x01\x02", 3));
  ASSERT_TRUE(p.meta);
  EXPECT_EQ(p.meta->excelSheets, (std::vector<std::string>{"S1", "S2"}));
  // redisMode keeps its spaces and case as sent; nothing trims it at decode time.
  EXPECT_EQ(p.redisMode, " Sentinel ");
  EXPECT_EQ(p.redisSentinelPassword.view(), "sent");

  ASSERT_NE(DriverOption(p, "fetchSize"), nullptr);
  // fetchSize appears twice, so the later 200.0 is kept, and its text is not normalised to 200.
  EXPECT_EQ(DriverOption(p, "fetchSize")->text, "200.0"); // numbers keep their spelling
  EXPECT_EQ(DriverOptionText(p, "consistency"), std::optional<std::string>("quorum"));
  // DriverOptionText gives a value only for string options, so the boolean tls yields nullopt
  // rather than "true".
  EXPECT_EQ(DriverOptionText(p, "tls"), std::nullopt); // a flag is not a text
  EXPECT_EQ(DriverOption(p, "FetchSize"), nullptr);    // option keys are exact
  EXPECT_EQ(DriverOption(p, "missing"), nullptr);
}

TEST(ConnectParams, SecretsNeverEncoded) {
  ConnectParams p = Decode(R"({"type":"mysql","user":"u","pass":"c2VjcmV0",)"
                           R"("cloudSecret":"c2VjcmV0","redisSentinelPassword":"c2VjcmV0"})");
  ASSERT_EQ(p.pass.view(), "secret");
  // pass, cloudSecret and redisSentinelPassword are dropped from the encoding even when set,
  // leaving only type and user.
  EXPECT_EQ(CborAsJson(p), R"({"type":"mysql","user":"u"})");
}

TEST(ConnectParams, DecodeFailures) {
  struct Case {
    const char *name;
    const char *json;
  };
  // Each input also carries a good "host": a failure still fills the rest.
  const Case cases[] = {
      {"port as text", R"({"port":"5432","host":"h"})"},
      {"port with fraction", R"({"port":5432.0,"host":"h"})"},
      {"port with exponent", R"({"port":5e3,"host":"h"})"},
      {"port beyond int64", R"({"port":9223372036854775808,"host":"h"})"},
      {"readonly as text", R"({"readonly":"true","host":"h"})"},
      {"ssl as text", R"({"ssl":"require","host":"h"})"},
      {"sheets not a list", R"({"meta":{"excelSheets":"S1"},"host":"h"})"},
      {"useSsl as number", R"({"cloud":{"useSsl":1},"host":"h"})"},
      {"pass not base64", R"({"pass":"c2VjcmV0!","host":"h"})"},
      {"pass unpadded", R"({"pass":"c2VjcmV0IQ","host":"h"})"},
      {"pass as list", R"({"pass":[115,101],"host":"h"})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Status st;
    ConnectParams p = Decode(c.json, &st);
    EXPECT_FALSE(st.ok());
    // Decoding carries on past the bad field, so host is filled. pass stays empty in every case,
    // including those where pass itself is the bad field.
    EXPECT_EQ(p.host, "h");
    EXPECT_TRUE(p.pass.empty());
  }
  // A malformed secret is never echoed in the error text.
  Status st;
  Decode(R"({"pass":"hunter2!"})", &st);
  ASSERT_FALSE(st.ok());
  // The rejected input must not appear anywhere in the message.
  EXPECT_EQ(st.error().message().find("hunter2"), std::string::npos);
}

TEST(ConnectParams, NullLeavesFieldsEmpty) {
  Status st;
  // A JSON null is accepted for any of these fields and leaves it at its default, sub-records and
  // driverOptions included.
  ConnectParams p = Decode(R"({"type":"redis","host":null,"port":null,"pass":null,)"
                           R"("ssl":null,"cloud":null,"driverOptions":null,"readonly":null})",
                           &st);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(p.host.empty());
  EXPECT_EQ(p.port, 0);
  EXPECT_TRUE(p.pass.empty());
  EXPECT_FALSE(p.ssl || p.cloud);
  EXPECT_TRUE(p.driverOptions.isNull());
  EXPECT_EQ(DriverOption(p, "table"), nullptr);
  // A negative port is a valid integer; judging it is the engine's business.
  p = Decode(R"({"port":-1})", &st);
  // p is replaced whole by the new decode, so fields from the previous input do not carry over.
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(p.port, -1);
}

TEST(ConnectParams, DriverOptionsThatAreNotAnObjectHoldNoOption) {
  // A list for driverOptions decodes but offers no options to look up. In the next input a null
  // value counts as missing, while the string beside it is still found.
  ConnectParams p = Decode(R"({"driverOptions":["table","t"]})");
  EXPECT_EQ(DriverOption(p, "table"), nullptr);
  p = Decode(R"({"driverOptions":{"table":null,"region":"eu-west-1"}})");
  EXPECT_EQ(DriverOption(p, "table"), nullptr);
  EXPECT_EQ(DriverOptionText(p, "region"), std::optional<std::string>("eu-west-1"));
}

TEST(CloudConnectionEncoding, UseSslAbsentDiffersFromFalse) {
  CloudConnection c;
  c.provider = kProviderAwsS3;
  // useSsl is an optional bool, so unset leaves the key out and false writes it. region and
  // clientId appear once set, and keys keep declaration order (region, useSsl, clientId) whatever
  // order they were assigned in.
  EXPECT_EQ(CborAsJson(c), R"({"provider":"aws-s3"})");
  c.useSsl = false;
  EXPECT_EQ(CborAsJson(c), R"({"provider":"aws-s3","useSsl":false})");
  c.useSsl = true;
  c.region = "eu";
  c.clientId = "id";
  EXPECT_EQ(CborAsJson(c), R"({"provider":"aws-s3","region":"eu","useSsl":true,"clientId":"id"})");

  ConnectParams p = Decode(R"({"cloud":{"provider":"r2"}})");
  ASSERT_TRUE(p.cloud);
  // A cloud object without useSsl decodes to an unset value, not false.
  EXPECT_FALSE(p.cloud->useSsl.has_value());
}

TEST(SubRecordEncoding, OmittedWhenEmpty) {
  // SSLConfig and S3Credentials always write their leading key (mode, type) even when it is empty,
  // while ConnectMeta and ConnectResult write nothing until a field is set.
  EXPECT_EQ(CborAsJson(SSLConfig{}), R"({"mode":""})");
  EXPECT_EQ(CborAsJson(S3Credentials{}), R"({"type":""})");
  EXPECT_EQ(CborAsJson(ConnectMeta{}), R"({})");
  EXPECT_EQ(CborAsJson(ConnectResult{}), R"({})");
  EXPECT_EQ(CborAsJson(ConnectResult{"16.2"}), R"({"version":"16.2"})");
}

// The registry keeps every manager as a Connector and finds the richer
// interfaces by casting; a manager that is several of them must still have
// one Close, GetVersion and IsConnected.
class FakeDuckDB : public duckDBBacked {
public:
  bool Close() override { return true; }
  std::string GetVersion(const ContextPtr &) override { return "v1.5.0"; }
  bool IsConnected() override { return true; }
  // Every method returns a fixed value or error. Only GetVersion is called, but make_shared needs
  // a concrete class, so each override must be present.
  Result<std::shared_ptr<ManagedTransaction>> BeginManagedTx(const ContextPtr &) override {
    return Error("no transactions");
  }
  DBResult Execute(const ContextPtr &, const std::string &, const std::vector<Value> &) override {
    return ErrorResult("x");
  }
  DBResult ExecuteUpdates(const ContextPtr &, const std::vector<std::string> &) override {
    return ErrorResult("x");
  }
  Result<DatabaseInfo> GetDatabaseInfo(const ContextPtr &) override { return DatabaseInfo{}; }
  // No pool is handed out; the cast test never asks for one.
  std::shared_ptr<SqlPool> duckDB() override { return nullptr; }
};

class FakeKV : public KVManager {
public:
  bool Close() override { return true; }
  std::string GetVersion(const ContextPtr &) override { return "7.2"; }
  bool IsConnected() override { return true; }
  Result<WriteResult> AddValue(const ContextPtr &, const KeyWriteRequest &) override {
    return WriteResult{1};
  }
  Result<WriteResult> DeleteKeys(const ContextPtr &, const KeyDeleteRequest &) override {
    return WriteResult{};
  }
  Result<KeyValue> GetValue(const ContextPtr &, const ValueRequest &) override {
    return KeyValue{};
  }
  Result<KeyMetaList> KeyMeta(const ContextPtr &, std::int64_t,
                              const std::vector<Bytes> &keys) override {
    // One default entry per requested key, so the caller can check the count against its input.
    return KeyMetaList(keys.size());
  }
  Result<WriteResult> RemoveValue(const ContextPtr &, const KeyWriteRequest &) override {
    return WriteResult{};
  }
  Result<WriteResult> RenameKey(const ContextPtr &, const KeyRenameRequest &) override {
    return WriteResult{};
  }
  Result<CommandResult> RunCommand(const ContextPtr &, std::int64_t,
                                   const std::vector<std::string> &) override {
    return CommandResult{};
  }
  Result<KeyScanResult> ScanKeys(const ContextPtr &, const KeyScanRequest &) override {
    return KeyScanResult{};
  }
  Result<WriteResult> SetTTL(const ContextPtr &, const KeyWriteRequest &) override {
    return WriteResult{};
  }
  Result<WriteResult> SetValue(const ContextPtr &, const KeyWriteRequest &) override {
    return WriteResult{};
  }
  Result<std::vector<StreamConsumer>> StreamConsumers(const ContextPtr &,
                                                      const StreamRequest &) override {
    return std::vector<StreamConsumer>{};
  }
  Result<StreamPage> StreamEntries(const ContextPtr &, const StreamRequest &) override {
    return StreamPage{};
  }
  Result<std::vector<StreamGroup>> StreamGroups(const ContextPtr &,
                                                const StreamRequest &) override {
    return std::vector<StreamGroup>{};
  }
  Result<std::vector<StreamPendingEntry>> StreamPending(const ContextPtr &,
                                                        const StreamRequest &) override {
    return std::vector<StreamPendingEntry>{};
  }
};

TEST(ManagerInterfaces, RegistryFindsRicherInterfacesByCast) {
  // Both fakes are held only as Connector, and dynamic_pointer_cast returns null for any interface
  // the object lacks. So FakeDuckDB is found as DBManager and duckDBBacked but not as
  // cursorManager or KVManager.
  std::shared_ptr<Connector> duck = std::make_shared<FakeDuckDB>();
  std::shared_ptr<Connector> kv = std::make_shared<FakeKV>();
  EXPECT_NE(std::dynamic_pointer_cast<DBManager>(duck), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<duckDBBacked>(duck), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<cursorManager>(duck), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<KVManager>(duck), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<DBManager>(kv), nullptr);
  auto kvm = std::dynamic_pointer_cast<KVManager>(kv);
  ASSERT_NE(kvm, nullptr);
  // The call goes through the Connector pointer with an empty ContextPtr, which the fake ignores.
  EXPECT_EQ(duck->GetVersion(ContextPtr()), "v1.5.0");
  // Two keys in must give two entries out from the fake's KeyMeta.
  auto metas = kvm->KeyMeta(ContextPtr(), 0, {Bytes{1}, Bytes{2}});
  ASSERT_TRUE(metas.ok());
  EXPECT_EQ(metas->size(), 2u);
}

} // namespace
} // namespace vex
