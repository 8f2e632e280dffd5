#pragma once

// Tokens of the Murmur3 partitioner and the ring of the nodes that own
// them, for sending a statement to a node that holds its partition.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/platform/value.h"

namespace vex::cql {

inline constexpr std::string_view kMurmur3Partitioner =
    "org.apache.cassandra.dht.Murmur3Partitioner";

// The token of a partition key's bytes: the first 64 bits of the x64
// 128-bit MurmurHash3 with seed 0, as the partitioner computes it (tail
// bytes sign-extended, the lowest value moved to the highest, an empty key
// the lowest token).
std::int64_t Murmur3Token(const std::uint8_t *data, std::size_t size);
inline std::int64_t Murmur3Token(const Bytes &key) { return Murmur3Token(key.data(), key.size()); }

// The partition key of a statement as the partitioner hashes it, from the
// serialised values of its components in key order: one component as it
// is, several each as a 16-bit length, the bytes and a zero byte.
Bytes RoutingKeyOf(const std::vector<Bytes> &components);

// Which node owns which tokens. A node owns the range from the token before
// its own (exclusive) to its own (inclusive); the ring wraps around.
class TokenRing {
public:
  // Tokens as the system tables give them, decimal texts; unreadable ones
  // are left out.
  void Add(const std::string &node, const std::vector<std::string> &tokens);
  bool Empty() const { return ring_.empty(); }
  // The nodes in ring order from the owner of token, each once.
  std::vector<std::string> ReplicasOf(std::int64_t token) const;

private:
  // (token, index into nodes_), sorted by token.
  std::vector<std::pair<std::int64_t, std::size_t>> ring_;
  std::vector<std::string> nodes_;
};

} // namespace vex::cql
