/*
 * Runs a child process on pipes and speaks a line protocol with it. Start spawns argv with
 * standard input and output on pipes and standard error on an unlinked temporary file, which
 * ErrorText reads back. Handshake sends a random hex token and nonce and checks the HMAC the child
 * returns; RequestLine embeds that token, so it follows Handshake. NextLine hands out lines as
 * views into buf_, and answers are base64 CBOR, which AnswerView::Decode checks is exactly one
 * item and CborView walks in place through ReadHead and Skip. Finish closes standard input and
 * reaps the child, and the destructor kills whatever is still running.
 */
#include "bench/lean_host.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "backend/platform/base64.h"

// Declared so posix_spawnp can pass this process's whole environment to the child.
extern char **environ;

namespace vex::bench {

namespace {

using Clock = std::chrono::steady_clock;

// major is the top three bits of the initial byte; arg is a length, a count or an integer value,
// depending on major.
struct Head {
  int major = 0;
  std::uint64_t arg = 0;
};

// Reads an item's head at p and moves p past it; false on a short or
// indefinite-length item, which our encoder never writes.
bool ReadHead(const std::uint8_t *&p, const std::uint8_t *end, Head &h) {
  if (p >= end) {
    return false;
  }
  h.major = *p >> 5;
  const int ai = *p & 0x1f;
  ++p;
  if (ai < 24) {
    h.arg = static_cast<std::uint64_t>(ai);
    return true;
  }
  // Values 28 to 30 are reserved and 31 marks indefinite length, so both are refused.
  if (ai > 27) {
    return false;
  }
  // Values 24 to 27 mean 1, 2, 4 or 8 big-endian bytes follow. For example, ai 25 gives n = 2, and
  // the bytes 0x01 0x00 give arg 256.
  const int n = 1 << (ai - 24);
  if (end - p < n) {
    return false;
  }
  h.arg = 0;
  for (int i = 0; i < n; ++i) {
    h.arg = h.arg << 8 | *p++;
  }
  return true;
}

// Moves p past one whole item, nested items included; false if any part would run past end, with p
// left somewhere inside.
bool Skip(const std::uint8_t *&p, const std::uint8_t *end) {
  Head h;
  if (!ReadHead(p, end, h)) {
    return false;
  }
  switch (h.major) {
  case 2:
  case 3:
    // Byte and text strings carry their length in arg, and it is checked before p moves, so p
    // never passes end.
    if (static_cast<std::uint64_t>(end - p) < h.arg) {
      return false;
    }
    p += h.arg;
    return true;
  case 4:
  case 5:
    // A map of arg pairs holds twice as many items, so a map of 3 pairs takes 6 recursive skips.
    for (std::uint64_t i = 0; i < (h.major == 5 ? 2 * h.arg : h.arg); ++i) {
      if (!Skip(p, end)) {
        return false;
      }
    }
    return true;
  case 6:
    return Skip(p, end);
  // Integers, simple values and floats have nothing past the head, and ReadHead already consumed
  // any following bytes.
  default:
    return true;
  }
}

// Lowercase, two digits per byte, the same form as the stub's "%02x", so a mac compares equal as
// text.
std::string Hex(const unsigned char *p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

bool RandomBytes(unsigned char *p, std::size_t n) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool ok = ::read(fd, p, n) == static_cast<ssize_t>(n);
  ::close(fd);
  return ok;
}

// JSON string text for the few plain strings a request carries here.
void AppendQuoted(std::string &out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  out.push_back('"');
}

} // namespace

// Walks the entries in order and reads each key's head through the copy k, so p stays at the key
// for Skip. The first matching key wins, non-text keys never match, and the returned view runs
// from the value to the end of the buffer, not just to the end of the value.
CborView CborView::operator[](std::string_view key) const {
  const std::uint8_t *p = p_;
  Head h;
  if (!valid() || !ReadHead(p, end_, h) || h.major != 5) {
    return {};
  }
  for (std::uint64_t i = 0; i < h.arg; ++i) {
    const std::uint8_t *k = p;
    Head kh;
    if (!ReadHead(k, end_, kh)) {
      return {};
    }
    // The length check comes before memcmp, so the comparison never reads past end_.
    const bool match = kh.major == 3 && kh.arg == key.size() &&
                       static_cast<std::uint64_t>(end_ - k) >= kh.arg &&
                       std::memcmp(k, key.data(), key.size()) == 0;
    if (!Skip(p, end_)) {
      return {};
    }
    if (match) {
      return {p, end_};
    }
    if (!Skip(p, end_)) {
      return {};
    }
  }
  return {};
}

std::int64_t CborView::size() const {
  const std::uint8_t *p = p_;
  Head h;
  if (!valid() || !ReadHead(p, end_, h) || (h.major != 4 && h.major != 5)) {
    return -1;
  }
  return static_cast<std::int64_t>(h.arg);
}

std::optional<std::uint64_t> CborView::uint() const {
  const std::uint8_t *p = p_;
  Head h;
  if (!valid() || !ReadHead(p, end_, h) || h.major != 0) {
    return std::nullopt;
  }
  return h.arg;
}

// Only the first byte is checked, since false and true are the single bytes 0xf4 and 0xf5.
std::optional<bool> CborView::boolean() const {
  if (!valid() || (*p_ != 0xf4 && *p_ != 0xf5)) {
    return std::nullopt;
  }
  return *p_ == 0xf5;
}

std::optional<std::string_view> CborView::text() const {
  const std::uint8_t *p = p_;
  Head h;
  if (!valid() || !ReadHead(p, end_, h) || h.major != 3 ||
      static_cast<std::uint64_t>(end_ - p) < h.arg) {
    return std::nullopt;
  }
  // The view points into the AnswerView's bytes_ and lives only as long as they do.
  return std::string_view(reinterpret_cast<const char *>(p), h.arg);
}

bool AnswerView::Decode(std::string_view line) {
  auto b = Base64Decode(line);
  if (!b.ok()) {
    return false;
  }
  bytes_ = std::move(*b);
  const std::uint8_t *p = bytes_.data();
  // Requires the root item to end exactly at the last byte, so trailing bytes and a truncated item
  // both fail.
  return Skip(p, bytes_.data() + bytes_.size()) && p == bytes_.data() + bytes_.size();
}

std::optional<LeanHost> LeanHost::Start(const std::vector<std::string> &argv) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::nullopt;
  }
  // The file is unlinked at once, so it has no name and goes away when both sides close it. If
  // mkostemp fails, the child keeps this process's standard error.
  char path[] = "/tmp/vex-lean-host-XXXXXX";
  const int err = ::mkostemp(path, O_CLOEXEC);
  if (err >= 0) {
    ::unlink(path);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  if (err >= 0) {
    posix_spawn_file_actions_adddup2(&fa, err, STDERR_FILENO);
  }
  std::vector<char *> args;
  // posix_spawnp takes non-const char pointers, so they point into this copy, which outlives the
  // call.
  std::vector<std::string> copy = argv;
  for (auto &a : copy) {
    args.push_back(a.data());
  }
  args.push_back(nullptr);
  LeanHost h;
  const int rc = posix_spawnp(&h.pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  // The host keeps the write end of the child's input and the read end of its output.
  h.in_ = in[1];
  h.out_ = out[0];
  h.err_ = err;
  if (rc != 0) {
    // With pid_ at -1 the destructor kills nothing but still closes the three descriptors.
    h.pid_ = -1;
    return std::nullopt;
  }
  // 4 << 20 is 4 MiB, so most answer lines fit without NextLine growing the buffer.
  h.buf_.resize(std::size_t{4} << 20);
  return std::optional<LeanHost>(std::move(h));
}

LeanHost::LeanHost(LeanHost &&o) noexcept
    : pid_(o.pid_), in_(o.in_), out_(o.out_), err_(o.err_), token_(std::move(o.token_)),
      buf_(std::move(o.buf_)), start_(o.start_), end_(o.end_) {
  o.pid_ = -1;
  // Resetting these makes the moved-from object's destructor a no-op, so the descriptors are
  // closed and the child killed only once.
  o.in_ = o.out_ = o.err_ = -1;
}

LeanHost::~LeanHost() {
  // Input closes first, then the child is killed and reaped, with waitpid retried when a signal
  // interrupts it.
  if (in_ >= 0) {
    ::close(in_);
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_ >= 0) {
    ::close(out_);
  }
  if (err_ >= 0) {
    ::close(err_);
  }
}

bool LeanHost::Handshake() {
  unsigned char key[32], nonce[16];
  if (!RandomBytes(key, sizeof key) || !RandomBytes(nonce, sizeof nonce)) {
    return false;
  }
  // 32 random bytes become a 64-digit token and the nonce 32 digits, which the child turns back
  // into bytes before the HMAC.
  token_ = Hex(key, sizeof key);
  const std::string line =
      "{\"token\":\"" + token_ + "\",\"nonce\":\"" + Hex(nonce, sizeof nonce) + "\"}\n";
  if (!Send(line)) {
    return false;
  }
  auto answer = NextLine(std::chrono::seconds(30));
  AnswerView a;
  // The line view is good only until the next NextLine call, so it is decoded into a's own bytes
  // right away.
  if (!answer || !a.Decode(*answer)) {
    return false;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(EVP_sha256(), key, sizeof key, nonce, sizeof nonce, mac, &macLen) == nullptr) {
    return false;
  }
  // A missing data or mac gives nullopt, which never equals the expected text, so the result is
  // false.
  return a.root()["data"]["mac"].text() == std::optional<std::string_view>(Hex(mac, macLen));
}

bool LeanHost::Send(std::string_view bytes) {
  // Loops over partial writes and retries interrupted ones; any other error returns false with
  // part of the bytes perhaps already written.
  while (!bytes.empty()) {
    const ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string LeanHost::RequestLine(std::string_view action, std::string_view requestId,
                                  std::string_view data) const {
  std::string line = "{\"token\":\"" + token_ + "\",\"action\":";
  AppendQuoted(line, action);
  line += ",\"uuid\":\"bench\",\"requestId\":";
  AppendQuoted(line, requestId);
  // Empty data leaves the key out, and non-empty data goes in as raw JSON text.
  if (!data.empty()) {
    line += ",\"data\":";
    line += data;
  }
  line += "}\n";
  return line;
}

std::optional<std::string_view> LeanHost::NextLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // scanned records how far the newline search has already gone, so bytes from earlier reads are
  // not searched again.
  std::size_t scanned = start_;
  for (;;) {
    if (const void *nl = std::memchr(buf_.data() + scanned, '\n', end_ - scanned)) {
      const char *line = buf_.data() + start_;
      const auto n = static_cast<std::size_t>(static_cast<const char *>(nl) - line);
      start_ += n + 1;
      return std::string_view(line, n);
    }
    scanned = end_;
    // A full buffer doubles only when the unread bytes start at 0 (4 MiB becomes 8 MiB); otherwise
    // they move to the front, and scanned moves with them.
    if (end_ == buf_.size()) {
      if (start_ == 0) {
        buf_.resize(buf_.size() * 2);
      } else {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        scanned -= start_;
        start_ = 0;
      }
    }
    // Blocking reads while time is left; the poll only bounds a stalled child.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      return std::nullopt;
    }
    pollfd p{out_, POLLIN, 0};
    const int pr = ::poll(&p, 1, static_cast<int>(left));
    if (pr < 0 && errno == EINTR) {
      continue;
    }
    if (pr <= 0) {
      return std::nullopt;
    }
    const ssize_t n = ::read(out_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A read of 0 is end of output.
    if (n <= 0) {
      return std::nullopt;
    }
    end_ += static_cast<std::size_t>(n);
  }
}

// Gives the exit code, or 128 plus the signal number, so a child killed by SIGKILL (9) gives 137.
int LeanHost::Finish(std::chrono::milliseconds timeout) {
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
  const auto deadline = Clock::now() + timeout;
  while (pid_ > 0) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    if (r < 0 && errno != EINTR) {
      return -1;
    }
    if (Clock::now() >= deadline) {
      // pid_ stays set here, so the child is still alive for the destructor to kill.
      return -1; // the destructor kills it
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return -1;
}

std::string LeanHost::ErrorText() const {
  std::string out;
  if (err_ < 0) {
    return out;
  }
  char buf[4096];
  ssize_t n = 0;
  off_t at = 0;
  // pread leaves the file offset shared with the child alone, so the child's writes stay in place
  // and repeated calls each read from the start.
  while ((n = ::pread(err_, buf, sizeof buf, at)) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

} // namespace vex::bench
