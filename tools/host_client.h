#pragma once

// The host's end of the sidecar link, for debugging and for process-level
// tests: starts the sidecar as a child with pipes on its standard streams,
// performs the handshake, sends request lines and decodes answer lines
// (base64, then CBOR) into JSON.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/platform/result.h"

namespace vex::host {

struct HandshakeOptions {
  // Sends the token in upper-case hexadecimal.
  bool upperCaseToken = false;
  // Pads the handshake line with spaces to this many bytes, newline
  // included (0: no padding).
  std::size_t lineSize = 0;
};

class HostClient {
public:
  // Starts binary with args (argv[0] is binary) and pipes on stdin, stdout
  // and stderr. Standard error is collected in the background.
  static Result<std::unique_ptr<HostClient>> Start(const std::string &binary,
                                                   const std::vector<std::string> &args = {});
  // Kills the child if it still runs and reaps it.
  ~HostClient();
  HostClient(const HostClient &) = delete;
  HostClient &operator=(const HostClient &) = delete;

  // Sends a handshake with a fresh random token and nonce, reads the answer
  // and checks its "mac". The token is kept for Send.
  Status Handshake(const HandshakeOptions &opts = {});
  // The token text as sent in the handshake.
  const std::string &token() const { return token_; }

  // Sends one request line; adds "token" when the request has none.
  Status Send(nlohmann::json request);
  // Writes bytes as they are (the caller supplies any line end).
  Status SendRaw(std::string_view bytes);

  // The next line of standard output without its newline. Fails on end of
  // output or when nothing arrives within timeout.
  Result<std::string> ReadLine(std::chrono::milliseconds timeout);
  // The next answer line, decoded. Fails on a line that is not base64 CBOR.
  Result<nlohmann::json> ReadAnswer(std::chrono::milliseconds timeout);

  void CloseStdin();
  // Waits for the child to end and returns its exit status (128 + signal
  // when a signal ended it). Kills it after timeout and fails.
  Result<int> Wait(std::chrono::milliseconds timeout);

  // Everything the child wrote to standard error so far.
  std::string StderrText() const;

  pid_t pid() const { return pid_; }

private:
  HostClient() = default;

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::optional<int> status_;
  std::string token_;
  std::string outBuf_; // stdout bytes read but not yet returned

  mutable std::mutex errMu_; // guards errText_
  std::string errText_;
  std::thread errReader_;
};

// Decodes one answer line: standard base64, then CBOR. CBOR tags are dropped,
// byte strings become JSON binary values.
Result<nlohmann::json> DecodeAnswerLine(std::string_view line);

// A JSON text of an answer for printing: byte strings as {"bytes": base64}.
std::string AnswerToText(const nlohmann::json &answer);

} // namespace vex::host
