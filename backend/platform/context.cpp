#include "backend/platform/context.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/platform/worker_threads.h"

namespace vex {

struct AfterDoneHandle::State {
  // Pending until the context ends; Committed once it has ended and a thread
  // is on its way, so a Stop after the end always waits for the run.
  enum class Phase { Pending, Committed, Running, Finished, Stopped };

  std::mutex mu; // guards phase, runner and fn
  std::condition_variable cv;
  Phase phase = Phase::Pending;
  std::thread::id runner;
  std::function<void()> fn;
  // Where the callback is registered, so Stop can take it out again and a
  // context that lives long does not collect stopped callbacks.
  std::weak_ptr<Context::Impl> owner;
  std::uint64_t id = 0;
};

struct Context::Impl {
  ~Impl();

  // Set at creation, then only read.
  std::uint64_t id = 0;
  bool canEnd = true; // false only for Background
  // Kept for the chain of cancellation: a parent's end must reach this
  // context even after the parent's own handle is gone.
  std::shared_ptr<Impl> parent;
  bool inParent = false;
  std::optional<Clock::time_point> deadline;
  bool onTimer = false;
  std::shared_ptr<const std::vector<std::string>> marks;

  std::atomic<bool> done{false};
  mutable std::mutex mu; // guards err, children and callbacks
  mutable std::condition_variable cv;
  std::optional<Error> err;
  std::unordered_map<std::uint64_t, std::weak_ptr<Impl>> children;
  std::unordered_map<std::uint64_t, std::shared_ptr<AfterDoneHandle::State>> callbacks;
};

namespace {

using Impl = Context::Impl;
using CallbackState = AfterDoneHandle::State;

std::uint64_t NextId() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void RunCallback(const std::shared_ptr<CallbackState> &s) {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lk(s->mu);
    s->phase = CallbackState::Phase::Running;
    s->runner = std::this_thread::get_id();
    fn = std::move(s->fn);
    s->fn = nullptr;
  }
  fn();
  // Whatever the callback captured is released before Stop is told it ran.
  fn = nullptr;
  {
    std::lock_guard<std::mutex> lk(s->mu);
    s->phase = CallbackState::Phase::Finished;
  }
  s->cv.notify_all();
}

// Binds a pending callback to run; false when it was stopped first. Called
// under the context's lock, so no Stop sees the context ended yet the
// callback still pending (lock order: context, then callback).
bool CommitCallback(CallbackState &s) {
  std::lock_guard<std::mutex> lk(s.mu);
  if (s.phase != CallbackState::Phase::Pending) {
    return false;
  }
  s.phase = CallbackState::Phase::Committed;
  return true;
}

// Out of threads, the callback runs on the caller's thread: that blocks the
// caller once, which beats a callback that never runs (a stuck call would
// never be interrupted).
void LaunchCallback(std::shared_ptr<CallbackState> s) {
  startOrRunHere([s] { RunCallback(s); });
}

// One thread for every deadline of the process. Started on the first
// deadline, never stopped: the process ends with _exit, so nothing joins it.
class DeadlineTimer {
public:
  static DeadlineTimer &Get() {
    static DeadlineTimer *timer = new DeadlineTimer();
    return *timer;
  }

  void Add(Clock::time_point when, std::uint64_t id, std::weak_ptr<Impl> ctx) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!started_) {
      std::thread([this] { Run(); }).detach();
      started_ = true;
    }
    const bool first = queue_.empty() || when < queue_.begin()->first;
    queue_.emplace(when, id);
    entries_.emplace(id, std::move(ctx));
    if (first) {
      cv_.notify_one();
    }
  }

  void Remove(Clock::time_point when, std::uint64_t id) {
    std::lock_guard<std::mutex> lk(mu_);
    queue_.erase({when, id});
    entries_.erase(id);
  }

private:
  void Run();

  std::mutex mu_; // guards everything below
  std::condition_variable cv_;
  bool started_ = false;
  std::set<std::pair<Clock::time_point, std::uint64_t>> queue_;
  std::unordered_map<std::uint64_t, std::weak_ptr<Impl>> entries_;
};

