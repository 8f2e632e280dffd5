#pragma once

// One connection to one Redis server: TCP (TCP_NODELAY) with an optional TLS
// layer, the handshake (AUTH, SELECT), single commands and pipelines.
//
// Every operation runs under the caller's Context and the connection's own
// time-outs. A Context that ends wakes a read or write blocked in the kernel:
// the socket is shut down from the Context's callback thread. After any
// transport failure, a time-out or a cancellation the connection is Broken()
// and must be thrown away, since a reply may still be on its way.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "backend/platform/context.h"
#include "backend/platform/redis/resp.h"
#include "backend/platform/result.h"
#include "backend/platform/secret_bytes.h"

namespace vex::redis {

using Argv = std::vector<std::string>;

// How connections speak TLS; built by the caller from its own settings.
struct TLSDialer {
  std::shared_ptr<SSL_CTX> ctx;
  // A new TLS session for a connection dialled to host (the bare host name or
  // address): server name indication and the host-name check are its job.
  // The caller takes ownership of the SSL.
  std::function<Result<SSL *>(SSL_CTX *ctx, std::string_view host)> newSession;
  // The text of a failed SSL_connect.
  std::function<Error(SSL *ssl, int ret)> handshakeError;
};

struct ConnOptions {
  std::chrono::milliseconds dialTimeout{10000};
  std::chrono::milliseconds readTimeout{30000};
  std::chrono::milliseconds writeTimeout{30000};
  std::shared_ptr<const TLSDialer> tls; // null: plain TCP
  std::string user;                     // empty: AUTH with the password only
  SecretBytes pass;                     // empty: no AUTH
  std::int64_t db = 0;                  // SELECT when not 0
  // Ends when the owning client closes: wakes and fails what is in flight.
  ContextPtr closer;
};

struct HostPort {
  std::string host;
  int port = 0;
  std::string Text() const;
};
// "host:port", "[v6]:port"; the port must be 1..65535.
Result<HostPort> ParseHostPort(std::string_view addr);

class Conn {
public:
  // Connects, runs the TLS handshake and the login. The dial time-out bounds
  // the TCP connect and the TLS handshake together.
  static Result<std::unique_ptr<Conn>> Dial(const ContextPtr &ctx, const HostPort &addr,
                                            const ConnOptions &opts);
  ~Conn();
  Conn(const Conn &) = delete;
  Conn &operator=(const Conn &) = delete;

  // One command; an error reply of the server is a Reply, not a failure.
  Result<Reply> Do(const ContextPtr &ctx, const Argv &argv);
  // Sends every command in one write, then reads one reply per command.
  Result<std::vector<Reply>> Pipeline(const ContextPtr &ctx, const std::vector<Argv> &cmds);

  // True after a failure that leaves the stream in an unknown state.
  bool Broken() const { return broken_; }
  // Fit to be reused from a pool: not broken, and the server has neither
  // closed the connection nor sent anything unasked.
  bool Reusable();
  const HostPort &Addr() const { return addr_; }

private:
  Conn(int fd, HostPort addr, ConnOptions opts);
  Status connectTLS(const ContextPtr &ctx, Clock::time_point deadline);
  Status login(const ContextPtr &ctx);
  Status writeAll(const ContextPtr &ctx, std::string_view data);
  Result<Reply> readReply(const ContextPtr &ctx);
  Result<std::vector<Reply>> roundTrip(const ContextPtr &ctx, const std::string &bytes,
                                       std::size_t replies);
  // Waits until fd is ready for events; the error of a time-out or of the
  // context otherwise.
  Status wait(const ContextPtr &ctx, short events, Clock::time_point deadline, const char *op);
  Error ioError(const ContextPtr &ctx, const char *op, std::string_view detail);

  int fd_;
  HostPort addr_;
  ConnOptions opts_;
  SSL *ssl_ = nullptr;
  RespReader reader_;
  bool broken_ = false;
};

} // namespace vex::redis
