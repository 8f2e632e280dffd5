#pragma once

// Redis clients over pools of connections: a client of one server, found
// either at a fixed address or as the master that sentinels name, and (in
// redis_cluster.h) a client of a cluster. All are safe for concurrent use.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/platform/context.h"
#include "backend/platform/redis/redis_conn.h"
#include "backend/platform/redis/resp.h"
#include "backend/platform/result.h"
#include "backend/platform/secret_bytes.h"

namespace vex::redis {

// The command interface shared by every client.
class Cmdable {
public:
  virtual ~Cmdable() = default;
  // One command. An error reply of the server is a Reply of type kError;
  // only transport and client failures are errors.
  virtual Result<Reply> Do(const ContextPtr &ctx, const Argv &argv) = 0;
  // Replies in the order of cmds, error replies among them as Replies.
  virtual Result<std::vector<Reply>> Pipeline(const ContextPtr &ctx,
                                              const std::vector<Argv> &cmds) = 0;
  // Wakes what is in flight, drops every connection; later calls fail.
  virtual Status Close() = 0;

  // Do, with an error reply turned into an error carrying the server's text.
  Result<Reply> Cmd(const ContextPtr &ctx, const Argv &argv);
  // cmds between MULTI and EXEC on one connection: the replies of EXEC, one
  // per command (error replies among them as Replies). A command the server
  // refuses to queue aborts the whole transaction with that command's error.
  // On a cluster every command must name keys of the first one's slot.
  virtual Result<std::vector<Reply>> Transaction(const ContextPtr &ctx,
                                                 const std::vector<Argv> &cmds);
};

// MULTI, cmds..., EXEC.
std::vector<Argv> WrapInMulti(const std::vector<Argv> &cmds);
// The replies of one MULTI, cmds..., EXEC pipeline turned into EXEC's
// replies, or the error that ended the transaction.
Result<std::vector<Reply>> ExecReplies(std::vector<Reply> replies);

struct ClientOptions {
  std::string addr; // "host:port" of the server; unused with a master name
  // Sentinel: the master is the one these sentinels name.
  std::string masterName;
  std::vector<std::string> sentinelAddrs;
  std::string sentinelUser;
  SecretBytes sentinelPass;
  ConnOptions conn; // login, database, time-outs and TLS of the data node
  std::size_t maxIdle = 16;
};

inline constexpr char kErrClientClosed[] = "redis: client is closed";

class Client : public Cmdable {
public:
  explicit Client(ClientOptions opts);
  ~Client() override;

  Result<Reply> Do(const ContextPtr &ctx, const Argv &argv) override;
  Result<std::vector<Reply>> Pipeline(const ContextPtr &ctx,
                                      const std::vector<Argv> &cmds) override;
  Status Close() override;

  // A copy of the settings this client was made with.
  ClientOptions Options() const { return opts_; }
  // The configured address; for a sentinel client the master last found.
  std::string Addr() const;

private:
  Result<std::unique_ptr<Conn>> acquire(const ContextPtr &ctx);
  void release(std::unique_ptr<Conn> c);
  Result<HostPort> resolveMaster(const ContextPtr &ctx);
  // Forgets the master a sentinel named and the connections to it.
  void forgetMaster();
  bool sentinel() const { return !opts_.masterName.empty(); }

  const ClientOptions opts_;
  ContextPtr closer_;     // cancelled by Close
  mutable std::mutex mu_; // guards idle_, closed_ and master_
  std::vector<std::unique_ptr<Conn>> idle_;
  bool closed_ = false;
  std::optional<HostPort> master_;
};

} // namespace vex::redis
