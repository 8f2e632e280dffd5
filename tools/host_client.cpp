/*
 * Starts a child process with its three standard streams on pipes and speaks a line protocol with
 * it. Start spawns the child plus a thread that collects its standard error under errMu_.
 * Handshake must succeed before Send is useful: it checks that the child answers with HMAC-SHA256
 * of a random nonce keyed by a random token, then keeps that token, which Send adds to each
 * request. Answers come back as lines of buffered standard output, decoded from base64 CBOR into
 * JSON. Wait and the destructor reap the child and join the error thread only once the child is
 * gone.
 */
#include "tools/host_client.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "backend/platform/base64.h"
#include "backend/platform/os.h"

// Passed to posix_spawnp so the child inherits this process's environment.
extern char **environ;

namespace vex::host {

namespace {

using Clock = std::chrono::steady_clock;

Error Errno(const std::string &what) { return Error(what + ": " + std::strerror(errno)); }

// A descriptor of -1 is skipped and the variable is always reset to -1, so a second call does
// nothing.
void CloseFd(int &fd) {
  if (fd >= 0)
    ::close(fd);
  fd = -1;
}

// Both ends of a pipe, closed unless released.
struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    CloseFd(fds[0]);
    CloseFd(fds[1]);
  }
  // The returned end becomes the caller's to close; the destructor skips it because the slot now
  // holds -1.
  int release(int i) {
    int fd = fds[i];
    fds[i] = -1;
    return fd;
  }
};

struct SpawnActions {
  posix_spawn_file_actions_t a;
  SpawnActions() { posix_spawn_file_actions_init(&a); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a); }
};

// Gives 2n hex characters for n random bytes, or an empty string when the generator fails, which
// Handshake reports as an error.
std::string RandomHex(std::size_t n) {
  std::vector<unsigned char> b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1)
    return {};
  return HexEncode(std::string_view(reinterpret_cast<const char *>(b.data()), n));
}

// Recurses through arrays and objects, turning each binary value into {"bytes": base64} so that
// dump can print it.
nlohmann::json WithPrintableBytes(const nlohmann::json &j) {
  if (j.is_binary()) {
    const auto &b = j.get_binary();
    return nlohmann::json{{"bytes", Base64Encode(std::string_view(
                                        reinterpret_cast<const char *>(b.data()), b.size()))}};
  }
  if (j.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto &e : j)
      out.push_back(WithPrintableBytes(e));
    return out;
  }
  if (j.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto &[k, v] : j.items())
      out[k] = WithPrintableBytes(v);
    return out;
  }
  return j;
}

} // namespace

Result<std::unique_ptr<HostClient>> HostClient::Start(const std::string &binary,
                                                      const std::vector<std::string> &args) {
  // Writing to a child that has ended must fail with EPIPE, not end us.
  ::signal(SIGPIPE, SIG_IGN);

  // On any early return the Pipe destructors close all six descriptors.
  Pipe in, out, err;
  if (!os::Pipe(in.fds, false) || !os::Pipe(out.fds, false) || !os::Pipe(err.fds, false)) {
    return Errno("pipe");
  }
  SpawnActions actions;
  // dup2 clears close-on-exec on the child's copies; every original closes
  // at exec.
  posix_spawn_file_actions_adddup2(&actions.a, in.fds[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions.a, out.fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions.a, err.fds[1], STDERR_FILENO);

  // argv points into these strings, so argvStore must not grow once the pointers are taken.
  std::vector<std::string> argvStore;
  argvStore.push_back(binary);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : argvStore)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp returns its error number rather than setting errno, hence strerror(rc).
  if (int rc = ::posix_spawnp(&pid, binary.c_str(), &actions.a, nullptr, argv.data(), environ);
      rc != 0) {
    return Error("spawn " + binary + ": " + std::strerror(rc));
  }

  std::unique_ptr<HostClient> c(new HostClient);
  c->pid_ = pid;
  // The parent keeps only the write end of stdin and the read ends of the outputs; the child's
  // ends close with the Pipe objects at return, so CloseStdin gives the child end of input and its
  // exit gives us end of output.
  c->stdin_ = in.release(1);
  c->stdout_ = out.release(0);
  c->stderr_ = err.release(0);
  HostClient *self = c.get();
  // The thread reads until end of input or an error; it must be joined before the object is freed,
  // as Wait and the destructor do.
  c->errReader_ = std::thread([self] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(self->stderr_, buf, sizeof buf);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return;
      std::lock_guard<std::mutex> lock(self->errMu_);
      self->errText_.append(buf, static_cast<std::size_t>(n));
    }
  });
  return c;
}

HostClient::~HostClient() {
  CloseStdin();
  // A set status_ means Wait already reaped the child; otherwise it is killed and reaped so no
  // zombie is left.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  // Joined before stderr_ closes, since the thread still reads it.
  if (errReader_.joinable())
    errReader_.join();
  CloseFd(stdout_);
  CloseFd(stderr_);
}

