#pragma once

// The least a host does, for timing the sidecar without timing a heavy
// reader: pipes on the child's standard streams, the handshake, request lines
// written as they are, and answer lines handed out as views into one large
// buffer (no copy, no JSON). Only what the caller asks for is decoded: an
// answer's first line walked as CBOR for the few fields it needs.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vex::bench {

// A CBOR item inside a decoded answer line, read in place.
class CborView {
public:
  CborView() = default;
  CborView(const std::uint8_t *p, const std::uint8_t *end) : p_(p), end_(end) {}

  bool valid() const { return p_ != nullptr && p_ < end_; }
  // The value of key in a map (text keys), or an invalid view.
  CborView operator[](std::string_view key) const;
  // Items of an array, pairs of a map; -1 when it is neither.
  std::int64_t size() const;
  std::optional<std::uint64_t> uint() const;
  std::optional<bool> boolean() const;
  std::optional<std::string_view> text() const;

private:
  const std::uint8_t *p_ = nullptr;
  const std::uint8_t *end_ = nullptr;
};

// One answer line's CBOR, decoded from base64, with its root.
class AnswerView {
public:
  // False when the line is not base64 of one CBOR item.
  bool Decode(std::string_view line);
  CborView root() const { return {bytes_.data(), bytes_.data() + bytes_.size()}; }
  bool success() const { return root()["success"].boolean().value_or(false); }

private:
  std::vector<std::uint8_t> bytes_;
};

class LeanHost {
public:
  // Starts argv[0] (looked up on PATH) with pipes on standard input and
  // output; standard error goes to a file of its own, read by ErrorText.
  static std::optional<LeanHost> Start(const std::vector<std::string> &argv);
  LeanHost(LeanHost &&other) noexcept;
  LeanHost &operator=(LeanHost &&) = delete;
  LeanHost(const LeanHost &) = delete;
  ~LeanHost();

  // Sends the handshake with a fresh token and checks the answer's mac.
  bool Handshake();
  const std::string &token() const { return token_; }

  // Writes bytes as they are.
  bool Send(std::string_view bytes);
  // A request line for action with data (JSON text, may be empty) and the
  // session's token.
  std::string RequestLine(std::string_view action, std::string_view requestId,
                          std::string_view data) const;

  // The next line without its newline, valid until the next call; nothing at
  // end of output or after timeout.
  std::optional<std::string_view> NextLine(std::chrono::milliseconds timeout);

  // Closes standard input and waits for the exit; the exit status or -1.
  int Finish(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }
  std::string ErrorText() const;

private:
  LeanHost() = default;

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string token_;
  std::vector<char> buf_;
  std::size_t start_ = 0; // unread bytes are buf_[start_, end_)
  std::size_t end_ = 0;
};

} // namespace vex::bench
