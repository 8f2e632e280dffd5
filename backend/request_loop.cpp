#include "backend/request_loop.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <typeinfo>
#include <utility>

#include "backend/dispatch.h"
#include "backend/platform/base64.h"
#include "backend/platform/worker_threads.h"

namespace vex {

namespace {

std::string TrimLineEnd(std::string line) {
  std::size_t n = line.size();
  while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n'))
    --n;
  line.resize(n);
  return line;
}

std::string DescribeException(const std::exception &e) {
  const char *mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string type = status == 0 && name ? name.get() : mangled;
  return type + ": " + e.what();
}

// The call stack of the calling thread, one frame per line.
std::string StackTrace() {
  void *frames[64];
  const int n = ::backtrace(frames, 64);
  std::unique_ptr<char *, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (symbols) {
      out += symbols.get()[i];
    } else {
      out += "?";
    }
    out += '\n';
  }
  return out;
}

void ReportPanic(const Request &req, LineSink &out, const std::string &what) {
  writeDiagnostic("[sidecar] panic during " + req.action + " (requestId=" + req.requestId +
                  "): " + what + "\n" + StackTrace());
  writeResponse(out, req.requestId, false, "Internal panic", "INTERNAL_PANIC");
}

// How long the reader looks for the next line awake before it sleeps: more
// than a host's usual turn from an answer to its next request.
constexpr std::chrono::microseconds kReadAwake{100};

// Reading moves from thread to thread: the thread that reads an accepted line
// hands the reading to an idle (or new) worker and runs that request itself,
// so no wake-up of another thread lies between a request's line and its
// answer. Lines refused by the checks are answered by the reader in their
// order, as before any later line is read.
class RequestLoop : public std::enable_shared_from_this<RequestLoop> {
public:
  RequestLoop(std::shared_ptr<DatabaseService> service, std::shared_ptr<const SecretBytes> token,
              int inputFd)
      : service_(std::move(service)), token_(std::move(token)), reader_(inputFd, kReadAwake) {}

  // Reads and answers the handshake; ends the process when it fails.
  void Handshake() {
    auto token = performHandshake(reader_, StdoutSink());
    if (!token.ok()) {
      writeDiagnostic("[sidecar] handshake failed: " + token.error().message() + "\n");
      exitProcess(2);
    }
    token_ = std::make_shared<const SecretBytes>(std::move(token).value());
  }

  // Reads lines until one is accepted, then hands the reading on and runs
  // that request on this thread. Only one thread reads at a time: the pool
  // hands a task over under its lock, so the next reader sees this one's
  // buffer as it was left.
  void Serve() {
    for (;;) {
      auto read = reader_.readLineWithLimit(kRequestLineLimit);
      if (!read.ok()) {
        writeDiagnostic("[sidecar] failed to read request: " + read.error().message() + "\n");
        exitProcess(0);
      }
      Request req;
      switch (read->outcome) {
      case LineReader::Outcome::EndOfInput:
        exitProcess(0);
      case LineReader::Outcome::TooLarge:
        writeResponse("", false, "Request exceeds maximum allowed size", "REQUEST_TOO_LARGE");
        continue;
      case LineReader::Outcome::Line:
        if (!Accept(read->line, req)) {
          continue;
        }
        break;
      }
      if (!ProcessWorkers().Start([self = shared_from_this()] { self->Serve(); })) {
        // No other thread can read, so this one goes on reading.
        writeDiagnostic("[sidecar] failed to start request task (requestId=" + req.requestId +
                        "): no thread could be started\n");
        writeResponse(req.requestId, false, "Internal panic", "INTERNAL_PANIC");
        continue;
      }
      runRequestTask(req, StdoutSink(), [&] {
        handleRequest(service_, *token_, req.action, req.uuid, req.requestId, req.data);
      });
      return;
    }
  }

private:
  // Decodes the line and checks its token, answering a line that fails.
  bool Accept(const std::string &line, Request &req) {
    if (!decodeRequest(line, req).ok()) {
      writeResponse(req.requestId, false, "Invalid JSON", {});
      return false;
    }
    const bool authorized = tokenMatches(req.token, *token_);
    // The handler gets the session token; the copy from the line goes now.
    OPENSSL_cleanse(req.token.data(), req.token.size());
    req.token.clear();
    if (!authorized) {
      writeResponse(req.requestId, false, "Unauthorized request", "UNAUTHORIZED");
      return false;
    }
    return true;
  }

  const std::shared_ptr<DatabaseService> service_;
  std::shared_ptr<const SecretBytes> token_; // set by Handshake, before any Serve
  LineReader reader_;                        // used by the one thread that reads
};

} // namespace

Status decodeRequest(std::string_view line, Request &out) {
  auto node = ParseJson(line);
  if (!node.ok())
    return node.error();
  Status st = DecodeJson(*node, out);
  // "data" stays raw: the record decoder would fold a JSON null into
  // "absent", and the handlers tell the two apart.
  if (node->kind == JsonNode::Kind::Object) {
    for (auto &[key, value] : node->members) {
      if (AsciiEqualFold(key, "data"))
        out.data = std::move(value);
    }
  }
  return st;
}

