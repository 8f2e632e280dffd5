#pragma once

// The control connection's view of the cluster: the nodes that
// system.local and system.peers name, their datacenters and tokens, and
// the partitioner.

#include <chrono>
#include <string>
#include <vector>

#include "backend/platform/context.h"
#include "backend/platform/cql/cql_cluster.h"
#include "backend/platform/cql/cql_connection.h"

namespace vex::cql {

struct Topology {
  // The control node first, up; then each peer with an address of its own.
  std::vector<NodeInfo> nodes;
  std::string partitioner;
};

// Reads the system tables over control within limit; a read that fails
// leaves out what it would have told.
Topology readTopology(Connection &control, const ContextPtr &ctx, std::chrono::milliseconds limit);

} // namespace vex::cql
