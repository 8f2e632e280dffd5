#pragma once

// Failures travel as values. An Error carries the text the user or the host
// sees, an optional code the host tells apart ("ERROR_TX_NOT_FOUND"), its kind
// with the engine's own code where it has one, and the error it wraps, so
// callers can ask whether a cause such as a cancelled context lies anywhere
// below a wrapped text. Control flow goes by the kind, never by the text, so
// rewording a message changes nothing but what the user reads.

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace vex {

enum class ErrorKind {
  kOther,
  kCancelled,        // the call's context was cancelled
  kDeadline,         // the call's deadline passed
  kTxDone,           // the transaction had already been committed or rolled back
  kBrokenConnection, // the connection can no longer be used
  kEngine,           // the engine refused; engineCode() holds its SQLSTATE or number
};

class Error {
public:
  Error() = default;
  explicit Error(std::string message, std::string code = {})
      : message_(std::move(message)), code_(std::move(code)) {}
  Error(ErrorKind kind, std::string message, std::string engineCode = {})
      : message_(std::move(message)), engineCode_(std::move(engineCode)), kind_(kind) {}

  // "failed to open DuckDB: " + cause, keeping cause reachable through Is().
  static Error Wrap(std::string_view prefix, const Error &cause) {
    Error e(std::string(prefix) + cause.message_, cause.code_);
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  const std::string &message() const { return message_; }
  const std::string &code() const { return code_; }
  ErrorKind kind() const { return kind_; }
  // The engine's SQLSTATE or error number of a kEngine error; empty otherwise.
  const std::string &engineCode() const { return engineCode_; }
  const Error *cause() const { return cause_.get(); }

  Error WithKind(ErrorKind kind) const {
    Error e = *this;
    e.kind_ = kind;
    return e;
  }

  // True when this error or any error it wraps is of this kind.
  bool Is(ErrorKind kind) const {
    for (const Error *e = this; e != nullptr; e = e->cause_.get()) {
      if (e->kind_ == kind) {
        return true;
      }
    }
    return false;
  }

private:
  std::string message_;
  std::string code_;
  std::string engineCode_;
  ErrorKind kind_ = ErrorKind::kOther;
  std::shared_ptr<const Error> cause_;
};

// Result<T>: a value or an Error. Result<void> carries only the error.
template <class T> class [[nodiscard]] Result {
public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T &value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T &value() const & {
    assert(ok());
    return std::get<0>(v_);
  }
  T &&value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T *operator->() { return &value(); }
  const T *operator->() const { return &value(); }
  T &operator*() & { return value(); }
  const T &operator*() const & { return value(); }

  const Error &error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

private:
  std::variant<T, Error> v_;
};

// A success holds nothing, so the statuses of hot loops (one per row) cost
// no more than a null pointer; a failure shares its error when copied.
template <> class [[nodiscard]] Result<void> {
public:
  Result() = default;
  Result(Error error) : err_(std::make_shared<const Error>(std::move(error))) {}

  bool ok() const { return err_ == nullptr; }
  explicit operator bool() const { return ok(); }
  const Error &error() const {
    assert(err_ != nullptr);
    return *err_;
  }

private:
  std::shared_ptr<const Error> err_;
};

using Status = Result<void>;

inline Status OkStatus() { return {}; }

} // namespace vex
