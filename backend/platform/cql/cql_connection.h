#pragma once

// One connection to one node: its socket or TLS stream, the state it is in
// from connecting to dead, and its stream table. Requests are queued as
// frames under stream ids; the session's I/O thread writes them, reads the
// answers and hands each to the request waiting on its id. A request that
// gives up leaves its id reserved until the late answer is dropped.

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/platform/context.h"
#include "backend/platform/cql/cql_cluster.h"
#include "backend/platform/cql/cql_frame.h"
#include "backend/platform/os.h"
#include "backend/platform/result.h"

namespace vex::cql {

// Engine code of a request whose frame never left: it may be sent elsewhere.
inline constexpr char kUnsentCode[] = "unsent";

inline Error brokenError(std::string text) {
  return Error(ErrorKind::kBrokenConnection, std::move(text));
}

// One request waiting for its answer.
struct Pending {
  std::mutex mu; // guards the fields below
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  std::optional<Result<Reply>> result;

  void finish(Result<Reply> r) {
    std::lock_guard<std::mutex> lock(mu);
    if (done) {
      return;
    }
    done = true;
    result.emplace(std::move(r));
    cv.notify_all();
  }
};

// Parses "host:port" or "[v6]:port".
bool splitDial(const std::string &dial, std::string &host, std::string &port);
std::string dialText(const std::string &host, const std::string &port);

// Makes every connection over context check its peer with its TLSOptions'
// verify function, inside the handshake.
void installPeerVerify(SSL_CTX *context);

class Connection {
public:
  enum class State { Connecting, Handshaking, Ready, Dead };

  // wake interrupts the poll of the I/O thread that serves the connection;
  // it outlives the connection.
  Connection(std::string address, std::string host, std::size_t maxBody, const os::WakeFd &wake);
  ~Connection() { closeHandles(); }

  const std::string &address() const { return address_; }
  const std::string &host() const { return host_; }

  // I/O thread and opener: the socket and TLS objects.
  int fd = -1;
  SSL *ssl = nullptr;
  std::shared_ptr<const TLSOptions> tls;
  std::string verifyError;
  std::atomic<State> state{State::Connecting};
  std::shared_ptr<Pending> connected = std::make_shared<Pending>();
  std::string datacenter; // set once before the connection serves requests

  bool dead();

  // Queues one frame; answers the Pending to wait on.
  Result<std::shared_ptr<Pending>> send(std::uint8_t opcode, const std::string &body);
  // The request of p gives up: its id stays taken until its answer comes.
  void abandon(const std::shared_ptr<Pending> &p);

  // Sends one frame (opcode 0 waits for the connection to be ready) and
  // waits for its answer within limit and ctx.
  Result<Reply> roundTrip(const ContextPtr &ctx, std::uint8_t opcode, const std::string &body,
                          std::chrono::milliseconds limit);
  // OPTIONS, STARTUP and the password exchange the node asks for.
  Status startup(const ContextPtr &ctx, const ClusterConfig &config);
  // Selects the config's keyspace, if any; a failure ends the open.
  Status useKeyspace(const ContextPtr &ctx, const ClusterConfig &config);

  // I/O thread: drives the connection on from whatever its socket is ready
  // for.
  void advance(short revents);
  bool wantsWrite();
  // I/O thread: writes what it can. False when the connection failed.
  bool flush();
  // I/O thread: reads what is there and hands out whole frames. False when
  // the connection failed.
  bool receive();

  // Fails every waiting request and marks the connection dead. Requests whose
  // frame never left may be sent again elsewhere.
  void fail(const std::string &why);
  void closeHandles();

private:
  void startHandshake();
  bool dispatch();

  const std::string address_;
  const std::string host_;
  const std::size_t maxBody_;
  const os::WakeFd &wake_;

  std::mutex mu_; // guards the request tables and the output below
  bool dead_ = false;
  std::unordered_map<std::int16_t, std::shared_ptr<Pending>> inflight_;
  std::vector<std::int16_t> freeIds_;
  std::string out_;
  std::size_t written_ = 0;
  // (end offset in the whole output, stream) of frames not yet fully written.
  std::deque<std::pair<std::size_t, std::int16_t>> unsent_;

  // I/O thread only.
  Bytes in_;
};

} // namespace vex::cql
