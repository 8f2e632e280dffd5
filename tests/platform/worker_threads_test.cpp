#include "backend/platform/worker_threads.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace vex {
namespace {

using namespace std::chrono_literals;

// Long enough never to be reached in a passing run; only a hang hits it.
constexpr auto kSafety = 30s;

// Tasks that hold their threads until released, so a test decides when
// threads fall idle.
class Gate {
public:
  void Enter() {
    std::unique_lock<std::mutex> lock(mu_);
    ++inside_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool WaitInside(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kSafety, [&] { return inside_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

private:
  std::mutex mu_; // guards inside_ and open_
  std::condition_variable cv_;
  int inside_ = 0;
  bool open_ = false;
};

bool Eventually(const std::function<bool()> &cond) {
  const auto end = std::chrono::steady_clock::now() + kSafety;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Every task starts at once, however many are still running: a task never
// waits behind another, which a queue or a cap would make it do.
TEST(WorkerThreads, EveryTaskStartsAtOnceWithoutLimit) {
  WorkerThreads pool({.keepIdle = 2, .idleTimeout = 10s});
  Gate gate;
  constexpr int kTasks = 40;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(pool.Start([&] { gate.Enter(); }));
  }
  EXPECT_TRUE(gate.WaitInside(kTasks));
  EXPECT_EQ(pool.threads(), static_cast<std::size_t>(kTasks));
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return pool.idle() == kTasks; }));
}

// Tasks after the first run on the threads earlier tasks left idle.
TEST(WorkerThreads, IdleThreadsTakeTheNextTasks) {
  WorkerThreads pool({.keepIdle = 4, .idleTimeout = 10s});
  std::mutex mu; // guards ids
  std::set<std::thread::id> ids;
  for (int i = 0; i < 200; ++i) {
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.Start([&] {
      {
        std::lock_guard<std::mutex> lock(mu);
        ids.insert(std::this_thread::get_id());
      }
      ran = true;
    }));
    ASSERT_TRUE(Eventually([&] { return ran.load() && pool.idle() == pool.threads(); }));
  }
  EXPECT_EQ(pool.threads(), 1u);
  EXPECT_EQ(ids.size(), 1u);
}

// A thread that finished a task takes the next one whether it is still
// awake or already asleep, and the pool's end stops it in either state.
TEST(WorkerThreads, IdleThreadsTakeTasksAwakeOrAsleep) {
  for (auto awake : {std::chrono::microseconds(0), std::chrono::microseconds(30s)}) {
    SCOPED_TRACE(awake.count());
    WorkerThreads pool({.keepIdle = 4, .idleTimeout = 10s, .awakeFor = awake});
    for (int i = 0; i < 50; ++i) {
      std::atomic<bool> ran{false};
      ASSERT_TRUE(pool.Start([&] { ran = true; }));
      ASSERT_TRUE(Eventually([&] { return ran.load() && pool.idle() == 1; }));
      if (awake.count() == 0) {
        // Asleep by now: nothing keeps it awake.
        std::this_thread::sleep_for(1ms);
      }
    }
    EXPECT_EQ(pool.threads(), 1u);
  }
}

// After a burst, threads beyond the kept number end once idle long enough;
// the kept ones stay and serve the next task.
TEST(WorkerThreads, IdleThreadsBeyondTheKeptOnesEnd) {
  WorkerThreads pool({.keepIdle = 2, .idleTimeout = 20ms});
  Gate gate;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pool.Start([&] { gate.Enter(); }));
  }
  ASSERT_TRUE(gate.WaitInside(10));
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return pool.threads() == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pool.threads(), 2u);
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.Start([&] { ran = true; }));
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
  EXPECT_EQ(pool.threads(), 2u);
}

TEST(WorkSlot, FirstPostWinsAndWaitsAreBounded) {
  auto slot = std::make_shared<WorkSlot<int>>();
  EXPECT_FALSE(slot->waitFor(5ms).has_value());
  startOrRunHere([slot] {
    slot->post(1);
    slot->post(2);
  });
  EXPECT_EQ(slot->waitFor(kSafety), 1);
}

} // namespace
} // namespace vex
