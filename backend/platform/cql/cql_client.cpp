/*
 * Runs a client session to a cluster over the native protocol. One I/O thread polls a wake
 * descriptor and every connection, while caller threads make round trips on connections picked by
 * the routing policy. Open starts that thread, takes the first contact point that answers as the
 * control connection, and reads the topology over it. It then opens the other nodes in parallel
 * and only afterwards installs the node list and token ring under mu. Prepared statements are
 * cached by query text and prepared again on a node that reports them unknown.
 */
#include "backend/platform/cql/cql_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "backend/platform/cql/cql_connection.h"
#include "backend/platform/cql/cql_control.h"
#include "backend/platform/cql/cql_frame.h"
#include "backend/platform/cql/cql_routing.h"
#include "backend/platform/cql/cql_token.h"
#include "backend/platform/os.h"

namespace vex::cql {

namespace {

// Engine code of the error of a request that found no node to go to.
constexpr char kNoHostsCode[] = "no-hosts";

// When the peers opened at once give up: the connect limit at most, and
// never more than nine tenths of what is left of the caller's deadline, so
// that a silent peer is given up in time for the session to be handed over
// without it.
Clock::time_point peerDeadline(const ContextPtr &ctx, std::chrono::milliseconds connectTimeout) {
  // With a 5 s connect limit and 4 s left on the caller's deadline, the result is now + 3.6 s.
  // With no deadline, or one already past, it is now plus the limit.
  auto peerEnd = Clock::now() + connectTimeout;
  if (const auto deadline = ctx->Deadline()) {
    const auto now = Clock::now();
    if (*deadline > now) {
      peerEnd = std::min(peerEnd, now + (*deadline - now) * 9 / 10);
    }
  }
  return peerEnd;
}

} // namespace

// State shared by the caller threads and the I/O thread. conns lists every connection, and dead
// ones stay listed until install removes them.
struct Session::Impl {
  ClusterConfig config;
  std::optional<os::WakeFd> wake; // interrupts the I/O thread's poll

  std::mutex mu; // guards conns, nodes, routing's ring and stopping
  std::vector<std::shared_ptr<Connection>> conns;
  std::shared_ptr<Connection> control; // guarded by mu; also in conns
  std::vector<NodeInfo> nodes;
  RoutingPolicy routing;
  bool stopping = false;
  std::thread io;

  std::mutex prepMu; // guards prepared
  // std::less<> lets a string_view look up an entry without building a string.
  std::map<std::string, std::shared_ptr<const Prepared>, std::less<>> prepared;

  void poke() { wake->Signal(); }

  // The steps of Session::Open.
  static Result<std::unique_ptr<Impl>> start(const ClusterConfig &config);
  Result<std::shared_ptr<Connection>> openControl(const ContextPtr &ctx);
  Status openPeers(Connection &control, const std::vector<NodeInfo> &nodes, const ContextPtr &ctx);
  void install(std::shared_ptr<Connection> controlConn, Topology topology);

