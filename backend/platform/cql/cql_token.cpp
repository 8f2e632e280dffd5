/*
 * Computes partition tokens as the Murmur3 partitioner does and keeps a sorted ring of node tokens
 * for finding replicas. Murmur3Token hashes 16-byte blocks, folds in a sign-extended tail and then
 * finalises. RoutingKeyOf builds the bytes it hashes from the key components. TokenRing collects
 * each node's decimal tokens through Add and answers ReplicasOf by walking the sorted ring from a
 * token, wrapping around at the end.
 */
#include "backend/platform/cql/cql_token.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace vex::cql {

namespace {

constexpr std::uint64_t kC1 = 0x87c37b91114253d5ULL;
constexpr std::uint64_t kC2 = 0x4cf5ad432745937fULL;

// r is 27, 31 or 33 at every call here, so neither shift reaches 64.
std::uint64_t rotl(std::uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }

// One half's key word before it joins its hash word.
std::uint64_t scramble(std::uint64_t k, std::uint64_t first, int r, std::uint64_t second) {
  return rotl(k * first, r) * second;
}

std::uint64_t fmix(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

// Reads eight bytes as a little-endian word whatever the host's byte order, starting from the last
// byte so each earlier byte ends up lower.
std::uint64_t littleEndian64(const std::uint8_t *p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) {
    v = v << 8 | p[i];
  }
  return v;
}

// A tail byte as the partitioner reads it: a signed byte widened to 64 bits,
// so bytes of 0x80 and above set every higher bit.
std::uint64_t signedByte(std::uint8_t b) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(b)));
}

} // namespace

std::int64_t Murmur3Token(const std::uint8_t *data, std::size_t size) {
  if (size == 0) {
    return std::numeric_limits<std::int64_t>::min();
  }
  std::uint64_t h1 = 0, h2 = 0;
  const std::size_t blocks = size / 16;
  for (std::size_t i = 0; i < blocks; ++i) {
    h1 ^= scramble(littleEndian64(data + i * 16), kC1, 31, kC2);
    h1 = rotl(h1, 27);
    h1 += h2;
    h1 = h1 * 5 + 0x52dce729;
    h2 ^= scramble(littleEndian64(data + i * 16 + 8), kC2, 33, kC1);
    h2 = rotl(h2, 31);
    h2 += h1;
    h2 = h2 * 5 + 0x38495ab5;
  }
  const std::uint8_t *tail = data + blocks * 16;
  const std::size_t rest = size & 15;
  std::uint64_t k1 = 0, k2 = 0;
  // Tail bytes 9 to 15 fill k2, with byte 9 at the lowest position: with rest 10, tail[9] shifts
  // by 8 and tail[8] by 0.
  for (std::size_t i = rest; i > 8; --i) {
    k2 ^= signedByte(tail[i - 1]) << (8 * (i - 9));
  }
  if (rest > 8) {
    h2 ^= scramble(k2, kC2, 33, kC1);
  }
  // The first eight tail bytes, or fewer, fill k1 the same way; k2 is folded into h2 before k1
  // reaches h1.
  for (std::size_t i = std::min<std::size_t>(rest, 8); i > 0; --i) {
    k1 ^= signedByte(tail[i - 1]) << (8 * (i - 1));
  }
  if (rest > 0) {
    h1 ^= scramble(k1, kC1, 31, kC2);
  }
  // Mixing in the byte count keeps keys that differ only by trailing zero bytes apart, since zero
  // bytes add nothing to k1 or k2.
  h1 ^= size;
  h2 ^= size;
  h1 += h2;
  h2 += h1;
  h1 = fmix(h1);
  h2 = fmix(h2);
  h1 += h2;
  const auto token = static_cast<std::int64_t>(h1);
  // The lowest token stands for "before every key" and is never a key's.
  return token == std::numeric_limits<std::int64_t>::min()
             ? std::numeric_limits<std::int64_t>::max()
             : token;
}

Bytes RoutingKeyOf(const std::vector<Bytes> &components) {
  // A single component is hashed bare, with no length and no trailing zero.
  if (components.size() == 1) {
    return components[0];
  }
  Bytes out;
  for (const Bytes &c : components) {
    // The length goes big-endian into two bytes; routingToken refuses composite components over
    // 65535 bytes before they get here.
    out.push_back(static_cast<std::uint8_t>(c.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(c.size()));
    out.insert(out.end(), c.begin(), c.end());
    out.push_back(0);
  }
  return out;
}

void TokenRing::Add(const std::string &node, const std::vector<std::string> &tokens) {
  std::size_t index = 0;
  // Nodes are matched by name, so adding a node twice reuses its index and appends its tokens
  // again.
  while (index < nodes_.size() && nodes_[index] != node) {
    ++index;
  }
  if (index == nodes_.size()) {
    nodes_.push_back(node);
  }
  for (const std::string &t : tokens) {
    std::int64_t v = 0;
    const char *end = t.data() + t.size();
    const auto [ptr, ec] = std::from_chars(t.data(), end, v);
    // from_chars must consume the whole text; text such as "12x", or a number out of range, is
    // skipped without failing the rest of the list.
    if (ec == std::errc() && ptr == end && !t.empty()) {
      ring_.emplace_back(v, index);
    }
  }
  // Sorting after each call keeps ring_ ordered by token, with ties broken by node index.
  std::sort(ring_.begin(), ring_.end());
}

std::vector<std::string> TokenRing::ReplicasOf(std::int64_t token) const {
  std::vector<std::string> out;
  if (ring_.empty()) {
    return out;
  }
  // Searching with index 0 finds the first entry whose token is at least the given token, which is
  // the owner: with tokens 10, 20 and 30, a token of 20 lands on 20 and a token of 25 on 30.
  auto at = std::lower_bound(ring_.begin(), ring_.end(), std::make_pair(token, std::size_t{0}));
  std::vector<bool> seen(nodes_.size(), false);
  // The walk stops once every node is listed or the ring has been walked once. Past the highest
  // token it wraps to the lowest, so in that example a token of 35 lands on 10.
  for (std::size_t step = 0; step < ring_.size() && out.size() < nodes_.size(); ++step) {
    if (at == ring_.end()) {
      at = ring_.begin();
    }
    if (!seen[at->second]) {
      seen[at->second] = true;
      out.push_back(nodes_[at->second]);
    }
    ++at;
  }
  return out;
}

} // namespace vex::cql
