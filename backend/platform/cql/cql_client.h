#pragma once

// A small client of the CQL native protocol, version 4, over TCP or TLS.
//
// A Session holds one connection per node of the cluster, found through a
// control connection that reads system.local and system.peers, and one I/O
// thread that does every read and write of every connection; callers only
// queue frames and wait for their answers under their Context and the
// session's request time limit. Each connection multiplexes requests by
// stream id. A request that is cancelled or times out abandons its stream:
// the id stays reserved until the late answer arrives and is dropped, so it
// can never be taken for the answer of a later request.
//
// Nothing is retried, except an EXECUTE that a node answers Unprepared (the
// statement is prepared again there, once) and a frame that was never
// written before its connection closed (sent once more on another node).
//
// With TLS the caller's verify function checks the peer inside the
// handshake, so no CQL byte, and so no password, reaches a node that fails
// it; there is no fall-back without verification.

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/platform/context.h"
#include "backend/platform/cql/cql_bound.h"
#include "backend/platform/cql/cql_type.h"
#include "backend/platform/result.h"
#include "backend/platform/secret_bytes.h"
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

// The session could reach no node: none of the contact points answered, or
// no node is left in the pool.
bool IsNoHostAvailable(const Error &err);

struct TLSOptions {
  // One client context for every connection; the client sets no verification
  // of its own on it and relies on verify alone.
  std::shared_ptr<SSL_CTX> context;
  // Called inside the handshake with the node's address text and the
  // certificates it sent (DER, its own first); an error fails the handshake
  // with that error's text.
  std::function<Status(const std::string &nodeAddress, const std::vector<std::string> &derChain)>
      verify;
};

struct ClusterConfig {
  // Dial texts "host:port", an IPv6 host between brackets.
  std::vector<std::string> contactPoints;
  // The keyspace every connection selects, as it goes between double quotes
  // (any double quote inside already doubled); empty for none.
  std::string keyspace;
  std::uint16_t consistency = kLocalOne;
  std::chrono::milliseconds connectTimeout{15000};
  std::chrono::milliseconds requestTimeout{11000};
  // Password authentication when user is not empty.
  std::string user;
  SecretBytes password;
  // Nodes of this datacenter are preferred; empty: plain round robin.
  // A prepared statement whose partition key is bound goes to a node that
  // owns the key's token first (Murmur3 partitioner only), the local
  // datacenter's owner when there is one.
  std::string localDatacenter;
  std::shared_ptr<const TLSOptions> tls;
  // Frames whose body is longer close their connection.
  std::size_t maxFrameBody = 256u << 20;
};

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

struct NodeInfo {
  std::string address; // dial text
  std::string datacenter;
  std::vector<std::string> tokens;
  bool up = false;
};

class Connection;

class Session : public std::enable_shared_from_this<Session> {
public:
  // Connects to the cluster within the connect time limit per connection,
  // under ctx. The config is copied.
  static Result<std::shared_ptr<Session>> Open(const ClusterConfig &config, const ContextPtr &ctx);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  // A statement as text. Every page carries its metadata.
  Result<QueryResult> Query(const ContextPtr &ctx, std::string_view cql, const QueryParams &params);
  // Prepared once per session and text; the answer is shared.
  Result<std::shared_ptr<const Prepared>> Prepare(const ContextPtr &ctx, std::string_view cql);
  Result<QueryResult> Execute(const ContextPtr &ctx, const std::shared_ptr<const Prepared> &stmt,
                              const QueryParams &params);
  // A logged batch of statement texts without values.
  // Its result is Void, or Rows with the [applied] column of a conditional one.
  Result<QueryResult> Batch(const ContextPtr &ctx, const std::vector<std::string> &statements,
                            std::optional<std::uint16_t> consistency = std::nullopt);

  // Ends every connection; waiting requests fail. Safe from any thread, more
  // than once.
  void Close();
  bool Closed() const { return closed_.load(); }
  std::vector<NodeInfo> Nodes() const;

  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);

private:
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> closed_{false};
};

} // namespace vex::cql
