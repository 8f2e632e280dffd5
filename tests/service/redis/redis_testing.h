/*
 * Builds the clients and manager options the Redis tests connect with: a direct client for seeding
 * data, and standalone, cluster and sentinel option sets filled from port lists and passwords.
 * Every password is wrapped in SecretBytes, and unique() yields key prefixes that differ per
 * process and per call.
 */
#pragma once

// Helpers of the Redis tests against the servers of scripts/services.sh.

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "backend/platform/context.h"
#include "backend/platform/redis/redis_client.h"
#include "backend/platform/secret_bytes.h"
#include "backend/service/redis/redis_manager.h"

namespace vex::testing {

// A key prefix no other test (or run) shares.
inline std::string unique(const std::string &what) {
  // The process id separates concurrent runs and the steady clock count separates calls within one
  // run; the trailing colon lets callers append key names directly.
  return "vex:" + what + ":" + std::to_string(::getpid()) + ":" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ":";
}

inline ContextPtr bg() { return Context::Background(); }

// Splits at every comma and keeps empty pieces: "7000,,7002" gives three entries with an empty
// middle one, and an empty list gives one empty entry.
inline std::vector<std::string> ports(const std::string &list) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // The loop also runs when i equals the size, so a trailing comma yields a final empty entry.
  while (i <= list.size()) {
    auto c = list.find(',', i);
    out.push_back(list.substr(i, c == std::string::npos ? std::string::npos : c - i));
    if (c == std::string::npos) {
      break;
    }
    i = c + 1;
  }
  return out;
}

// A plain client for setting up data behind the manager's back.
inline std::shared_ptr<redis::Client> direct(const std::string &addr, const std::string &password,
                                             std::int64_t db = 0) {
  redis::ClientOptions o;
  o.addr = addr;
  o.conn.pass = SecretBytes(std::string_view(password));
  o.conn.db = db;
  return std::make_shared<redis::Client>(std::move(o));
}

inline redisOptions standalone(const std::string &port, const std::string &password) {
  redisOptions o;
  o.topology = kRedisTopologyStandalone;
  o.host = "127.0.0.1";
  // std::stoll throws on a port that is not a number.
  o.port = std::stoll(port);
  o.pass = SecretBytes(std::string_view(password));
  return o;
}

// The list must hold at least two ports, as the seed is taken from index 1.
inline redisOptions clusterOptions(const std::string &portList, const std::string &password) {
  redisOptions o;
  o.topology = kRedisTopologyCluster;
  o.pass = SecretBytes(std::string_view(password));
  // Only one seed: the others are learned from the cluster.
  o.clusterNodes = {"127.0.0.1:" + ports(portList)[1]};
  return o;
}

inline redisOptions sentinelOptions(const std::string &masterName,
                                    const std::vector<std::string> &sentinelNodes,
                                    const std::string &sentinelPassword,
                                    const std::string &dataPassword) {
  redisOptions o;
  o.topology = kRedisTopologySentinel;
  o.port = 1; // plays no part
  o.masterName = masterName;
  o.sentinelNodes = sentinelNodes;
  // The sentinels and the data nodes are given separate passwords.
  o.sentinelPassword = SecretBytes(std::string_view(sentinelPassword));
  o.pass = SecretBytes(std::string_view(dataPassword));
  return o;
}

} // namespace vex::testing