Status HostClient::Handshake(const HandshakeOptions &opts) {
  std::string token = RandomHex(32);
  const std::string nonce = RandomHex(16);
  if (token.empty() || nonce.empty())
    return Error("random bytes unavailable");
  if (opts.upperCaseToken) {
    std::transform(token.begin(), token.end(), token.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  }
  std::string line = nlohmann::json{{"token", token}, {"nonce", nonce}}.dump();
  // Example: a 100-byte JSON text with lineSize 120 gets 19 spaces, and the newline makes 120
  // bytes; any lineSize of 101 or less adds nothing.
  if (opts.lineSize > line.size() + 1)
    line.append(opts.lineSize - line.size() - 1, ' ');
  line.push_back('\n');
  if (Status st = SendRaw(line); !st.ok())
    return st;

  auto answer = ReadAnswer(std::chrono::seconds(10));
  if (!answer.ok())
    return Error::Wrap("handshake answer: ", answer.error());
  const nlohmann::json &a = *answer;
  // The handshake answer must carry an empty requestId; a missing one defaults to "?" and is
  // refused too.
  if (a.value("requestId", std::string("?")) != "" || a.value("success", false) != true) {
    return Error("handshake refused: " + a.dump());
  }
  const auto data = a.find("data");
  if (data == a.end() || !data->is_object() || data->value("ok", false) != true ||
      !data->contains("mac") || !(*data)["mac"].is_string()) {
    return Error("handshake answer malformed: " + a.dump());
  }

  // The expected mac is HMAC-SHA256 keyed by the token's bytes over the nonce's bytes, hex
  // encoded.
  auto key = HexDecode(token);
  auto nonceBytes = HexDecode(nonce);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (!key.ok() || !nonceBytes.ok() ||
      HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()), nonceBytes->data(),
           nonceBytes->size(), mac, &macLen) == nullptr) {
    return Error("hmac failed");
  }
  OPENSSL_cleanse(key->data(), key->size());
  const std::string want = HexEncode(std::string_view(reinterpret_cast<const char *>(mac), macLen));
  const std::string got = (*data)["mac"].get<std::string>();
  // Sizes are compared first because CRYPTO_memcmp needs equal lengths; its time does not depend
  // on where the bytes differ.
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) {
    return Error("handshake mac mismatch");
  }
  // Kept in the case it was sent in, so Send repeats it exactly.
  token_ = std::move(token);
  return {};
}

Status HostClient::Send(nlohmann::json request) {
  // Only objects get the token; a request's own "token" is left alone and non-objects are sent as
  // they are.
  if (request.is_object() && !request.contains("token"))
    request["token"] = token_;
  std::string line;
  // dump throws on strings that are not valid UTF-8; that becomes an error instead.
  try {
    line = request.dump();
  } catch (const nlohmann::json::exception &e) {
    return Error(std::string("request not encodable: ") + e.what());
  }
  line.push_back('\n');
  return SendRaw(line);
}

Status HostClient::SendRaw(std::string_view bytes) {
  if (stdin_ < 0)
    return Error("stdin closed");
  // write may take only part of the bytes, so this loops until all are written; with SIGPIPE
  // ignored, a child that has ended yields an EPIPE error.
  while (!bytes.empty()) {
    const ssize_t n = ::write(stdin_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return Errno("write");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> HostClient::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // How much of outBuf_ has already been searched, so each later search starts only at newly read
  // bytes.
  std::size_t scanned = 0;
  for (;;) {
    const auto nl = outBuf_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = outBuf_.substr(0, nl);
      outBuf_.erase(0, nl + 1);
      return line;
    }
    scanned = outBuf_.size();
    if (stdout_ < 0)
      return Error("end of output");
    // The time left is recomputed every round, so EINTR or an empty poll cannot stretch past the
    // deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
      return Error("timed out waiting for a line");
    pollfd p{stdout_, POLLIN, 0};
    const int pr = ::poll(&p, 1, static_cast<int>(left));
    if (pr < 0) {
      if (errno == EINTR)
        continue;
      return Errno("poll");
    }
    if (pr == 0)
      continue;
    char buf[65536];
    const ssize_t n = ::read(stdout_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return Errno("read");
    }
    // Bytes left without a newline are reported in the error and stay in outBuf_.
    if (n == 0) {
      CloseFd(stdout_);
      if (!outBuf_.empty())
        return Error("end of output inside a line: " + outBuf_);
      return Error("end of output");
    }
    outBuf_.append(buf, static_cast<std::size_t>(n));
  }
}

Result<nlohmann::json> HostClient::ReadAnswer(std::chrono::milliseconds timeout) {
  auto line = ReadLine(timeout);
  if (!line.ok())
    return line.error();
  return DecodeAnswerLine(*line);
}

void HostClient::CloseStdin() { CloseFd(stdin_); }

Result<int> HostClient::Wait(std::chrono::milliseconds timeout) {
  if (!status_) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r < 0 && errno == EINTR)
        continue;
      if (r < 0)
        return Errno("waitpid");
      if (r == pid_) {
        // Example: exit(3) gives 3, while death by signal 15 gives 143.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      // Past the deadline the child is killed and reaped, and status_ is set so later calls return
      // it and the destructor does not kill again.
      if (Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        status_ = 128 + SIGKILL;
        if (errReader_.joinable())
          errReader_.join();
        return Error("timed out waiting for the child to end");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // The child is gone: its standard error reaches end of input soon.
  if (errReader_.joinable())
    errReader_.join();
  return *status_;
}

std::string HostClient::StderrText() const {
  std::lock_guard<std::mutex> lock(errMu_);
  return errText_;
}

Result<nlohmann::json> DecodeAnswerLine(std::string_view line) {
  auto bytes = Base64Decode(line);
  if (!bytes.ok())
    return Error::Wrap("answer is not base64: ", bytes.error());
  // strict rejects bytes after the first CBOR item; with exceptions off, bad input yields a
  // discarded value instead of a throw.
  auto j = nlohmann::json::from_cbor(*bytes, /*strict=*/true, /*allow_exceptions=*/false,
                                     nlohmann::json::cbor_tag_handler_t::ignore);
  if (j.is_discarded())
    return Error("answer is not CBOR");
  return j;
}

std::string AnswerToText(const nlohmann::json &answer) {
  // Indent -1 gives one line; the replace handler puts U+FFFD in place of invalid UTF-8 instead of
  // throwing.
  return WithPrintableBytes(answer).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace vex::host