  void loop();
  Result<std::shared_ptr<Connection>> connect(const std::string &dial, const ContextPtr &ctx);
  std::shared_ptr<Connection> pick(const Connection *avoid, std::optional<std::int64_t> token);
  Result<Reply> request(const ContextPtr &ctx, std::uint8_t opcode, const std::string &body,
                        std::shared_ptr<Connection> *used,
                        std::optional<std::int64_t> token = std::nullopt);
};

// Each pass copies the live connections under mu, then polls without the lock, so callers can add
// connections or queue frames meanwhile; poke() cuts a wait short. The one-second timeout makes a
// pass run even without a wake.
void Session::Impl::loop() {
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<Connection>> polled;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) {
        break;
      }
      polled.clear();
      for (auto &c : conns) {
        if (c->state != Connection::State::Dead) {
          polled.push_back(c);
        } else {
          c->closeHandles();
        }
      }
    }
    fds.clear();
    fds.push_back({wake->pollFd(), POLLIN, 0});
    for (auto &c : polled) {
      // Connecting waits for writability, which signals that the non-blocking connect finished.
      // Handshaking may need to read or write. A Ready connection asks for POLLOUT only while it
      // has output queued.
      short events = POLLIN;
      if (c->state == Connection::State::Connecting) {
        events = POLLOUT;
      } else if (c->state == Connection::State::Handshaking) {
        events = POLLIN | POLLOUT;
      } else if (c->wantsWrite()) {
        events |= POLLOUT;
      }
      fds.push_back({c->fd, events, 0});
    }
    const int n = ::poll(fds.data(), fds.size(), 1000);
    // A failed poll, such as one interrupted by a signal, simply starts the next pass.
    if (n < 0) {
      continue;
    }
    // Draining clears the wake, so the next poll does not return at once.
    if ((fds[0].revents & POLLIN) != 0) {
      wake->Drain();
    }
    // fds[0] is the wake descriptor, so polled[i] pairs with fds[i + 1].
    for (std::size_t i = 0; i < polled.size(); ++i) {
      Connection &c = *polled[i];
      if (c.dead()) {
        c.state = Connection::State::Dead;
        c.closeHandles();
        continue;
      }
      // A Ready connection with queued output is flushed even without an
      // event: the frame may have been queued after the poll began.
      if (fds[i + 1].revents != 0 || c.state == Connection::State::Ready) {
        c.advance(fds[i + 1].revents);
      }
    }
  }
  // After stopping, every listed connection, not only the ones last polled, is failed with the
  // close message and has its handles closed, on the I/O thread.
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard<std::mutex> lock(mu);
    all = conns;
  }
  for (auto &c : all) {
    c->fail("the session was closed");
    c->closeHandles();
  }
}

// Resolves dial and tries each returned address in turn, returning the last error when none works.
// A connection joins conns before its first round trip, since only the I/O thread drives its
// connect. It is then waited on through a round trip with opcode 0 under the connect limit.
Result<std::shared_ptr<Connection>> Session::Impl::connect(const std::string &dial,
                                                           const ContextPtr &ctx) {
  std::string host, port;
  if (!splitDial(dial, host, port)) {
    return Error("invalid node address " + dial);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV requires a numeric port, so no service name is looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo *res = nullptr;
  const int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    return brokenError("could not resolve " + host + ": " + gai_strerror(gai));
  }
  // Frees the address list on every return path.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(res, freeaddrinfo);
  Error last = brokenError("could not connect to " + dial);
  for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
    auto c = std::make_shared<Connection>(dial, host, config.maxFrameBody, *wake);
    c->tls = config.tls;
    c->fd = os::Socket(ai->ai_family, ai->ai_socktype, 0, true);
    if (c->fd < 0) {
      last = brokenError(std::string("socket: ") + std::strerror(errno));
      continue;
    }
    const int one = 1;
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A non-blocking connect normally fails with EINPROGRESS; any other error moves on to the next
    // address.
    if (::connect(c->fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = brokenError("could not connect to " + dial + ": " + std::strerror(errno));
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      // Checked under mu, so no connection is added once Close has set stopping.
      if (stopping) {
        return brokenError("the session was closed");
      }
      conns.push_back(c);
    }
    poke();
    auto ready = c->roundTrip(ctx, 0, {}, config.connectTimeout);
    if (!ready.ok()) {
      // The attempt is marked failed and the next address is tried.
      c->fail(ready.error().message());
      last = ready.error();
      continue;
    }
    // A startup failure ends the search at once, without trying the remaining addresses.
    if (auto s = c->startup(ctx, config); !s.ok()) {
      c->fail(s.error().message());
      return s.error();
    }
    return c;
  }
  return last;
}

std::shared_ptr<Connection> Session::Impl::pick(const Connection *avoid,
                                                std::optional<std::int64_t> token) {
  std::lock_guard<std::mutex> lock(mu);
  return routing.pick(conns, avoid, token);
}