// Ends ctx and every descendant with err. No lock is held while children are
// visited or callbacks launched, and nothing here waits for a callback.
void EndContext(std::shared_ptr<Impl> ctx, const Error &err) {
  std::vector<std::shared_ptr<Impl>> pending;
  pending.push_back(std::move(ctx));
  while (!pending.empty()) {
    std::shared_ptr<Impl> c = std::move(pending.back());
    pending.pop_back();
    std::unordered_map<std::uint64_t, std::weak_ptr<Impl>> children;
    std::vector<std::shared_ptr<CallbackState>> callbacks;
    {
      std::lock_guard<std::mutex> lk(c->mu);
      if (c->done.load(std::memory_order_relaxed)) {
        continue;
      }
      c->err = err;
      c->done.store(true, std::memory_order_release);
      children.swap(c->children);
      for (auto &[id, s] : c->callbacks) {
        if (CommitCallback(*s)) {
          callbacks.push_back(std::move(s));
        }
      }
      c->callbacks.clear();
    }
    c->cv.notify_all();
    if (c->onTimer) {
      DeadlineTimer::Get().Remove(*c->deadline, c->id);
    }
    for (auto &[id, w] : children) {
      if (auto child = w.lock()) {
        pending.push_back(std::move(child));
      }
    }
    for (auto &s : callbacks) {
      LaunchCallback(std::move(s));
    }
  }
}

void DeadlineTimer::Run() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (queue_.empty()) {
      cv_.wait(lk);
      continue;
    }
    const auto next = queue_.begin()->first;
    if (Clock::now() < next) {
      cv_.wait_until(lk, next);
      continue;
    }
    std::vector<std::shared_ptr<Impl>> due;
    const auto now = Clock::now();
    while (!queue_.empty() && queue_.begin()->first <= now) {
      const auto id = queue_.begin()->second;
      queue_.erase(queue_.begin());
      auto it = entries_.find(id);
      if (it != entries_.end()) {
        if (auto c = it->second.lock()) {
          due.push_back(std::move(c));
        }
        entries_.erase(it);
      }
    }
    lk.unlock();
    const Error err = DeadlineExceededError();
    for (auto &c : due) {
      EndContext(c, err);
    }
    // Dropping the last reference runs ~Impl, which takes mu_: unlocked here.
    due.clear();
    lk.lock();
  }
}

// now + d, held at the far end of the clock instead of overflowing.
Clock::time_point AfterNow(Clock::duration d) {
  const auto now = Clock::now();
  return d >= Clock::time_point::max() - now ? Clock::time_point::max() : now + d;
}

const Error &CanceledError() {
  static const Error *err = new Error(ContextCanceledError());
  return *err;
}

} // namespace

Context::Impl::~Impl() {
  if (onTimer) {
    DeadlineTimer::Get().Remove(*deadline, id);
  }
  if (inParent) {
    std::lock_guard<std::mutex> lk(parent->mu);
    parent->children.erase(id);
  }
}

bool AfterDoneHandle::Stop() {
  if (!state_) {
    return true;
  }
  std::function<void()> dropped;
  std::weak_ptr<Context::Impl> owner;
  {
    std::unique_lock<std::mutex> lk(state_->mu);
    switch (state_->phase) {
    case State::Phase::Stopped:
      return true;
    case State::Phase::Finished:
      return false;
    case State::Phase::Committed:
    case State::Phase::Running:
      if (state_->phase == State::Phase::Running && state_->runner == std::this_thread::get_id()) {
        return false;
      }
      state_->cv.wait(lk, [&] { return state_->phase == State::Phase::Finished; });
      return false;
    case State::Phase::Pending:
      state_->phase = State::Phase::Stopped;
      dropped = std::move(state_->fn);
      state_->fn = nullptr;
      owner = state_->owner;
      break;
    }
  }
  if (auto o = owner.lock()) {
    std::lock_guard<std::mutex> lk(o->mu);
    o->callbacks.erase(state_->id);
  }
  return true;
}

Context::~Context() = default;

