#include "backend/framing.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "backend/platform/base64.h"

namespace vex {

namespace {

// Guards standard output: held for the whole write of one line, and taken
// for good by exitProcess.
std::timed_mutex &OutputMutex() {
  static auto *mu = new std::timed_mutex; // never destroyed: tasks may outlive main
  return *mu;
}

std::mutex &DiagnosticMutex() {
  static auto *mu = new std::mutex;
  return *mu;
}

// Writes all of data to fd, retrying short writes and interrupted calls.
// Gives up silently on any other error: there is no one left to tell.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

class FdSink : public LineSink {
public:
  void WriteLine(std::string_view line) override {
    std::lock_guard<std::timed_mutex> lock(OutputMutex());
    WriteAll(STDOUT_FILENO, line);
  }
  void WriteLines(std::string_view lines) override { WriteLine(lines); }
};

// Appends the line of cbor to out, newline included, growing out once.
void FrameLine(std::string &out, const std::string &cbor) {
  out.reserve(out.size() + (cbor.size() + 2) / 3 * 4 + 1);
  AppendBase64(out, cbor);
  out.push_back('\n');
}

// Hand-written rather than a fields() record: "data" is a value of any type,
// written exactly when present, whatever its value.
std::string EncodeHead(const Response &r, const std::function<void(CborWriter &)> *writeData) {
  CborWriter w;
  std::size_t n = 2;
  n += r.message.empty() ? 0 : 1;
  n += r.errorCode.empty() ? 0 : 1;
  n += writeData == nullptr ? 0 : 1;
  n += r.chunk == 0 ? 0 : 1;
  n += r.totalChunks == 0 ? 0 : 1;
  w.MapHeader(n);
  w.Text("requestId");
  w.Text(r.requestId);
  w.Text("success");
  w.Bool(r.success);
  if (!r.message.empty()) {
    w.Text("message");
    w.Text(r.message);
  }
  if (!r.errorCode.empty()) {
    w.Text("errorCode");
    w.Text(r.errorCode);
  }
  if (writeData != nullptr) {
    w.Text("data");
    (*writeData)(w);
  }
  if (r.chunk != 0) {
    w.Text("chunk");
    w.Int(r.chunk);
  }
  if (r.totalChunks != 0) {
    w.Text("totalChunks");
    w.Int(r.totalChunks);
  }
  return w.take();
}

// Appends the line of r to out; false when not even the failure answer
// could be encoded, and out is then as it was.
bool FrameInto(std::string &out, const Response &r,
               const std::function<void(CborWriter &)> *writeData) {
  const std::size_t start = out.size();
  try {
    FrameLine(out, EncodeHead(r, writeData));
    return true;
  } catch (const std::exception &e) {
    out.resize(start);
    const std::string cause = e.what();
    writeDiagnostic("[sidecar] failed to encode response (requestId=" + std::string(r.requestId) +
                    "): " + cause + "\n");
    // The chunk numbers stay, so a host collecting chunks sees which one failed.
    const std::string message = "failed to encode response: " + cause;
    Response fallback{r.requestId, false, message, {}, {}, r.chunk, r.totalChunks};
    try {
      FrameLine(out, EncodeHead(fallback, nullptr));
      return true;
    } catch (const std::exception &) {
      out.resize(start);
      return false;
    }
  }
}

void WriteFramed(LineSink &sink, const Response &r,
                 const std::function<void(CborWriter &)> *writeData) {
  std::string line;
  if (FrameInto(line, r, writeData)) {
    sink.WriteLine(line);
  }
}

std::function<void(CborWriter &)> RefWriter(const CborRef &data) {
  return [&data](CborWriter &w) { data.Encode(w); };
}

} // namespace

void LineSink::WriteLines(std::string_view lines) {
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    const std::size_t n = end == std::string_view::npos ? lines.size() : end + 1;
    WriteLine(lines.substr(0, n));
    lines.remove_prefix(n);
  }
}

void AnswerLines::add(const Response &head, const std::function<void(CborWriter &)> &writeData) {
  (void)FrameInto(pending_, head, &writeData);
  if (pending_.size() >= kFlushBytes) {
    flush();
  }
}

void AnswerLines::flush() {
  if (pending_.empty()) {
    return;
  }
  sink_.WriteLines(pending_);
  pending_.clear();
}

LineSink &StdoutSink() {
  static auto *sink = new FdSink;
  return *sink;
}

void MemorySink::WriteLine(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.emplace_back(line);
  bytes_ += line.size();
}

std::vector<std::string> MemorySink::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::size_t MemorySink::bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_;
}

std::string EncodeResponseCbor(const Response &r) {
  if (r.data.empty())
    return EncodeHead(r, nullptr);
  const auto writeData = RefWriter(r.data);
  return EncodeHead(r, &writeData);
}

void writeResponse(LineSink &sink, const Response &r) {
  if (r.data.empty()) {
    WriteFramed(sink, r, nullptr);
    return;
  }
  const auto writeData = RefWriter(r.data);
  WriteFramed(sink, r, &writeData);
}

void writeResponseEncoded(LineSink &sink, const Response &head,
                          const std::function<void(CborWriter &)> &writeData) {
  WriteFramed(sink, head, &writeData);
}

void writeResponse(LineSink &sink, std::string_view requestId, bool success,
                   std::string_view message, std::string_view errorCode, CborRef data,
                   std::int64_t chunk, std::int64_t totalChunks) {
  writeResponse(sink, Response{requestId, success, message, errorCode, data, chunk, totalChunks});
}

void writeResponse(std::string_view requestId, bool success, std::string_view message,
                   std::string_view errorCode, CborRef data, std::int64_t chunk,
                   std::int64_t totalChunks) {
  writeResponse(StdoutSink(),
                Response{requestId, success, message, errorCode, data, chunk, totalChunks});
}

void writeDiagnostic(std::string_view text) {
  std::lock_guard<std::mutex> lock(DiagnosticMutex());
  WriteAll(STDERR_FILENO, text);
}

void exitProcess(int status) {
  // A task blocked in the middle of a line (a host that stopped reading)
  // must not keep the process alive for ever; past the grace period the
  // process ends anyway.
  (void)OutputMutex().try_lock_for(std::chrono::seconds(5));
  std::fflush(nullptr);
  ::_exit(status);
}

} // namespace vex
