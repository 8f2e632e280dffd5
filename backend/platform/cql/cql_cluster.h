#pragma once

// How a session reaches a cluster, and what it reports of the cluster's
// nodes.

#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/platform/cql/cql_message.h"
#include "backend/platform/result.h"
#include "backend/platform/secret_bytes.h"

namespace vex::cql {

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

struct NodeInfo {
  std::string address; // dial text
  std::string datacenter;
  std::vector<std::string> tokens;
  bool up = false;
};

} // namespace vex::cql
