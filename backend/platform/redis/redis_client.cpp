#include "backend/platform/redis/redis_client.h"

#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace vex::redis {

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Replies that mean the node is no longer the master a sentinel named.
bool masterMoved(const Reply &r) {
  return r.IsError() && (startsWith(r.str, "READONLY") || startsWith(r.str, "MASTERDOWN"));
}

} // namespace

Result<Reply> Cmdable::Cmd(const ContextPtr &ctx, const Argv &argv) {
  auto r = Do(ctx, argv);
  if (!r.ok()) {
    return r.error();
  }
  if (r->IsError()) {
    return Error(r->str);
  }
  return r;
}

std::vector<Argv> WrapInMulti(const std::vector<Argv> &cmds) {
  std::vector<Argv> all;
  all.reserve(cmds.size() + 2);
  all.push_back({"MULTI"});
  all.insert(all.end(), cmds.begin(), cmds.end());
  all.push_back({"EXEC"});
  return all;
}

Result<std::vector<Reply>> ExecReplies(std::vector<Reply> replies) {
  if (replies.size() < 2) {
    return Error("redis: unexpected transaction reply");
  }
  if (replies.front().IsError()) {
    // MULTI refused (a user whose rights lack it): the server ran each
    // command on its own, and their replies say what happened.
    return std::vector<Reply>(std::make_move_iterator(replies.begin() + 1),
                              std::make_move_iterator(replies.end() - 1));
  }
  Reply &exec = replies.back();
  if (exec.type == ReplyType::kArray) {
    return std::move(exec.elements);
  }
  // EXECABORT says only that something was refused: the refused command's
  // own error tells the user what.
  for (std::size_t i = 1; i + 1 < replies.size(); ++i) {
    if (replies[i].IsError()) {
      return Error(replies[i].str);
    }
  }
  if (exec.IsError()) {
    return Error(exec.str);
  }
  return Error("redis: transaction aborted");
}

Result<std::vector<Reply>> Cmdable::Transaction(const ContextPtr &ctx,
                                                const std::vector<Argv> &cmds) {
  // A client of one server sends a pipeline on one connection.
  auto r = Pipeline(ctx, WrapInMulti(cmds));
  if (!r.ok()) {
    return r.error();
  }
  return ExecReplies(std::move(r).value());
}

Client::Client(ClientOptions opts)
    : opts_(std::move(opts)), closer_(Context::WithCancel(Context::Background())) {}

Client::~Client() { closer_->Cancel(); }

std::string Client::Addr() const {
  if (!sentinel()) {
    return opts_.addr;
  }
  std::lock_guard<std::mutex> lk(mu_);
  return master_ ? master_->Text() : std::string();
}

void Client::forgetMaster() {
  std::vector<std::unique_ptr<Conn>> drop;
  std::lock_guard<std::mutex> lk(mu_);
  master_.reset();
  drop.swap(idle_);
}

Result<HostPort> Client::resolveMaster(const ContextPtr &ctx) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (master_) {
      return *master_;
    }
  }
  ConnOptions so = opts_.conn;
  so.user = opts_.sentinelUser;
  so.pass = opts_.sentinelPass;
  so.db = 0;
  so.closer = closer_;
  Error last("redis: no sentinel address");
  for (const auto &a : opts_.sentinelAddrs) {
    auto hp = ParseHostPort(a);
    if (!hp.ok()) {
      last = hp.error();
      continue;
    }
    auto c = Conn::Dial(ctx, *hp, so);
    if (!c.ok()) {
      last = c.error();
      if (ctx->Done()) {
        return last;
      }
      continue;
    }
    auto r = (*c)->Do(ctx, {"SENTINEL", "GET-MASTER-ADDR-BY-NAME", opts_.masterName});
    if (!r.ok()) {
      last = r.error();
      continue;
    }
    if (r->IsError()) {
      last = Error(r->str);
      continue;
    }
    if (r->type != ReplyType::kArray || r->elements.size() != 2 || !r->elements[0].IsText()) {
      last = Error(fmt::format("redis: sentinel {} knows no master named {}", a, opts_.masterName));
      continue;
    }
    auto port = ReplyInt(r->elements[1]);
    if (!port || *port < 1 || *port > 65535) {
      last = Error(fmt::format("redis: sentinel {} answered an invalid master port", a));
      continue;
    }
    HostPort m{r->elements[0].str, static_cast<int>(*port)};
    std::lock_guard<std::mutex> lk(mu_);
    master_ = m;
    return m;
  }
  return Error::Wrap("redis: no sentinel answered for the master: ", last);
}

