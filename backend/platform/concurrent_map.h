#pragma once

// A map safe for concurrent use. Values are copied out, never referenced
// under the lock, so callers never call into another component while holding
// it.

#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vex {

template <class K, class V> class ConcurrentMap {
public:
  std::optional<V> Get(const K &k) const {
    std::lock_guard lock(mu_);
    auto it = m_.find(k);
    if (it == m_.end())
      return std::nullopt;
    return it->second;
  }

  void Put(const K &k, V v) {
    std::lock_guard lock(mu_);
    m_.insert_or_assign(k, std::move(v));
  }

  // Inserts only when the key is free; answers whether it did.
  bool PutIfAbsent(const K &k, V v) {
    std::lock_guard lock(mu_);
    return m_.try_emplace(k, std::move(v)).second;
  }

  // Removes the entry only while it still holds this value (compared with
  // eq), so a newer entry under the same key survives a late cleanup.
  template <class Eq = std::equal_to<V>> bool EraseIfSame(const K &k, const V &v, Eq eq = {}) {
    std::lock_guard lock(mu_);
    auto it = m_.find(k);
    if (it == m_.end() || !eq(it->second, v))
      return false;
    m_.erase(it);
    return true;
  }

  // Removes and returns the entry.
  std::optional<V> Take(const K &k) {
    std::lock_guard lock(mu_);
    auto it = m_.find(k);
    if (it == m_.end())
      return std::nullopt;
    V v = std::move(it->second);
    m_.erase(it);
    return v;
  }

  std::vector<std::pair<K, V>> Snapshot() const {
    std::lock_guard lock(mu_);
    return {m_.begin(), m_.end()};
  }

private:
  mutable std::mutex mu_; // guards m_
  std::unordered_map<K, V> m_;
};

} // namespace vex
