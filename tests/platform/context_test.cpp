/*
 * Tests the cancellation tree. Contexts derive from a parent through WithCancel, WithDeadline,
 * WithTimeout, WithMark and WithoutCancel, and an end, by Cancel or by a passed deadline, reaches
 * every descendant with the ender's error. Callbacks registered with AfterDone run once when a
 * context ends, each on a thread of its own. The handle's Stop reports whether it kept the
 * callback from running, and it waits for a callback that is already running. The tests also pin
 * that destroyed children and stopped callbacks leave their parent, and that Wait and WaitFor wake
 * on an end from another thread.
 */
#include "backend/platform/context.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vex {
namespace {

using namespace std::chrono_literals;

// Long enough never to be reached in a passing run; only a hang hits it.
constexpr auto kSafety = 30s;

// Shows "<live>" for a context that has not ended, so a failed comparison says which case it hit.
std::string ErrText(const ContextPtr &ctx) {
  auto err = ctx->Err();
  return err ? err->message() : std::string("<live>");
}

// The root ignores Cancel, so a callback on it never runs and Stop reports true, meaning the
// callback was prevented.
TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::Background();
  bg->Cancel();
  EXPECT_FALSE(bg->Done());
  EXPECT_FALSE(bg->Err().has_value());
  EXPECT_FALSE(bg->Deadline().has_value());
  EXPECT_FALSE(bg->WaitFor(1ms));
  EXPECT_TRUE(bg->AfterDone([] { FAIL() << "the root never ends"; }).Stop());
}

// A child's deadline is the earlier of its parent's and its own. WithCancel children inherit it,
// while WithoutCancel drops it.
TEST(Context, DeadlineIsTheEarlierOfParentAndOwn) {
  const auto now = Clock::now();
  auto parent = Context::WithDeadline(Context::Background(), now + 1h);
  struct Case {
    const char *name;
    Clock::time_point own;
    Clock::time_point want;
  };
  const Case cases[] = {
      {"own later: parent's", now + 2h, now + 1h},
      {"own earlier: own", now + 10min, now + 10min},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto child = Context::WithDeadline(parent, c.own);
    ASSERT_TRUE(child->Deadline().has_value());
    EXPECT_EQ(*child->Deadline(), c.want);
    EXPECT_EQ(*Context::WithCancel(child)->Deadline(), c.want);
  }
  EXPECT_FALSE(Context::WithoutCancel(parent)->Deadline().has_value());
}

TEST(Context, OwnDeadlineEndsWithDeadlineExceeded) {
  // A deadline already past ends the context at creation, before any wait.
  auto past = Context::WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(past->Done());
  EXPECT_EQ(ErrText(past), kDeadlineExceeded);

  auto soon = Context::WithTimeout(Context::Background(), 5ms);
  ASSERT_TRUE(soon->WaitFor(kSafety));
  EXPECT_EQ(ErrText(soon), kDeadlineExceeded);
  // The first end wins: a Cancel after the deadline keeps kDeadlineExceeded.
  soon->Cancel();
  EXPECT_EQ(ErrText(soon), kDeadlineExceeded) << "a context ends once";
}

// Callers branch on the kind, so it must survive a wrapping text; the text
// alone must not make an error a cancel.
TEST(Context, EndsCarryTheirKindThroughWrappedTexts) {
  auto cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();
  auto past = Context::WithDeadline(Context::Background(), Clock::now() - 1s);
  const Error wrapped = Error::Wrap("failed to run: ", *cancelled->Err());
  EXPECT_EQ(wrapped.message(), "failed to run: context canceled");
  EXPECT_TRUE(wrapped.Is(ErrorKind::kCancelled));
  EXPECT_FALSE(wrapped.Is(ErrorKind::kDeadline));
  EXPECT_TRUE(past->Err()->Is(ErrorKind::kDeadline));
  // An Error built from the same text has no kind, so the kind travels with the error and is never
  // read back from its message.
  EXPECT_FALSE(Error(std::string(kContextCanceled)).Is(ErrorKind::kCancelled));
}

