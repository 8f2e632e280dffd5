#pragma once

// Threads for work that must start at once and finish on its own: a request
// task, a call waited for with a time bound, a callback of an ended context.
// A task runs on an idle thread kept from earlier tasks, or on a new thread
// when none is idle; nothing is ever queued behind a running task. Threads
// that stay idle beyond a few end after a while, so a burst leaves nothing
// behind for long.
//
// Kept threads matter: a thread that ends releases its stack, which costs a
// flush of every CPU's address cache, and that cost grows with the machine's
// load.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vex {

class WorkerThreads {
public:
  struct Options {
    // Idle threads kept however long they stay idle.
    std::size_t keepIdle = 4;
    // How long a thread beyond keepIdle waits for a task before it ends.
    std::chrono::milliseconds idleTimeout{10000};
    // How long a thread that finished a task stays awake for the next one
    // before it sleeps: about a host's turn from one answer to its next
    // request.
    std::chrono::microseconds awakeFor{50};
  };

  WorkerThreads() : WorkerThreads(Options{}) {}
  explicit WorkerThreads(Options options);
  WorkerThreads(const WorkerThreads &) = delete;
  WorkerThreads &operator=(const WorkerThreads &) = delete;
  // Only for instances whose tasks have all finished (tests): the process's
  // own pool is never destroyed, as its threads may outlive main.
  ~WorkerThreads();

  // Starts fn at once on a thread of its own. False when no thread was idle
  // and none could be started; fn has then not run and is left unmoved to
  // the caller. fn must not throw.
  bool Start(std::function<void()> &&fn);

  // Threads alive and idle threads, for tests.
  std::size_t threads() const;
  std::size_t idle() const;

private:
  struct State;
  struct Parked;
  static void Work(const std::shared_ptr<State> &s, std::function<void()> fn);
  static bool Park(const std::shared_ptr<State> &s, Parked &p, std::function<void()> &fn);
  static void HandTo(Parked &p, std::function<void()> &&fn);

  std::shared_ptr<State> state_; // shared with every thread, which may outlive this
};

// The process's pool.
WorkerThreads &ProcessWorkers();

// Runs fn on a worker of the process's pool; when no thread can be had,
// runs it here, on the caller's thread, which then waits for it once but
// loses nothing.
void startOrRunHere(std::function<void()> fn);

// A result posted once by a detached worker and waited for with a time
// bound by its caller: whichever of the two leaves first, the slot lives on
// in the other's shared_ptr.
template <class T> class WorkSlot {
public:
  void post(T value) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (value_) {
        return;
      }
      value_.emplace(std::move(value));
    }
    cv_.notify_all();
  }

  // The posted value, or nothing when the deadline passed first.
  std::optional<T> waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return value_.has_value(); })) {
      return std::nullopt;
    }
    return *value_;
  }

  std::optional<T> waitFor(std::chrono::steady_clock::duration limit) {
    return waitUntil(std::chrono::steady_clock::now() + limit);
  }

private:
  std::mutex mu_; // guards value_
  std::condition_variable cv_;
  std::optional<T> value_;
};

} // namespace vex