// Sends at most twice. If the first attempt, on a connection picked here, fails with the unsent
// code, the second pick avoids that connection; a connection fixed by the caller through used is
// never swapped. used is set to the tried connection on success and on any other failure, which is
// how Execute keeps its retry on one node.
Result<Reply> Session::Impl::request(const ContextPtr &ctx, std::uint8_t opcode,
                                     const std::string &body, std::shared_ptr<Connection> *used,
                                     std::optional<std::int64_t> token) {
  const Connection *avoid = nullptr;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<Connection> c = (used && *used) ? *used : pick(avoid, token);
    if (!c) {
      // The error carries kNoHostsCode so that IsNoHostAvailable can recognise it.
      return Error(ErrorKind::kBrokenConnection, "no hosts available in the pool", kNoHostsCode);
    }
    auto r = c->roundTrip(ctx, opcode, body, config.requestTimeout);
    if (!r.ok() && r.error().engineCode() == kUnsentCode && attempt == 0 && !(used && *used)) {
      avoid = c.get();
      continue;
    }
    if (used) {
      *used = c;
    }
    return r;
  }
  return Error(ErrorKind::kBrokenConnection, "no hosts available in the pool", kNoHostsCode);
}

// The I/O thread holds a raw pointer to the Impl, so it must be stopped and joined before the Impl
// is destroyed; ~Session does this through Close.
Result<std::unique_ptr<Session::Impl>> Session::Impl::start(const ClusterConfig &config) {
  auto impl = std::make_unique<Impl>();
  impl->config = config;
  impl->routing.localDatacenter = config.localDatacenter;
  auto wake = os::WakeFd::Open();
  if (!wake.ok()) {
    return wake.error();
  }
  impl->wake.emplace(std::move(*wake));
  if (config.tls && config.tls->context) {
    installPeerVerify(config.tls->context.get());
  }
  Impl *raw = impl.get();
  impl->io = std::thread([raw] { raw->loop(); });
  return impl;
}

// The first contact point that answers becomes the control connection.
Result<std::shared_ptr<Connection>> Session::Impl::openControl(const ContextPtr &ctx) {
  if (config.contactPoints.empty()) {
    return Error("no contact points given");
  }
  Error last;
  for (const std::string &dial : config.contactPoints) {
    auto c = connect(dial, ctx);
    if (c.ok()) {
      return c;
    }
    last = c.error();
    // A refusal by the node itself (bad password, protocol) is final.
    if (last.kind() == ErrorKind::kEngine || last.kind() == ErrorKind::kOther) {
      return last;
    }
    // An ended context stops the search, and the error below still reports the last failure.
    if (ctx->Done()) {
      break;
    }
  }
  return Error(ErrorKind::kBrokenConnection,
               "no connection could be made to any contact point: " + last.message());
}

// The peers are opened side by side, so a node that never answers costs
// the open one connect limit, not one each, and keeps no other node
// waiting. Every connection then selects the keyspace.
Status Session::Impl::openPeers(Connection &control, const std::vector<NodeInfo> &nodes,
                                const ContextPtr &ctx) {
  // All openers share one child context whose deadline is the peer deadline, so the parallel
  // connects give up together.
  const ContextPtr peerCtx = Context::WithDeadline(ctx, peerDeadline(ctx, config.connectTimeout));
  // One slot per node, each written by only one thread, so no lock is needed. Slot 0 is the
  // control connection: node 0 is not opened again.
  std::vector<std::optional<Error>> fatal(nodes.size());
  std::vector<std::thread> openers;
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    // The lambdas capture locals by reference, which depends on every thread being joined below
    // before returning.
    openers.emplace_back([&, i] {
      auto c = connect(nodes[i].address, peerCtx);
      if (!c.ok()) {
        // Only a refusal by the node itself ends the open; an unreachable
        // peer is left out.
        if (c.error().kind() == ErrorKind::kEngine) {
          fatal[i] = c.error();
        }
        return;
      }
      (*c)->datacenter = nodes[i].datacenter;
      if (auto u = (*c)->useKeyspace(peerCtx, config); !u.ok()) {
        fatal[i] = u.error();
      }
    });
  }
  // The control connection selects the keyspace on this thread while the peers open, under the
  // caller's context rather than the peer deadline.
  if (auto u = control.useKeyspace(ctx, config); !u.ok()) {
    fatal[0] = u.error();
  }
  for (auto &t : openers) {
    t.join();
  }
  // Errors are returned in node order, so the control connection's failure comes first.
  for (auto &f : fatal) {
    if (f) {
      return *f;
    }
  }
  return OkStatus();
}