TEST(Context, ParentEndReachesDescendantsWithTheParentsError) {
  // The parent's deadline ends a child that has no deadline of its own.
  auto parent = Context::WithTimeout(Context::Background(), 5ms);
  auto child = Context::WithCancel(parent);
  child->Wait();
  EXPECT_EQ(ErrText(child), kDeadlineExceeded);

  // The middle handle is gone at once; its end must still be passed on.
  auto root = Context::WithCancel(Context::Background());
  // The WithMark context is a temporary destroyed at the end of this statement, yet the grandchild
  // still receives the root's cancel.
  auto grandchild = Context::WithTimeout(Context::WithMark(root, "m"), 1h);
  EXPECT_FALSE(grandchild->Done());
  root->Cancel();
  EXPECT_TRUE(grandchild->Done());
  EXPECT_EQ(ErrText(grandchild), kContextCanceled);

  // A child of an ended parent is born ended.
  EXPECT_EQ(ErrText(Context::WithCancel(root)), kContextCanceled);
  EXPECT_EQ(ErrText(Context::WithCancel(parent)), kDeadlineExceeded);
}

TEST(Context, ChildCancelLeavesTheParentRunning) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent);
  auto sibling = Context::WithCancel(parent);
  child->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_FALSE(parent->Done());
  EXPECT_FALSE(sibling->Done());
}

TEST(Context, WithoutCancelKeepsMarksOnly) {
  auto parent =
      Context::WithMark(Context::WithCancel(Context::Background()), "introspection_query");
  auto detached = Context::WithoutCancel(parent);
  auto child = Context::WithMark(Context::WithCancel(detached), "other");
  EXPECT_TRUE(child->HasMark("introspection_query"));
  EXPECT_TRUE(child->HasMark("other"));
  EXPECT_FALSE(parent->HasMark("other"));
  EXPECT_FALSE(Context::Background()->HasMark("introspection_query"));

  parent->Cancel();
  EXPECT_FALSE(detached->Done());
  detached->Cancel();
  EXPECT_EQ(ErrText(child), kContextCanceled);
}

TEST(Context, DestroyedChildrenLeaveTheParent) {
  auto parent = Context::WithCancel(Context::Background());
  {
    std::vector<ContextPtr> kept;
    for (int i = 0; i < 1000; ++i) {
      auto c = Context::WithTimeout(Context::WithMark(parent, "m"), 1h);
      if (i % 100 == 0) {
        kept.push_back(c);
      }
    }
    // Each iteration's chain dies unless kept. With i at 0, 100 and so on up to 900 kept, ten mark
    // contexts stay registered under parent, each alive through its held timeout child.
    EXPECT_EQ(parent->ChildCount(), kept.size());
  }
  // Leaving the scope drops the last holders, and every child unregisters.
  EXPECT_EQ(parent->ChildCount(), 0u);

  // Stopped callbacks leave too: a long-lived context must not collect them.
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(parent->AfterDone([] {}).Stop());
  }
  parent->Cancel();
}

