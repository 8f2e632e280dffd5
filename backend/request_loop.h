#pragma once

// The sidecar mode: the handshake that proves the link to the host, then one
// request line after another from standard input, each checked and handed
// to a task of its own.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/framing.h"
#include "backend/platform/json.h"
#include "backend/platform/record.h"
#include "backend/platform/result.h"
#include "backend/platform/secret_bytes.h"

namespace vex {

class DatabaseService;

inline constexpr std::size_t kHandshakeLineLimit = 512;
inline constexpr std::size_t kRequestLineLimit = 10 * 1024 * 1024;

// One request line. data keeps the payload undecoded for the action's
// handler; it is absent when the line has no "data" key, and a JSON null
// when the key holds null.
struct Request {
  std::string token;
  std::string action;
  std::string uuid;
  std::string requestId;
  std::optional<JsonNode> data;
  static constexpr auto fields() {
    using S = Request;
    return std::make_tuple(Field("token", &S::token), Field("action", &S::action),
                           Field("uuid", &S::uuid), Field("requestId", &S::requestId));
  }
};

struct HandshakeRequest {
  std::string token;
  std::string nonce;
  static constexpr auto fields() {
    using S = HandshakeRequest;
    return std::make_tuple(Field("token", &S::token), Field("nonce", &S::nonce));
  }
};

// Decodes a request line leniently. On failure out still holds the fields
// that decoded (its requestId among them, when the line is a JSON object
// holding one).
Status decodeRequest(std::string_view line, Request &out);

// Buffered reader over a file descriptor with a 4,096-byte buffer, shared by
// the handshake and the request loop.
class LineReader {
public:
  static constexpr std::size_t kBufferSize = 4096;

  enum class Outcome { Line, TooLarge, EndOfInput };
  struct Read {
    Outcome outcome = Outcome::EndOfInput;
    std::string line; // without its line end; empty unless outcome is Line
  };

  // awakeFor: how long a read that finds no input keeps looking before it
  // sleeps in the kernel (see nextPiece); zero sleeps at once.
  explicit LineReader(int fd, std::chrono::microseconds awakeFor = {})
      : fd_(fd), awakeFor_(awakeFor) {}
  LineReader(const LineReader &) = delete;
  LineReader &operator=(const LineReader &) = delete;

  // One line of at most limit bytes, newline included, without its trailing
  // run of CR and LF bytes. An over-long line is skipped up to its newline
  // and reported as TooLarge. A last line without a newline is still a line.
  // An error is a read error other than end of input.
  Result<Read> readLineWithLimit(std::size_t limit);

  // Skips input up to and including the next newline, or to end of input.
  Status discardUntilNewline();

private:
  struct Piece {
    std::string_view bytes;
    bool endOfInput = false;
  };
  // The next piece of input up to and including a newline, at most one
  // buffer. Valid until the next call.
  Result<Piece> nextPiece();
  // Returns once input (or its end, or an error) is there, or after
  // awakeFor_.
  void waitAwake();

  int fd_;
  const std::chrono::microseconds awakeFor_;
  char buf_[kBufferSize];
  std::size_t start_ = 0; // unread bytes are buf_[start_, end_)
  std::size_t end_ = 0;
  bool eof_ = false;
};

// Reads and answers the handshake line; returns the session token, the
// token text exactly as received.
Result<SecretBytes> performHandshake(LineReader &reader, LineSink &out);

// Length check first, then every byte, so the time taken does not tell
// where a wrong token differs.
bool tokenMatches(std::string_view candidate, const SecretBytes &session);

// The root of a request task: runs body and turns an exception escaping it
// into the standard error report and the "Internal panic" answer.
void runRequestTask(const Request &req, LineSink &out, const std::function<void()> &body);

// The sidecar mode on the given input; ends the process.
[[noreturn]] void runSidecar(std::shared_ptr<DatabaseService> service, int inputFd);

} // namespace vex