// The ring is filled only for the Murmur3 partitioner; for any other it gets no entries.
// Connections that died during the open are dropped from conns.
void Session::Impl::install(std::shared_ptr<Connection> controlConn, Topology topology) {
  std::lock_guard<std::mutex> lock(mu);
  control = std::move(controlConn);
  nodes = std::move(topology.nodes);
  if (topology.partitioner == kMurmur3Partitioner) {
    for (const NodeInfo &n : nodes) {
      routing.ring.Add(n.address, n.tokens);
    }
  }
  std::erase_if(conns, [](const std::shared_ptr<Connection> &c) { return c->dead(); });
}

// Walks the cause chain, so the code is found even when the no-hosts error has been wrapped.
bool IsNoHostAvailable(const Error &err) {
  for (const Error *e = &err; e != nullptr; e = e->cause()) {
    if (e->engineCode() == kNoHostsCode) {
      return true;
    }
  }
  return false;
}

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Session::~Session() { Close(); }

void Session::Close() {
  // exchange makes the body run once, whether Close is called directly, again, or from the
  // destructor.
  if (closed_.exchange(true)) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->poke();
  if (impl_->io.joinable()) {
    // Joining from the I/O thread itself would deadlock, so that thread is detached instead.
    if (impl_->io.get_id() == std::this_thread::get_id()) {
      impl_->io.detach();
    } else {
      impl_->io.join();
    }
  }
  // The password is wiped only after the I/O thread has stopped.
  impl_->config.password.Wipe();
}

// A node counts as up when any connection to its address is not dead.
std::vector<NodeInfo> Session::Nodes() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<NodeInfo> out = impl_->nodes;
  for (auto &n : out) {
    n.up = false;
    for (auto &c : impl_->conns) {
      if (c->address() == n.address && !c->dead()) {
        n.up = true;
      }
    }
  }
  return out;
}

Result<std::shared_ptr<Session>> Session::Open(const ClusterConfig &config, const ContextPtr &ctx) {
  auto impl = Impl::start(config);
  if (!impl.ok()) {
    return impl.error();
  }
  // The session owns the Impl before any connection opens, so each failure below can Close it and
  // stop the I/O thread.
  auto session = std::make_shared<Session>(std::move(impl).value());
  Impl &s = *session->impl_;
  auto control = s.openControl(ctx);
  if (!control.ok()) {
    session->Close();
    return control.error();
  }
  Topology topology = readTopology(**control, ctx, config.requestTimeout);
  (*control)->datacenter = topology.nodes.front().datacenter;
  if (auto opened = s.openPeers(**control, topology.nodes, ctx); !opened.ok()) {
    session->Close();
    return opened.error();
  }
  // Installed only after every opened node has selected the keyspace.
  s.install(std::move(control).value(), std::move(topology));
  return session;
}

Result<QueryResult> Session::Query(const ContextPtr &ctx, std::string_view cql,
                                   const QueryParams &params) {
  if (closed_) {
    return brokenError("the session is closed");
  }
  std::string body;
  Writer w(body);
  w.longStr(cql);
  writeQueryParams(w, params.consistency.value_or(impl_->config.consistency), params);
  std::shared_ptr<Connection> on;
  // onControlNode pins the request to the control connection. request then never picks another,
  // and a missing or dead control is an error rather than a fallback.
  if (params.onControlNode) {
    {
      std::lock_guard<std::mutex> lock(impl_->mu);
      on = impl_->control;
    }
    if (!on || on->dead()) {
      return brokenError("the control connection is gone");
    }
  }
  auto r = impl_->request(ctx, kOpQuery, body, on ? &on : nullptr);
  return resultOf(std::move(r), "QUERY");
}

