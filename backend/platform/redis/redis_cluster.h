#pragma once

// A client of a Redis Cluster: the slot table from CLUSTER SLOTS, one pooled
// client per node, commands routed by the slot of their key, MOVED and ASK
// followed (at most 3 redirects), TRYAGAIN retried, pipelines split per node.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/redis/redis_client.h"

namespace vex::redis {

inline constexpr int kClusterSlots = 16384;

// CRC16 (XMODEM) of the key, or of its hash tag: the part between the first
// "{" and the next "}" when that part is not empty.
std::uint16_t KeySlot(std::string_view key);

// The argument that routes a command: its first key, or -1 for a command
// without keys (which any master serves).
int CommandKeyIndex(const Argv &argv);

struct ClusterOptions {
  std::vector<std::string> seeds; // "host:port"
  ConnOptions conn;               // the database is always 0
  std::size_t maxIdlePerNode = 16;
};

class ClusterClient : public Cmdable {
public:
  explicit ClusterClient(ClusterOptions opts);
  ~ClusterClient() override;

  Result<Reply> Do(const ContextPtr &ctx, const Argv &argv) override;
  Result<std::vector<Reply>> Pipeline(const ContextPtr &ctx,
                                      const std::vector<Argv> &cmds) override;
  Status Close() override;
  // Sent to the master of the first command's key, following MOVED.
  Result<std::vector<Reply>> Transaction(const ContextPtr &ctx,
                                         const std::vector<Argv> &cmds) override;

  // Runs fn with the client of each master, one after another, in the order
  // of their addresses; the first error ends the walk.
  Status ForEachMaster(const ContextPtr &ctx,
                       const std::function<Status(const std::shared_ptr<Client> &)> &fn);
  // Reads the slot table again from the first node that answers.
  Status Refresh(const ContextPtr &ctx);

private:
  std::shared_ptr<Client> nodeClient(const std::string &addr);
  // The node that owns slot, reading the table first when it is stale.
  Result<std::string> owner(const ContextPtr &ctx, int slot);
  Result<std::string> anyMaster(const ContextPtr &ctx);
  Status ensureTable(const ContextPtr &ctx);
  // Follows redirects starting at addr.
  Result<Reply> send(const ContextPtr &ctx, const Argv &argv, std::string addr);

  const ClusterOptions opts_;
  std::mutex mu_; // guards everything below
  bool closed_ = false;
  bool stale_ = true;
  std::vector<std::string> slotOwner_; // kClusterSlots entries; empty text: unknown
  std::vector<std::string> masters_;   // sorted
  std::map<std::string, std::shared_ptr<Client>, std::less<>> nodes_;
};

} // namespace vex::redis
