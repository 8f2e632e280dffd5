#include "backend/platform/worker_threads.h"

#include <deque>
#include <system_error>
#include <thread>

namespace vex {

struct WorkerThreads::State {
  explicit State(Options o) : options(o) {}

  const Options options;
  mutable std::mutex mu;         // guards everything below
  std::condition_variable wake;  // a task was handed over, or stopping
  std::condition_variable ended; // a thread ended
  // Tasks handed to idle threads that have not taken them yet: never more
  // than the threads waiting, so no task waits for a running one.
  std::deque<std::function<void()>> handed;
  std::size_t idle = 0; // waiting threads no task has been handed to yet
  std::size_t threads = 0;
  bool stopping = false;
};

void WorkerThreads::Work(const std::shared_ptr<State> &s, std::function<void()> fn) {
  for (;;) {
    fn();
    // What the task captured goes before the thread waits for the next.
    fn = nullptr;
    std::unique_lock<std::mutex> lock(s->mu);
    ++s->idle;
    bool timedOut = false;
    for (;;) {
      if (!s->handed.empty()) {
        // Start took this thread out of the idle count when it handed over.
        fn = std::move(s->handed.front());
        s->handed.pop_front();
        break;
      }
      if (s->stopping || (timedOut && s->idle > s->options.keepIdle)) {
        --s->idle;
        --s->threads;
        s->ended.notify_all();
        return;
      }
      timedOut = s->wake.wait_for(lock, s->options.idleTimeout) == std::cv_status::timeout;
    }
  }
}

WorkerThreads::WorkerThreads(Options options) : state_(std::make_shared<State>(options)) {}

WorkerThreads::~WorkerThreads() {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->stopping = true;
  state_->wake.notify_all();
  state_->ended.wait(lock, [&] { return state_->threads == 0; });
}

bool WorkerThreads::Start(std::function<void()> &&fn) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->idle > 0) {
      --state_->idle;
      state_->handed.push_back(std::move(fn));
      state_->wake.notify_one();
      return true;
    }
    ++state_->threads;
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
  return state_->idle;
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