Result<std::shared_ptr<const Prepared>> Session::Prepare(const ContextPtr &ctx,
                                                         std::string_view cql) {
  if (closed_) {
    return brokenError("the session is closed");
  }
  {
    // prepMu is not held across the PREPARE, so concurrent callers may both prepare one text; the
    // entry stored last remains.
    std::lock_guard<std::mutex> lock(impl_->prepMu);
    auto it = impl_->prepared.find(cql);
    if (it != impl_->prepared.end()) {
      return it->second;
    }
  }
  std::string body;
  Writer w(body);
  w.longStr(cql);
  auto r = impl_->request(ctx, kOpPrepare, body, nullptr);
  if (!r.ok()) {
    return r.error();
  }
  // A reply that fails to decode is returned without being cached.
  auto p = decodePrepared(*r, cql);
  if (p.ok()) {
    std::lock_guard<std::mutex> lock(impl_->prepMu);
    impl_->prepared[std::string(cql)] = *p;
  }
  return p;
}

Result<QueryResult> Session::Execute(const ContextPtr &ctx,
                                     const std::shared_ptr<const Prepared> &stmt,
                                     const QueryParams &params) {
  if (closed_) {
    return brokenError("the session is closed");
  }
  std::shared_ptr<const Prepared> current = stmt;
  std::shared_ptr<Connection> on;
  // The routing token comes from the caller's statement and values; it is computed once and reused
  // on the retry.
  const std::optional<std::int64_t> token = routingToken(*stmt, params.values);
  // The second pass runs only after the node answered unprepared and the statement was prepared
  // again on that same node, held in on.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string body;
    Writer w(body);
    w.shortBytes(current->id);
    writeQueryParams(w, params.consistency.value_or(impl_->config.consistency), params);
    auto r = impl_->request(ctx, kOpExecute, body, &on, token);
    if (!r.ok()) {
      return r.error();
    }
    Reader rd(r->body->data(), r->body->size(), r->at);
    if (r->opcode == kOpError) {
      Error e = decodeServerError(rd);
      // Any server error other than unprepared, or unprepared on the second pass, is returned as
      // it stands.
      if (ServerErrorCodeOf(e) != kUnprepared || attempt > 0) {
        return e;
      }
      // The node that answered does not know the statement: prepare it there.
      std::string pbody;
      Writer pw(pbody);
      pw.longStr(current->query);
      auto pr = impl_->request(ctx, kOpPrepare, pbody, &on);
      if (!pr.ok()) {
        return pr.error();
      }
      auto p = decodePrepared(*pr, current->query);
      if (!p.ok()) {
        return p.error();
      }
      current = *p;
      std::lock_guard<std::mutex> lock(impl_->prepMu);
      // The fresh statement replaces the cached entry for its text, so later Prepare calls get its
      // id.
      impl_->prepared[current->query] = current;
      continue;
    }
    if (r->opcode != kOpResult) {
      return Error("unexpected answer to EXECUTE");
    }
    return decodeResult(r->body, r->at, std::move(r->warnings));
  }
  return Error("the statement could not be prepared on the node");
}

// Builds a logged batch of plain query strings. Each statement gets kind byte 0, its text and a
// zero value count, followed by the consistency and a zero flags byte.
Result<QueryResult> Session::Batch(const ContextPtr &ctx,
                                   const std::vector<std::string> &statements,
                                   std::optional<std::uint16_t> consistency) {
  if (closed_) {
    return brokenError("the session is closed");
  }
  std::string body;
  Writer w(body);
  w.byte(0); // logged
  w.u16(static_cast<std::uint16_t>(statements.size()));
  for (const std::string &s : statements) {
    w.byte(0);
    w.longStr(s);
    w.u16(0);
  }
  w.u16(consistency.value_or(impl_->config.consistency));
  w.byte(0);
  auto r = impl_->request(ctx, kOpBatch, body, nullptr);
  return resultOf(std::move(r), "BATCH");
}

} // namespace vex::cql