ContextPtr Context::Derive(const ContextPtr &parent, std::optional<Clock::time_point> own,
                           const std::string *mark, bool detached) {
  auto impl = std::make_shared<Impl>();
  impl->id = NextId();
  const auto &p = parent->impl_;
  if (mark != nullptr) {
    auto marks = std::make_shared<std::vector<std::string>>();
    if (p->marks) {
      *marks = *p->marks;
    }
    marks->push_back(*mark);
    impl->marks = std::move(marks);
  } else {
    impl->marks = p->marks;
  }

  bool bornDone = false;
  if (!detached && p->canEnd) {
    impl->parent = p;
    impl->deadline = p->deadline;
    std::lock_guard<std::mutex> lk(p->mu);
    if (p->done.load(std::memory_order_relaxed)) {
      impl->err = p->err;
      impl->done.store(true, std::memory_order_release);
      bornDone = true;
    } else {
      p->children.emplace(impl->id, impl);
      impl->inParent = true;
    }
  }

  // Only a deadline earlier than the parent's needs a timer of its own; the
  // parent's ends this context otherwise, with the parent's error.
  if (!bornDone && own && (!impl->deadline || *own < *impl->deadline)) {
    impl->deadline = own;
    if (*own <= Clock::now()) {
      EndContext(impl, DeadlineExceededError());
    } else {
      impl->onTimer = true;
      DeadlineTimer::Get().Add(*own, impl->id, impl);
    }
  }
  return std::make_shared<Context>(std::move(impl));
}

ContextPtr Context::Background() {
  static const ContextPtr *root = [] {
    auto impl = std::make_shared<Impl>();
    impl->id = NextId();
    impl->canEnd = false;
    return new ContextPtr(std::make_shared<Context>(std::move(impl)));
  }();
  return *root;
}

ContextPtr Context::WithCancel(const ContextPtr &parent) {
  return Derive(parent, std::nullopt, nullptr, false);
}

ContextPtr Context::WithDeadline(const ContextPtr &parent, Clock::time_point deadline) {
  return Derive(parent, deadline, nullptr, false);
}

ContextPtr Context::WithTimeout(const ContextPtr &parent, Clock::duration timeout) {
  return Derive(parent, AfterNow(timeout), nullptr, false);
}

ContextPtr Context::WithMark(const ContextPtr &parent, std::string mark) {
  return Derive(parent, std::nullopt, &mark, false);
}

ContextPtr Context::WithoutCancel(const ContextPtr &parent) {
  return Derive(parent, std::nullopt, nullptr, true);
}

void Context::Cancel() {
  if (impl_->canEnd) {
    EndContext(impl_, CanceledError());
  }
}

bool Context::Done() const { return impl_->done.load(std::memory_order_acquire); }

std::optional<Error> Context::Err() const {
  if (!Done()) {
    return std::nullopt;
  }
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->err;
}

std::optional<Clock::time_point> Context::Deadline() const { return impl_->deadline; }

bool Context::HasMark(std::string_view mark) const {
  if (!impl_->marks) {
    return false;
  }
  for (const auto &m : *impl_->marks) {
    if (m == mark) {
      return true;
    }
  }
  return false;
}

bool Context::WaitFor(Clock::duration timeout) const {
  const auto until = AfterNow(timeout);
  std::unique_lock<std::mutex> lk(impl_->mu);
  auto done = [&] { return impl_->done.load(std::memory_order_relaxed); };
  if (until == Clock::time_point::max()) {
    impl_->cv.wait(lk, done);
    return true;
  }
  return impl_->cv.wait_until(lk, until, done);
}

void Context::Wait() const {
  std::unique_lock<std::mutex> lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->done.load(std::memory_order_relaxed); });
}

AfterDoneHandle Context::AfterDone(std::function<void()> fn) {
  auto s = std::make_shared<CallbackState>();
  s->fn = std::move(fn);
  if (!impl_->canEnd) {
    // The root never ends: nothing to register, Stop answers true.
    return AfterDoneHandle(std::move(s));
  }
  s->owner = impl_;
  s->id = NextId();
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    if (!impl_->done.load(std::memory_order_relaxed)) {
      impl_->callbacks.emplace(s->id, s);
      return AfterDoneHandle(std::move(s));
    }
    CommitCallback(*s);
  }
  LaunchCallback(s);
  return AfterDoneHandle(std::move(s));
}

std::size_t Context::ChildCount() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->children.size();
}

} // namespace vex
