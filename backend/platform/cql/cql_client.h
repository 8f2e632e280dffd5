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

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/context.h"
#include "backend/platform/cql/cql_cluster.h"
#include "backend/platform/cql/cql_message.h"
#include "backend/platform/result.h"

namespace vex::cql {

// The session could reach no node: none of the contact points answered, or
// no node is left in the pool.
bool IsNoHostAvailable(const Error &err);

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
