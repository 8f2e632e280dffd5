#pragma once

// Context: cancellation and deadlines for every engine and every long call.
//
// A context ends once, by Cancel(), by its deadline, or when its parent ends;
// its error is then "context canceled" or "context deadline exceeded" (the
// parent's error when the parent ended first). A child's deadline is the
// earlier of its own and its parent's. Deadlines are served by one
// process-wide timer thread. Cancel() never does I/O and never blocks on a
// callback: callbacks registered with AfterDone run on a thread of their own.
//
// A child holds its parent alive (so a grandparent's end still reaches it
// after the parent's handle is gone); a parent holds its children only weakly,
// and a child leaves its parent's list when it is destroyed.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/platform/result.h"

namespace vex {

inline constexpr std::string_view kContextCanceled = "context canceled";
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

// The errors a context ends with.
inline Error ContextCanceledError() {
  return Error(ErrorKind::kCancelled, std::string(kContextCanceled));
}
inline Error DeadlineExceededError() {
  return Error(ErrorKind::kDeadline, std::string(kDeadlineExceeded));
}

class Context;
using ContextPtr = std::shared_ptr<Context>;
using Clock = std::chrono::steady_clock;

// The registration of an AfterDone callback.
class AfterDoneHandle {
public:
  AfterDoneHandle() = default;
  // True when the callback will never run: it was stopped before the context
  // ended. Once the context has ended the callback is bound to run, and Stop
  // waits until it has finished, then answers false. Called
  // from inside the callback itself it answers false at once. An empty handle
  // answers true.
  bool Stop();

  struct State;
  explicit AfterDoneHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}

private:
  std::shared_ptr<State> state_;
};

class Context : public std::enable_shared_from_this<Context> {
public:
  // The root: never ends, has no deadline.
  static ContextPtr Background();
  static ContextPtr WithCancel(const ContextPtr &parent);
  static ContextPtr WithDeadline(const ContextPtr &parent, Clock::time_point deadline);
  static ContextPtr WithTimeout(const ContextPtr &parent, Clock::duration timeout);
  // A child that carries a mark (for example "introspection_query"); marks
  // are inherited by descendants.
  static ContextPtr WithMark(const ContextPtr &parent, std::string mark);
  // A context that keeps the parent's marks but neither its cancellation nor
  // its deadline; it still ends by its own Cancel(). For work that must run
  // on after its request ends (a kill request on another connection, say).
  static ContextPtr WithoutCancel(const ContextPtr &parent);

  // Ends this context and its descendants with "context canceled".
  void Cancel();

  bool Done() const;
  // The error once ended; absent while live.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  bool HasMark(std::string_view mark) const;

  // Waits until the context ends or the timeout passes; true when ended.
  bool WaitFor(Clock::duration timeout) const;
  // Waits until the context ends.
  void Wait() const;

  // Runs fn once, on a thread of its own, when the context ends (at once if it
  // has already ended).
  AfterDoneHandle AfterDone(std::function<void()> fn);

  // Children currently registered for cancellation; for diagnostics and tests.
  std::size_t ChildCount() const;

  struct Impl;
  explicit Context(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~Context();

private:
  static ContextPtr Derive(const ContextPtr &parent, std::optional<Clock::time_point> deadline,
                           const std::string *mark, bool detached);

  std::shared_ptr<Impl> impl_;
};

} // namespace vex
