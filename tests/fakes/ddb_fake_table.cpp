/*
 * Registers handlers for four DynamoDB operations on an AwsFake, each reading the JSON request
 * body. DescribeTable answers only for "Music"; ListTables spreads two table names over two
 * answers. ExecuteStatement stores no items: it renders item i on demand with AppendItem, and a
 * SELECT returns a window of indexes starting at NextToken, which holds the next index as text. A
 * statement containing "Nope" fails in both ExecuteStatement and ExecuteTransaction.
 */
#include "tests/fakes/ddb_fake_table.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

namespace vex::testing {
namespace {

constexpr char kDescription[] = R"({"Table":{"TableName":"Music","TableStatus":"ACTIVE",
"AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"},
{"AttributeName":"sk","AttributeType":"N"},{"AttributeName":"title","AttributeType":"S"}],
"KeySchema":[{"AttributeName":"pk","KeyType":"HASH"},{"AttributeName":"sk","KeyType":"RANGE"}],
"GlobalSecondaryIndexes":[{"IndexName":"byTitle","KeySchema":[{"AttributeName":"title","KeyType":"HASH"}],
"Projection":{"ProjectionType":"ALL"},"IndexStatus":"ACTIVE"}],
"ItemCount":0,"TableSizeBytes":0,"CreationDateTime":1700000000.5}})";

// For i = 7 the item has pk "artist-7", sk 7, title "Song 7", plays "21.5" and live false. The i %
// 100 makes items 5 and 105 share a partition key.
void AppendItem(std::string &out, std::int64_t i) {
  char buf[256];
  std::snprintf(
      buf, sizeof buf,
      R"({"pk":{"S":"artist-%lld"},"sk":{"N":"%lld"},"title":{"S":"Song %lld"},)"
      R"("tags":{"SS":["a","b"]},"meta":{"M":{"plays":{"N":"%lld.5"},"live":{"BOOL":%s}}}})",
      static_cast<long long>(i % 100), static_cast<long long>(i), static_cast<long long>(i),
      static_cast<long long>(i * 3), i % 2 == 0 ? "true" : "false");
  out += buf;
}

} // namespace

void ServeDdbFakeTable(AwsFake &fake, DdbFakeTableOptions opts) {
  fake.On("DynamoDB_20120810.DescribeTable", [](const FakeRequest &r) {
    auto req = nlohmann::json::parse(r.body, nullptr, false);
    // Any other name, or a body that is not an object, is answered like an absent table.
    if (!req.is_object() || req.value("TableName", "") != "Music") {
      return AwsFake::Error(400, "ResourceNotFoundException", "Requested resource not found");
    }
    return FakeReply{200, kDescription};
  });
  fake.On("DynamoDB_20120810.ListTables", [](const FakeRequest &r) {
    auto req = nlohmann::json::parse(r.body, nullptr, false);
    // A call without ExclusiveStartTableName gets "Albums" and a LastEvaluatedTableName; the
    // follow-up gets "Music" with none, so a full listing takes two calls.
    if (req.is_object() && req.contains("ExclusiveStartTableName")) {
      return FakeReply{200, R"({"TableNames":["Music"]})"};
    }
    return FakeReply{200, R"({"TableNames":["Albums"],"LastEvaluatedTableName":"Albums"})"};
  });
  fake.On("DynamoDB_20120810.ExecuteStatement", [opts](const FakeRequest &r) {
    auto req = nlohmann::json::parse(r.body, nullptr, false);
    if (!req.is_object() || !req.contains("Statement")) {
      return AwsFake::Error(400, "ValidationException", "1 validation error detected");
    }
    const std::string stmt = req["Statement"].get<std::string>();
    // Checked before the SELECT test, so it fails non-SELECT statements too.
    if (stmt.find("Nope") != std::string::npos) {
      return AwsFake::Error(400, "ResourceNotFoundException", "Requested resource not found");
    }
    // rfind with position 0 tests a prefix, and only "SELECT" or "select" counts; the table named
    // in the statement is never read.
    if (stmt.rfind("SELECT", 0) != 0 && stmt.rfind("select", 0) != 0) {
      return FakeReply{200, R"({"Items":[]})"};
    }
    std::int64_t pos =
        req.contains("NextToken") ? std::stoll(req["NextToken"].get<std::string>()) : 0;
    std::int64_t limit = opts.pageSize;
    if (req.contains("Limit")) {
      // Limit can lower the page size but never raise it above opts.pageSize.
      limit = std::min<std::int64_t>(limit, req["Limit"].get<std::int64_t>());
    }
    // With 45 items and pageSize 20 the pages are [0,20) with token "20", [20,40) with token "40",
    // and [40,45) with none.
    const std::int64_t end = std::min(opts.items, pos + limit);
    std::string body = "{\"Items\":[";
    body.reserve(static_cast<std::size_t>(end - pos) * 160 + 64);
    for (std::int64_t i = pos; i < end; ++i) {
      if (i > pos) {
        body += ',';
      }
      AppendItem(body, i);
    }
    body += ']';
    // NextToken is written only while items remain past this page.
    if (end < opts.items) {
      body += ",\"NextToken\":\"" + std::to_string(end) + "\"";
    }
    body += '}';
    return FakeReply{200, std::move(body)};
  });
  fake.On("DynamoDB_20120810.ExecuteTransaction", [](const FakeRequest &r) {
    auto req = nlohmann::json::parse(r.body, nullptr, false);
    if (!req.is_object() || !req.contains("TransactStatements")) {
      return AwsFake::Error(400, "ValidationException", "1 validation error detected");
    }
    for (const auto &s : req["TransactStatements"]) {
      // An entry without "Statement" is read as the empty text and passes.
      if (s.value("Statement", "").find("Nope") != std::string::npos) {
        return AwsFake::Error(400, "TransactionCanceledException",
                              "Transaction cancelled, please refer cancellation reasons for "
                              "specific reasons [ValidationError, None]");
      }
    }
    // The transaction is accepted and changes nothing.
    return FakeReply{200, "{}"};
  });
}

} // namespace vex::testing
