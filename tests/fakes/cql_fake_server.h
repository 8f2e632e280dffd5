#pragma once

// A CQL server for tests, in process on a loopback address, speaking native
// protocol v4 by a codec of its own (written from the protocol document, not
// from the client's code, so that the two can disagree).
//
// Statements are routed by their text, trimmed of white space: a handler
// registered for the exact text answers; any other text answers a syntax
// error, so stray traffic fails loudly. Tables answer with rows paged by the
// page size the request asks for, with knobs for servers that page loosely.
// The system tables the sidecar reads are built in and can be replaced.

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vex::fakes {

// A type option as the protocol writes it.
using CqlTypeBytes = std::string;
CqlTypeBytes CqlType(std::uint16_t id);
CqlTypeBytes CqlText();
CqlTypeBytes CqlInt();
CqlTypeBytes CqlBigint();
CqlTypeBytes CqlBoolean();
CqlTypeBytes CqlInet();
CqlTypeBytes CqlUuid();
CqlTypeBytes CqlList(const CqlTypeBytes &element);
CqlTypeBytes CqlSet(const CqlTypeBytes &element);
CqlTypeBytes CqlMap(const CqlTypeBytes &key, const CqlTypeBytes &value);
CqlTypeBytes CqlCustom(const std::string &className);

// A cell's bytes; none is null.
using CqlCell = std::optional<std::string>;
CqlCell CellText(const std::string &s);
CqlCell CellInt(std::int32_t v);
CqlCell CellBigint(std::int64_t v);
CqlCell CellBoolean(bool v);
CqlCell CellInet(const std::string &address);
CqlCell CellList(const std::vector<CqlCell> &items);
CqlCell CellMap(const std::vector<std::pair<CqlCell, CqlCell>> &entries);

struct CqlFakeColumn {
  std::string name;
  CqlTypeBytes type;
};

struct CqlFakeTable {
  std::string keyspace = "ks";
  std::string name = "t";
  std::vector<CqlFakeColumn> columns;
  std::vector<std::vector<CqlCell>> rows;
};

// An error with the extras its code carries, written correctly for the code.
struct CqlFakeError {
  std::int32_t code = 0x2000;
  std::string message;
  std::string extras; // already encoded
  static CqlFakeError Syntax(const std::string &m);
  static CqlFakeError Invalid(const std::string &m);
  static CqlFakeError Unauthorized(const std::string &m);
  static CqlFakeError Unavailable(const std::string &m);
  static CqlFakeError WriteTimeout(const std::string &m);
  static CqlFakeError ReadTimeout(const std::string &m);
  static CqlFakeError AlreadyExists(const std::string &m, const std::string &ks,
                                    const std::string &table);
  static CqlFakeError Unprepared(const std::string &m, const std::string &id);
  static CqlFakeError BadCredentials(const std::string &m);
};

struct CqlFakeRequest {
  std::string query;
  std::string keyspace; // of the connection
  std::vector<CqlCell> values;
  std::int32_t pageSize = 0; // 0: none asked
  std::string pagingState;
  std::uint16_t consistency = 0;
  bool prepared = false;
  std::string node; // the address of the node that serves it
};

struct CqlFakeResponse {
  enum class Kind { Void, Rows, SetKeyspace, SchemaChange, Error, Silence, Drop };
  Kind kind = Kind::Void;
  // Shared, so that a large table is not copied for every page.
  std::shared_ptr<const CqlFakeTable> table;
  // Rows: serve pages of this many rows whatever was asked (0: as asked).
  std::int32_t pageSizeOverride = 0;
  // Rows: when a page ends at row emptyAt, this many empty pages that each
  // carry a next state follow before the rows go on (or end).
  std::int32_t emptyAt = -1;
  std::int32_t emptyPages = 0;
  std::string keyspace;
  CqlFakeError error;
  std::chrono::milliseconds delay{0};
  std::vector<std::string> warnings;
  bool tracing = false;
  bool customPayload = false;
  // After the answer, a frame on this stream, which no request waits on.
  int rogueStream = -1;

  static CqlFakeResponse Void() { return {}; }
  static CqlFakeResponse Rows(CqlFakeTable t);
  static CqlFakeResponse Rows(std::shared_ptr<const CqlFakeTable> t);
  static CqlFakeResponse Fail(CqlFakeError e);
  static CqlFakeResponse Schema();
};

using CqlFakeHandler = std::function<CqlFakeResponse(const CqlFakeRequest &)>;

struct CqlFakeOptions {
  std::string address = "127.0.0.1";
  int port = 0; // 0: any free port
  // Authentication is asked for when user is not empty.
  std::string user;
  std::string password;
  std::string authenticator = "org.apache.cassandra.auth.PasswordAuthenticator";
  std::shared_ptr<SSL_CTX> tls; // a server context; none: plain TCP
  std::string datacenter = "dc1";
  std::string releaseVersion = "4.1.5";
  std::string clusterName = "Fake Cluster";
  std::string scyllaVersion; // non-empty: system.versions answers it
  // The node's tokens in system.local, decimal texts of the Murmur3
  // partitioner.
  std::vector<std::string> tokens = {"0"};
  bool silentStartup = false; // STARTUP is read and never answered
  std::chrono::milliseconds startupDelay{0};
  bool silent = false; // nothing is ever answered
};

class CqlFakeServer {
public:
  explicit CqlFakeServer(CqlFakeOptions options = {});
  ~CqlFakeServer();
  CqlFakeServer(const CqlFakeServer &) = delete;
  CqlFakeServer &operator=(const CqlFakeServer &) = delete;

  int port() const { return port_; }
  std::string dial() const;
  const CqlFakeOptions &options() const { return options_; }

  void On(const std::string &query, CqlFakeHandler handler);
  void OnRows(const std::string &query, CqlFakeTable table);
  // Bind markers of a prepared statement: (name, type) in order, and which
  // of them hold the partition key's components.
  void SetMarkers(const std::string &query, std::vector<CqlFakeColumn> markers,
                  std::vector<std::uint16_t> partitionKey = {});
  // Every prepared id is forgotten: the next EXECUTE answers Unprepared.
  void ForgetPrepared();
  // A row of system.peers.
  void AddPeer(const std::string &address, const std::string &datacenter,
               std::vector<std::string> tokens = {});
  // The answer of every BATCH.
  void OnBatch(CqlFakeHandler handler);

  // What arrived, in order.
  std::vector<std::string> Queries() const;
  std::vector<std::vector<std::string>> Batches() const;
  int Startups() const { return startups_.load(); }
  int Prepares() const { return prepares_.load(); }
  int Connections() const { return connections_.load(); }
  // Connections the client has closed.
  int Disconnects() const { return disconnects_.load(); }
  // Set by the server when a TLS handshake failed.
  int FailedHandshakes() const { return failedHandshakes_.load(); }

  struct Conn;

private:
  void acceptLoop();
  void serve(std::shared_ptr<Conn> c);
  void handle(const std::shared_ptr<Conn> &c, std::uint8_t opcode, std::int16_t stream,
              const std::string &body);
  CqlFakeResponse route(const CqlFakeRequest &r);
  void respond(const std::shared_ptr<Conn> &c, std::int16_t stream, const CqlFakeRequest &req,
               const CqlFakeResponse &resp);

  CqlFakeOptions options_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mu_; // guards everything below
  std::map<std::string, CqlFakeHandler> handlers_;
  std::map<std::string, std::vector<CqlFakeColumn>> markers_;
  std::map<std::string, std::vector<std::uint16_t>> partitionKeys_;
  std::map<std::string, std::string> preparedIds_; // id -> query
  struct Peer {
    std::string address, datacenter;
    std::vector<std::string> tokens;
  };
  std::vector<Peer> peers_;
  CqlFakeHandler batchHandler_;
  std::vector<std::string> queries_;
  std::vector<std::vector<std::string>> batches_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;

  std::atomic<int> startups_{0};
  std::atomic<int> prepares_{0};
  std::atomic<int> connections_{0};
  std::atomic<int> disconnects_{0};
  std::atomic<int> failedHandshakes_{0};
};

} // namespace vex::fakes
