#pragma once

// Every answer leaves the process here: a response record encoded as CBOR,
// the bytes as standard base64, one line per answer. Lines are handed to a
// LineSink whole, so the lines of concurrent request tasks never mix.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/cbor.h"
#include "backend/platform/record.h"

namespace vex {

// Where framed lines go. WriteLine receives one complete line, newline
// included, and must write it without interleaving it with other lines.
// WriteLines receives several complete lines of one answer, in order; a
// sink that can keep them whole in one write overrides it.
class LineSink {
public:
  virtual ~LineSink() = default;
  virtual void WriteLine(std::string_view line) = 0;
  virtual void WriteLines(std::string_view lines);
};

// Standard output of the process. Each line, or run of whole lines, is
// written with write(2) under the output lock; write errors are dropped (the
// host is gone).
LineSink &StdoutSink();

// Keeps every line in memory, for tests and benchmarks.
class MemorySink : public LineSink {
public:
  void WriteLine(std::string_view line) override;
  std::vector<std::string> lines() const;
  std::size_t bytes() const;

private:
  mutable std::mutex mu_; // guards lines_ and bytes_
  std::vector<std::string> lines_;
  std::size_t bytes_ = 0;
};

// One answer. requestId and success are always written; message and
// errorCode are left out when empty, chunk and totalChunks when 0, and data
// only when it is none (an empty CborRef): a null, false, 0 or "" is written.
struct Response {
  std::string_view requestId;
  bool success = false;
  std::string_view message;
  std::string_view errorCode;
  CborRef data;
  std::int64_t chunk = 0;
  std::int64_t totalChunks = 0;
};

// The CBOR bytes of a response.
std::string EncodeResponseCbor(const Response &r);

// Encodes and writes one answer line. An answer that cannot be encoded is
// reported on standard error and replaced by a failure answer for the same
// request, so the host never reads a line it cannot decode.
void writeResponse(LineSink &sink, const Response &r);
void writeResponse(LineSink &sink, std::string_view requestId, bool success,
                   std::string_view message, std::string_view errorCode, CborRef data = {},
                   std::int64_t chunk = 0, std::int64_t totalChunks = 0);
// For data assembled while it is written (the chunks of a query answer):
// writeData writes exactly one CBOR value; head.data is ignored.
void writeResponseEncoded(LineSink &sink, const Response &head,
                          const std::function<void(CborWriter &)> &writeData);
// The lines of one answer gathered into large writes: a sink sees them in
// order, each whole, in runs of about kFlushBytes, and the rest at flush()
// or destruction. Lines of other tasks may come between two runs, never
// inside a line.
class AnswerLines {
public:
  static constexpr std::size_t kFlushBytes = std::size_t{1} << 19;

  explicit AnswerLines(LineSink &sink) : sink_(sink) {}
  AnswerLines(const AnswerLines &) = delete;
  AnswerLines &operator=(const AnswerLines &) = delete;
  ~AnswerLines() { flush(); }

  // As writeResponseEncoded.
  void add(const Response &head, const std::function<void(CborWriter &)> &writeData);
  void flush();

private:
  LineSink &sink_;
  std::string pending_;
};

// The same on standard output.
void writeResponse(std::string_view requestId, bool success, std::string_view message,
                   std::string_view errorCode, CborRef data = {}, std::int64_t chunk = 0,
                   std::int64_t totalChunks = 0);

// Writes one diagnostic to standard error in a single write (the caller
// includes the "[sidecar] " prefix and the newline).
void writeDiagnostic(std::string_view text);

// Ends the process. Every exit goes through here: it takes the output lock
// so that no answer line is cut, flushes stdio and calls _exit, so no static
// destructor runs while request tasks are still alive.
[[noreturn]] void exitProcess(int status);

} // namespace vex