TEST(Context, AfterDoneRunsOnceOnItsOwnThread) {
  auto ctx = Context::WithCancel(Context::Background());
  // Each callback waits for the other: they can only both finish when each
  // runs on a thread of its own, and Cancel must not wait for either.
  std::atomic<int> arrived{0};
  std::atomic<int> runs{0};
  std::vector<AfterDoneHandle> handles;
  for (int i = 0; i < 2; ++i) {
    // Both callbacks spin until arrived reaches 2. If Cancel ran them one after another on its own
    // thread, the first would spin forever and Cancel would never return.
    handles.push_back(ctx->AfterDone([&] {
      runs.fetch_add(1);
      arrived.fetch_add(1);
      while (arrived.load() < 2) {
        std::this_thread::yield();
      }
    }));
  }
  ctx->Cancel();
  // A second Cancel must not run the callbacks again, which runs staying at 2 confirms.
  ctx->Cancel();
  for (auto &h : handles) {
    // Stop on a callback that has already run reports false and waits for it, so runs is final
    // when read.
    EXPECT_FALSE(h.Stop());
  }
  EXPECT_EQ(runs.load(), 2);

  // Registered after the end: runs at once, on another thread.
  std::thread::id ranOn;
  // AfterDone on an ended context launches the callback at once. Stop reports false and waits for
  // it, which is why ranOn is already set when read.
  auto late = ctx->AfterDone([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_FALSE(late.Stop());
  EXPECT_NE(ranOn, std::thread::id());
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST(Context, StopBeforeTheEndPreventsTheCallback) {
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<bool> ran{false};
  auto h = ctx->AfterDone([&] { ran = true; });
  EXPECT_TRUE(h.Stop());
  // Stop can be repeated and keeps reporting true. A default handle has nothing to prevent and
  // also reports true.
  EXPECT_TRUE(h.Stop());
  ctx->Cancel();
  // A second callback registered later shows that callbacks have been run.
  ctx->AfterDone([] {}).Stop();
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(AfterDoneHandle().Stop());
}

TEST(Context, StopWhileRunningWaitsForTheEnd) {
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  auto h = ctx->AfterDone([&] {
    started = true;
    while (!release.load()) {
      std::this_thread::yield();
    }
    std::this_thread::sleep_for(2ms);
    finished = true;
  });
  ctx->Cancel();
  while (!started.load()) {
    std::this_thread::yield();
  }
  std::thread releaser([&] {
    std::this_thread::sleep_for(5ms);
    release = true;
  });
  // The callback spins until release, which is set about 5 ms later, then sleeps 2 ms. Stop
  // returning false with finished already true shows that it blocked until the callback returned.
  EXPECT_FALSE(h.Stop());
  EXPECT_TRUE(finished.load()) << "Stop returned before the callback finished";
  releaser.join();
}

TEST(Context, StopInsideTheCallbackDoesNotDeadlock) {
  auto ctx = Context::WithCancel(Context::Background());
  // Shared so the callback can reach the handle that is assigned after AfterDone returns. The
  // assignment completes before Cancel, so the callback sees the real handle.
  auto handle = std::make_shared<AfterDoneHandle>();
  std::atomic<int> inner{-1};
  std::atomic<bool> done{false};
  *handle = ctx->AfterDone([&, handle] {
    // Stop from inside its own callback must report false without waiting on itself.
    inner = handle->Stop() ? 1 : 0;
    done = true;
  });
  ctx->Cancel();
  EXPECT_FALSE(handle->Stop());
  EXPECT_TRUE(done.load());
  EXPECT_EQ(inner.load(), 0);
}

TEST(Context, StopRacingTheEndIsExact) {
  for (int i = 0; i < 300; ++i) {
    auto ctx = Context::WithCancel(Context::Background());
    std::atomic<bool> ran{false};
    auto h = ctx->AfterDone([&] { ran = true; });
    std::thread canceller([&] { ctx->Cancel(); });
    // Cancel and Stop race on each of 300 iterations. True means the callback must never run;
    // false means it had already run by the time Stop returned.
    const bool stopped = h.Stop();
    const bool ranAtStop = ran.load();
    canceller.join();
    if (stopped) {
      // Let any launched runner observe the stop before looking again.
      ctx->AfterDone([] {}).Stop();
      EXPECT_FALSE(ran.load()) << "iteration " << i;
    } else {
      EXPECT_TRUE(ranAtStop) << "iteration " << i;
    }
  }
}

TEST(Context, ManyDeadlines) {
  std::vector<ContextPtr> shortLived;
  for (int i = 0; i < 2000; ++i) {
    // Timeouts spread from 0 to 19999 microseconds; for example, i = 3 gives 23757 % 20000 = 3757.
    // A zero timeout ends the context at creation, and its callback still runs at once.
    shortLived.push_back(
        Context::WithTimeout(Context::Background(), std::chrono::microseconds((i * 7919) % 20000)));
    // Far deadlines that are dropped at once must leave the timer as well.
    Context::WithTimeout(Context::Background(), 1h);
  }
  std::atomic<int> fired{0};
  std::vector<AfterDoneHandle> handles;
  for (auto &c : shortLived) {
    handles.push_back(c->AfterDone([&] { fired.fetch_add(1); }));
  }
  for (auto &c : shortLived) {
    ASSERT_TRUE(c->WaitFor(kSafety));
    EXPECT_EQ(ErrText(c), kDeadlineExceeded);
  }
  // Stop waits for a running callback, so after every Stop the count cannot still be rising toward
  // 2000.
  for (auto &h : handles) {
    h.Stop();
  }
  EXPECT_EQ(fired.load(), 2000);
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto ctx = Context::WithCancel(Context::Background());
  // A live context's WaitFor times out and reports false. After the end, even a zero wait reports
  // true.
  EXPECT_FALSE(ctx->WaitFor(1ms));
  std::thread t([&] { ctx->Cancel(); });
  ctx->Wait();
  t.join();
  EXPECT_EQ(ErrText(ctx), kContextCanceled);
  EXPECT_TRUE(ctx->WaitFor(0ms));
}

} // namespace
} // namespace vex