Result<std::unique_ptr<Conn>> Client::acquire(const ContextPtr &ctx) {
  while (true) {
    std::unique_ptr<Conn> c;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) {
        return Error(kErrClientClosed);
      }
      if (idle_.empty()) {
        break;
      }
      c = std::move(idle_.back());
      idle_.pop_back();
    }
    if (c->Reusable()) {
      return c;
    }
  }
  ConnOptions co = opts_.conn;
  co.closer = closer_;
  if (!sentinel()) {
    auto hp = ParseHostPort(opts_.addr);
    if (!hp.ok()) {
      return hp.error();
    }
    return Conn::Dial(ctx, *hp, co);
  }
  // A sentinel's answer can be stale (a failover under way): a master that
  // cannot be reached or is not a master sends us back to the sentinels once.
  Error last("redis: no master");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto hp = resolveMaster(ctx);
    if (!hp.ok()) {
      return hp.error();
    }
    auto c = Conn::Dial(ctx, *hp, co);
    if (!c.ok()) {
      last = c.error();
      if (ctx->Done() || closer_->Done()) {
        return last;
      }
      forgetMaster();
      continue;
    }
    auto role = (*c)->Do(ctx, {"ROLE"});
    if (!role.ok()) {
      return role.error();
    }
    if (role->type == ReplyType::kArray && !role->elements.empty() && role->elements[0].IsText() &&
        role->elements[0].str == "master") {
      return c;
    }
    last = Error(fmt::format("redis: {} is not the master of {}", hp->Text(), opts_.masterName));
    forgetMaster();
  }
  return last;
}

void Client::release(std::unique_ptr<Conn> c) {
  if (!c || c->Broken()) {
    return;
  }
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_ || idle_.size() >= opts_.maxIdle) {
    return; // closed outside the lock by c's destructor
  }
  if (sentinel() && (!master_ || master_->Text() != c->Addr().Text())) {
    return; // a connection to a master we have since left
  }
  idle_.push_back(std::move(c));
}

Result<Reply> Client::Do(const ContextPtr &ctx, const Argv &argv) {
  for (int attempt = 0;; ++attempt) {
    auto c = acquire(ctx);
    if (!c.ok()) {
      return c.error();
    }
    auto r = (*c)->Do(ctx, argv);
    if (r.ok() && sentinel() && masterMoved(*r) && attempt == 0) {
      // The server refused before running the command, so it is safe to
      // send it again to the master the sentinels name now.
      forgetMaster();
      continue;
    }
    if (!r.ok() && sentinel() && !ctx->Done()) {
      forgetMaster(); // found again on the next call
    }
    release(std::move(*c));
    return r;
  }
}

Result<std::vector<Reply>> Client::Pipeline(const ContextPtr &ctx, const std::vector<Argv> &cmds) {
  if (cmds.empty()) {
    return std::vector<Reply>{};
  }
  auto c = acquire(ctx);
  if (!c.ok()) {
    return c.error();
  }
  auto r = (*c)->Pipeline(ctx, cmds);
  if (!r.ok() && sentinel() && !ctx->Done()) {
    forgetMaster();
  }
  if (r.ok() && sentinel()) {
    for (const auto &x : *r) {
      if (masterMoved(x)) {
        forgetMaster();
        break;
      }
    }
  }
  release(std::move(*c));
  return r;
}

Status Client::Close() {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    drop.swap(idle_);
  }
  closer_->Cancel();
  return OkStatus();
}

} // namespace vex::redis
