#include "backend/service/records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vex {
namespace {

template <class T> std::string Cbor(const T &v) {
  CborWriter w;
  EncodeCbor(w, v);
  return w.take();
}

std::string Hex(const std::string &s) {
  static const char *d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// The CBOR of v read back as JSON text; nlohmann keeps map order as written
// only with ordered_json, which is what the declared-order checks need.
template <class T> std::string CborAsJson(const T &v) {
  std::string bytes = Cbor(v);
  return nlohmann::ordered_json::from_cbor(bytes.begin(), bytes.end()).dump();
}

TEST(ClassifyType, GenericNames) {
  struct Case {
    const char *name;
    const char *want;
  };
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
  EXPECT_EQ(CborAsJson(r), R"({"resultCode":"OK","stats":{"executionTimeMs":0,"rowCount":0}})");
}

TEST(QueryStatsEncoding, OptionalsAbsentOrWrittenEvenWhenZero) {
  struct Case {
    const char *name;
    QueryStats s;
    const char *json;
  };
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
  r.results.push_back({Value(1.5f), Value(Bytes{0xAB})});
  // a2 "resultCode" "OK" "results" [[fa 3fc00000, 41 ab]]
  EXPECT_EQ(Hex(Cbor(r)), "a2"
                          "6a726573756c74436f6465624f4b"
                          "67726573756c7473"
                          "8182fa3fc0000041ab");
}

TEST(ErrorResult, CarriesMessageAndCode) {
  DBResult r = ErrorResult("boom", kErrTxNotFound);
  EXPECT_EQ(CborAsJson(r),
            R"({"resultCode":"ERROR","errorCode":"ERROR_TX_NOT_FOUND","message":"boom"})");
}

} // namespace
} // namespace vex
