#pragma once

// Where a request goes: the token ring of the nodes' tokens and the local
// datacenter's preference over round robin.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/platform/cql/cql_bound.h"
#include "backend/platform/cql/cql_connection.h"
#include "backend/platform/cql/cql_message.h"
#include "backend/platform/cql/cql_token.h"

namespace vex::cql {

// Guarded by the session's lock over its connections, but for next.
struct RoutingPolicy {
  // Nodes of this datacenter are preferred; empty: plain round robin.
  std::string localDatacenter;
  // Empty when the cluster's partitioner is not known here or no node told
  // its tokens: every request then goes by round robin.
  TokenRing ring;
  std::atomic<std::uint64_t> next{0};

  // With a token: the first live node of the local datacenter in ring order
  // from the token's owner. Walking the ring so finds the owner itself, and
  // when it is down or remote the node after it, which is the next replica of
  // simple replication and, per datacenter, of network-topology replication
  // (racks aside). Otherwise, and when no such node is up: round robin over the
  // live connections, the local datacenter's first.
  std::shared_ptr<Connection> pick(const std::vector<std::shared_ptr<Connection>> &conns,
                                   const Connection *avoid, std::optional<std::int64_t> token);
};

// The token of the partition key bound in values, when the statement names
// its key's markers and each is bound to a value that is not null.
std::optional<std::int64_t> routingToken(const Prepared &stmt,
                                         const std::vector<BoundValue> &values);

} // namespace vex::cql
