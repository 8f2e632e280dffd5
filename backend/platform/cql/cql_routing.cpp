/*
 * Chooses a connection for each request and computes the partition token that steers that choice.
 * routingToken serialises the bound partition-key values, strips their 4-byte length prefixes,
 * joins them into a routing key and hashes it. RoutingPolicy::pick then walks that token's
 * replicas for a usable local connection, and otherwise falls back to round robin.
 */
#include "backend/platform/cql/cql_routing.h"

#include <string>

#include "backend/platform/cql/cql_frame.h"

namespace vex::cql {

std::shared_ptr<Connection>
RoutingPolicy::pick(const std::vector<std::shared_ptr<Connection>> &conns, const Connection *avoid,
                    std::optional<std::int64_t> token) {
  // A connection qualifies when it is not the one to avoid, has finished connecting and is not
  // dead.
  auto usable = [&](const std::shared_ptr<Connection> &c) {
    return c.get() != avoid && c->state != Connection::State::Connecting && !c->dead();
  };
  auto isLocal = [&](const Connection &c) {
    return localDatacenter.empty() || c.datacenter == localDatacenter;
  };
  // ReplicasOf lists nodes in ring order, so the first usable local match is either the owner or
  // the nearest node after it.
  if (token && !ring.Empty()) {
    for (const std::string &node : ring.ReplicasOf(*token)) {
      for (auto &c : conns) {
        if (c->address() == node && usable(c) && isLocal(*c)) {
          return c;
        }
      }
    }
  }
  std::vector<std::shared_ptr<Connection>> local, remote;
  for (auto &c : conns) {
    if (!usable(c)) {
      continue;
    }
    (isLocal(*c) ? local : remote).push_back(c);
  }
  // Remote connections serve only when no local one is usable; with an empty localDatacenter every
  // connection counts as local. With three candidates, counter values 7 and 8 pick indexes 1 and
  // 2.
  auto &from = local.empty() ? remote : local;
  if (from.empty()) {
    return nullptr;
  }
  return from[next.fetch_add(1) % from.size()];
}

std::optional<std::int64_t> routingToken(const Prepared &stmt,
                                         const std::vector<BoundValue> &values) {
  if (stmt.pkIndexes.empty()) {
    return std::nullopt;
  }
  std::vector<Bytes> components;
  for (const std::uint16_t i : stmt.pkIndexes) {
    if (i >= values.size()) {
      return std::nullopt;
    }
    std::string cell;
    Writer w(cell);
    writeValue(w, values[i]);
    Reader r(reinterpret_cast<const std::uint8_t *>(cell.data()), cell.size());
    // writeValue emits a 32-bit length before the bytes; a negative length marks a null value,
    // which has no token.
    const std::int32_t n = r.i32();
    // A component of a composite key carries a 16-bit length.
    if (n < 0 || (stmt.pkIndexes.size() > 1 && n > 0xFFFF)) {
      return std::nullopt;
    }
    // Only the bytes after the 4-byte length go into the routing key.
    components.emplace_back(cell.begin() + 4, cell.end());
  }
  return Murmur3Token(RoutingKeyOf(components));
}

} // namespace vex::cql
