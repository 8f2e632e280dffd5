#pragma once

// What requests carry and what answers decode into: consistency and error
// codes of the protocol, the rows of a page as the node sent them, results
// and prepared statements.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/platform/cql/cql_bound.h"
#include "backend/platform/cql/cql_type.h"
#include "backend/platform/result.h"
#include "backend/platform/value.h"

namespace vex::cql {

// Consistency codes of the protocol.
enum Consistency : std::uint16_t {
  kAny = 0x0000,
  kOne = 0x0001,
  kTwo = 0x0002,
  kThree = 0x0003,
  kQuorum = 0x0004,
  kAll = 0x0005,
  kLocalQuorum = 0x0006,
  kEachQuorum = 0x0007,
  kSerial = 0x0008,
  kLocalSerial = 0x0009,
  kLocalOne = 0x000A,
};

// Error codes of the protocol's ERROR message.
enum ServerErrorCode : std::int32_t {
  kServerError = 0x0000,
  kProtocolError = 0x000A,
  kBadCredentials = 0x0100,
  kUnavailable = 0x1000,
  kOverloaded = 0x1001,
  kIsBootstrapping = 0x1002,
  kTruncateError = 0x1003,
  kWriteTimeout = 0x1100,
  kReadTimeout = 0x1200,
  kReadFailure = 0x1300,
  kFunctionFailure = 0x1400,
  kWriteFailure = 0x1500,
  kSyntaxError = 0x2000,
  kUnauthorized = 0x2100,
  kInvalid = 0x2200,
  kConfigError = 0x2300,
  kAlreadyExists = 0x2400,
  kUnprepared = 0x2500,
};

// The server's error code carried by err or any error it wraps, or -1. A
// server error is an Error of kind kEngine whose engine code is "0x" and four
// hexadecimal digits.
std::int32_t ServerErrorCodeOf(const Error &err);

// One cell of a row: length < 0 is null.
struct CellRef {
  const std::uint8_t *data = nullptr;
  std::int32_t length = -1;
};

// The rows of one page, kept as the bytes the node sent.
class Rows {
public:
  std::vector<ColumnSpec> columns;
  std::int32_t count = 0;
  // Where the next page starts; empty when this is the last one.
  Bytes pagingState;

  // Calls fn with the cells of each row in order; stops at the first false
  // answer. Fails when the rows run past the bytes of the page.
  Status ForEach(const std::function<bool(const std::vector<CellRef> &)> &fn) const;

  std::shared_ptr<const Bytes> body; // the whole message body
  std::size_t rowsAt = 0;            // where the row content starts
};

enum class ResultKind : std::int32_t {
  Void = 0x0001,
  Rows = 0x0002,
  SetKeyspace = 0x0003,
  Prepared = 0x0004,
  SchemaChange = 0x0005,
};

struct QueryResult {
  ResultKind kind = ResultKind::Void;
  Rows rows;            // kind Rows
  std::string keyspace; // kind SetKeyspace
  // kind SchemaChange: change type, target and the names it concerns.
  std::string change, target;
  std::vector<std::string> names;
  std::vector<std::string> warnings;
};

struct QueryParams {
  // Absent: the session's consistency.
  std::optional<std::uint16_t> consistency;
  // 0 or less: no paging asked.
  std::int32_t pageSize = 0;
  Bytes pagingState;
  std::vector<BoundValue> values;
  // Sent on the control connection, the one that learned the cluster at
  // open, instead of by routing: the system tables are each node's own, so
  // reads that must agree (system.local and system.peers) ask one node.
  // Fails when that connection is gone.
  bool onControlNode = false;
};

struct Prepared {
  std::string query;
  Bytes id;
  std::vector<ColumnSpec> markers;
  // Which markers hold the partition key's components, in key order; empty
  // when the node named none.
  std::vector<std::uint16_t> pkIndexes;
  std::vector<ColumnSpec> resultColumns;
};

} // namespace vex::cql
