#include "backend/platform/worker_threads.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace vex {
namespace {

// A hint to the core that this thread waits in a loop.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

} // namespace

// One idle thread, waiting for its next task. A thread that just finished a
// task waits awake for a moment first: a host that sends its next request
// right after an answer then finds a thread that needs no wake-up, which on
// a virtual machine costs a halted processor's return.
struct WorkerThreads::Parked {
  enum : int { kAwake, kAsleep, kHanded, kStop };
  std::atomic<int> state{kAwake};
  std::function<void()> task; // written by the starter before kHanded
  std::mutex mu;              // orders a sleep against the starter's wake-up
  std::condition_variable cv;
};

struct WorkerThreads::State {
  explicit State(Options o) : options(o) {}

  const Options options;
  mutable std::mutex mu;         // guards everything below
  std::condition_variable ended; // a thread ended
  // The idle threads, the one idle for the shortest time last: it is the
  // likeliest to be awake still, and its stack the warmest.
  std::vector<Parked *> idle;
  std::size_t threads = 0;
  bool stopping = false;
};

void WorkerThreads::HandTo(Parked &p, std::function<void()> &&fn) {
  p.task = std::move(fn);
  if (p.state.exchange(Parked::kHanded, std::memory_order_acq_rel) == Parked::kAsleep) {
    // Taking the mutex orders this wake-up after the sleeper's last check.
    { std::lock_guard<std::mutex> lock(p.mu); }
    p.cv.notify_one();
  }
}

// Waits for this thread's next task; false when the thread is to end.
bool WorkerThreads::Park(const std::shared_ptr<State> &s, Parked &p, std::function<void()> &fn) {
  p.state.store(Parked::kAwake, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->stopping) {
      return false;
    }
    s->idle.push_back(&p);
  }
  const auto spinUntil = std::chrono::steady_clock::now() + s->options.awakeFor;
  int st = p.state.load(std::memory_order_acquire);
  for (unsigned i = 0; st == Parked::kAwake; ++i) {
    // The clock only now and then: it costs more than the check.
    if ((i & 63) == 63 && std::chrono::steady_clock::now() >= spinUntil) {
      break;
    }
    cpuRelax();
    st = p.state.load(std::memory_order_acquire);
  }
  std::unique_lock<std::mutex> lock(p.mu);
  if (st == Parked::kAwake) {
    int awake = Parked::kAwake;
    p.state.compare_exchange_strong(awake, Parked::kAsleep, std::memory_order_acq_rel);
  }
  bool taken = false; // off the idle list, so a task or the stop is coming
  for (;;) {
    st = p.state.load(std::memory_order_acquire);
    if (st == Parked::kHanded) {
      fn = std::move(p.task);
      p.task = nullptr;
      return true;
    }
    if (st == Parked::kStop) {
      return false;
    }
    if (taken) {
      p.cv.wait(lock);
      continue;
    }
    if (p.cv.wait_for(lock, s->options.idleTimeout) != std::cv_status::timeout) {
      continue;
    }
    std::lock_guard<std::mutex> pool(s->mu);
    auto it = std::find(s->idle.begin(), s->idle.end(), &p);
    if (it == s->idle.end()) {
      taken = true;
    } else if (s->idle.size() > s->options.keepIdle) {
      s->idle.erase(it);
      return false;
    }
  }
}

void WorkerThreads::Work(const std::shared_ptr<State> &s, std::function<void()> fn) {
  Parked parked;
  do {
    fn();
    // What the task captured goes before the thread waits for the next.
    fn = nullptr;
  } while (Park(s, parked, fn));
  std::lock_guard<std::mutex> lock(s->mu);
  --s->threads;
  s->ended.notify_all();
}

WorkerThreads::WorkerThreads(Options options) : state_(std::make_shared<State>(options)) {}

WorkerThreads::~WorkerThreads() {
  std::vector<Parked *> idle;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
    idle.swap(state_->idle);
  }
  // Off the list, none of them can end before it sees the stop. A parked
  // thread's own mutex is never taken under the pool's.
  for (Parked *p : idle) {
    if (p->state.exchange(Parked::kStop, std::memory_order_acq_rel) == Parked::kAsleep) {
      { std::lock_guard<std::mutex> sleeper(p->mu); }
      p->cv.notify_one();
    }
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->ended.wait(lock, [&] { return state_->threads == 0; });
}

bool WorkerThreads::Start(std::function<void()> &&fn) {
  Parked *p = nullptr;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->idle.empty()) {
      p = state_->idle.back();
      state_->idle.pop_back();
    } else {
      ++state_->threads;
    }
  }
  if (p != nullptr) {
    // Off the list, the thread waits for this hand-over and nothing else.
    HandTo(*p, std::move(fn));
    return true;
  }
  // Boxed, so a failed start leaves the task to the caller: std::thread
  // would have moved it into storage it frees when it throws.
  auto box = std::make_shared<std::function<void()>>(std::move(fn));
  try {
    std::thread([s = state_, box] { Work(s, std::move(*box)); }).detach();
    return true;
  } catch (const std::system_error &) {
    fn = std::move(*box);
    std::lock_guard<std::mutex> lock(state_->mu);
    --state_->threads;
    state_->ended.notify_all();
    return false;
  }
}

std::size_t WorkerThreads::threads() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->threads;
}

std::size_t WorkerThreads::idle() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->idle.size();
}

WorkerThreads &ProcessWorkers() {
  static auto *pool = new WorkerThreads; // never destroyed: its threads may outlive main
  return *pool;
}

void startOrRunHere(std::function<void()> fn) {
  if (!ProcessWorkers().Start(std::move(fn))) {
    fn();
  }
}

} // namespace vex