Result<LineReader::Piece> LineReader::nextPiece() {
  for (;;) {
    const char *nl = static_cast<const char *>(std::memchr(buf_ + start_, '\n', end_ - start_));
    if (nl != nullptr) {
      const std::size_t len = static_cast<std::size_t>(nl - (buf_ + start_)) + 1;
      Piece p{std::string_view(buf_ + start_, len), false};
      start_ += len;
      return p;
    }
    if (end_ - start_ == kBufferSize || (eof_ && end_ > start_)) {
      Piece p{std::string_view(buf_ + start_, end_ - start_), false};
      start_ = end_;
      return p;
    }
    if (eof_)
      return Piece{{}, true};
    if (start_ > 0) {
      std::memmove(buf_, buf_ + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (awakeFor_.count() > 0) {
      waitAwake();
    }
    const ssize_t n = ::read(fd_, buf_ + end_, kBufferSize - end_);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return Error(std::strerror(errno));
    }
    if (n == 0) {
      eof_ = true;
    } else {
      end_ += static_cast<std::size_t>(n);
    }
  }
}

// A host sends its next request soon after an answer more often than not.
// A reader asleep in the kernel then costs a wake-up, which on a virtual
// machine means bringing a halted processor back, and that is most of a
// round trip; looking for input awake for a moment first costs a little of
// one processor's time once the host has gone quiet.
void LineReader::waitAwake() {
  const auto until = std::chrono::steady_clock::now() + awakeFor_;
  pollfd pfd{fd_, POLLIN, 0};
  while (::poll(&pfd, 1, 0) == 0 && std::chrono::steady_clock::now() < until) {
  }
}

Result<LineReader::Read> LineReader::readLineWithLimit(std::size_t limit) {
  std::string line;
  for (;;) {
    auto piece = nextPiece();
    if (!piece.ok())
      return piece.error();
    if (piece->endOfInput) {
      if (line.empty())
        return Read{Outcome::EndOfInput, {}};
      return Read{Outcome::Line, TrimLineEnd(std::move(line))};
    }
    const std::string_view bytes = piece->bytes;
    const bool complete = bytes.back() == '\n';
    if (line.size() + bytes.size() > limit) {
      if (!complete)
        (void)discardUntilNewline();
      return Read{Outcome::TooLarge, {}};
    }
    line.append(bytes);
    if (complete)
      return Read{Outcome::Line, TrimLineEnd(std::move(line))};
  }
}

Status LineReader::discardUntilNewline() {
  for (;;) {
    auto piece = nextPiece();
    if (!piece.ok())
      return piece.error();
    if (piece->endOfInput || piece->bytes.back() == '\n')
      return {};
  }
}

Result<SecretBytes> performHandshake(LineReader &reader, LineSink &out) {
  auto read = reader.readLineWithLimit(kHandshakeLineLimit);
  if (!read.ok())
    return read.error();
  if (read->outcome == LineReader::Outcome::EndOfInput)
    return Error("EOF");
  if (read->outcome == LineReader::Outcome::TooLarge) {
    return Error("handshake payload too large");
  }

  HandshakeRequest hs;
  if (Status st = DecodeJson(read->line, hs); !st.ok()) {
    return Error::Wrap("invalid handshake json: ", st.error());
  }
  if (hs.token.size() != 64 || hs.nonce.size() != 32)
    return Error("invalid handshake lengths");
  auto key = HexDecode(hs.token);
  if (!key.ok())
    return Error("invalid handshake token");
  SecretBytes secretKey = SecretBytes::Adopt(key->data(), key->size());
  auto nonce = HexDecode(hs.nonce);
  if (!nonce.ok())
    return Error("invalid handshake nonce");

  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(EVP_sha256(), secretKey.data(), static_cast<int>(secretKey.size()), nonce->data(),
           nonce->size(), mac, &macLen) == nullptr) {
    return Error("handshake mac failed");
  }
  const std::string macHex =
      HexEncode(std::string_view(reinterpret_cast<const char *>(mac), macLen));

  Value::Map answer;
  answer.emplace_back("ok", Value(true));
  answer.emplace_back("mac", Value(macHex));
  const Value data(std::move(answer));
  writeResponse(out, "", true, {}, {}, data);

  SecretBytes token(hs.token);
  OPENSSL_cleanse(hs.token.data(), hs.token.size());
  return token;
}

bool tokenMatches(std::string_view candidate, const SecretBytes &session) {
  if (candidate.size() != session.size())
    return false;
  if (candidate.empty())
    return true;
  return CRYPTO_memcmp(candidate.data(), session.data(), candidate.size()) == 0;
}

void runRequestTask(const Request &req, LineSink &out, const std::function<void()> &body) {
  try {
    body();
  } catch (const std::exception &e) {
    ReportPanic(req, out, DescribeException(e));
  } catch (...) {
    ReportPanic(req, out, "unknown exception");
  }
}

void runSidecar(std::shared_ptr<DatabaseService> service, int inputFd) {
  auto loop = std::make_shared<RequestLoop>(std::move(service), nullptr, inputFd);
  loop->Handshake();
  loop->Serve();
  // This thread ran a request after handing the reading on; the process ends
  // from the reader (end of input) or from Quit.
  for (;;) {
    ::pause();
  }
}

} // namespace vex
