#pragma once

// The frame codec of the native protocol, version 4: the frame header's
// constants, writing and reading of message bodies, and the decoding of
// ERROR, RESULT and prepared answers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/cql/cql_message.h"
#include "backend/platform/cql/cql_type.h"
#include "backend/platform/result.h"
#include "backend/platform/value.h"

namespace vex::cql {

inline constexpr std::uint8_t kRequestVersion = 0x04;
inline constexpr std::uint8_t kResponseVersion = 0x84;
inline constexpr std::size_t kHeaderSize = 9;

enum Opcode : std::uint8_t {
  kOpError = 0x00,
  kOpStartup = 0x01,
  kOpReady = 0x02,
  kOpAuthenticate = 0x03,
  kOpOptions = 0x05,
  kOpSupported = 0x06,
  kOpQuery = 0x07,
  kOpResult = 0x08,
  kOpPrepare = 0x09,
  kOpExecute = 0x0A,
  kOpEvent = 0x0C,
  kOpBatch = 0x0D,
  kOpAuthChallenge = 0x0E,
  kOpAuthResponse = 0x0F,
  kOpAuthSuccess = 0x10,
};

enum FrameFlag : std::uint8_t {
  kFlagCompression = 0x01,
  kFlagTracing = 0x02,
  kFlagCustomPayload = 0x04,
  kFlagWarning = 0x08,
};
// Appends the protocol's notations, big-endian, to a message body.
class Writer {
public:
  explicit Writer(std::string &out) : out_(out) {}
  void byte(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u16(std::uint16_t v) {
    byte(static_cast<std::uint8_t>(v >> 8));
    byte(static_cast<std::uint8_t>(v));
  }
  void i32(std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    for (int s = 24; s >= 0; s -= 8) {
      byte(static_cast<std::uint8_t>(u >> s));
    }
  }
  void i64(std::int64_t v) {
    const auto u = static_cast<std::uint64_t>(v);
    for (int s = 56; s >= 0; s -= 8) {
      byte(static_cast<std::uint8_t>(u >> s));
    }
  }
  void raw(const void *p, std::size_t n) { out_.append(static_cast<const char *>(p), n); }
  void str(std::string_view s) {
    u16(static_cast<std::uint16_t>(s.size()));
    raw(s.data(), s.size());
  }
  void longStr(std::string_view s) {
    i32(static_cast<std::int32_t>(s.size()));
    raw(s.data(), s.size());
  }
  void bytes(const Bytes &b) {
    i32(static_cast<std::int32_t>(b.size()));
    raw(b.data(), b.size());
  }
  void shortBytes(const Bytes &b) {
    u16(static_cast<std::uint16_t>(b.size()));
    raw(b.data(), b.size());
  }

private:
  std::string &out_;
};

// The [value] of one bound value, by the protocol's encoding of its type.
void writeValue(Writer &w, const BoundValue &v);

// <consistency><flags>[...] of QUERY and EXECUTE. Metadata is never skipped:
// every page is decoded on its own.
void writeQueryParams(Writer &w, std::uint16_t consistency, const QueryParams &p);

// Reads the protocol's notations from a message body; after the first read
// past its end every read answers zero or empty and ok() is false.
class Reader {
public:
  Reader(const std::uint8_t *d, std::size_t n, std::size_t pos = 0) : d_(d), n_(n), pos_(pos) {}
  std::size_t pos() const { return pos_; }
  const std::uint8_t *data() const { return d_; }
  std::size_t size() const { return n_; }
  bool ok() const { return ok_; }

  std::uint8_t byte() {
    if (!need(1)) {
      return 0;
    }
    return d_[pos_++];
  }
  std::uint16_t u16() {
    if (!need(2)) {
      return 0;
    }
    const std::uint16_t v = static_cast<std::uint16_t>(d_[pos_] << 8 | d_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::int32_t i32() {
    if (!need(4)) {
      return 0;
    }
    const std::uint32_t v = std::uint32_t(d_[pos_]) << 24 | std::uint32_t(d_[pos_ + 1]) << 16 |
                            std::uint32_t(d_[pos_ + 2]) << 8 | d_[pos_ + 3];
    pos_ += 4;
    return static_cast<std::int32_t>(v);
  }
  std::string str() {
    const std::size_t n = u16();
    return take(n);
  }
  std::string longStr() {
    const std::int32_t n = i32();
    if (n < 0) {
      return {};
    }
    return take(static_cast<std::size_t>(n));
  }
  std::vector<std::string> strList() {
    const std::size_t n = u16();
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n && ok_; ++i) {
      out.push_back(str());
    }
    return out;
  }
  Bytes bytes() {
    const std::int32_t n = i32();
    if (n < 0 || !need(static_cast<std::size_t>(n))) {
      return {};
    }
    Bytes b(d_ + pos_, d_ + pos_ + n);
    pos_ += static_cast<std::size_t>(n);
    return b;
  }
  Bytes shortBytes() {
    const std::size_t n = u16();
    if (!need(n)) {
      return {};
    }
    Bytes b(d_ + pos_, d_ + pos_ + n);
    pos_ += n;
    return b;
  }
  void skip(std::size_t n) {
    if (need(n)) {
      pos_ += n;
    }
  }
  void skipBytesMap() {
    const std::size_t n = u16();
    for (std::size_t i = 0; i < n && ok_; ++i) {
      str();
      bytes();
    }
  }
  Result<Type> type() {
    if (!ok_) {
      return Error("truncated message");
    }
    auto t = ReadTypeOption(d_, n_, pos_);
    if (!t.ok()) {
      ok_ = false;
    }
    return t;
  }

private:
  bool need(std::size_t n) {
    if (!ok_ || n > n_ - pos_) {
      ok_ = false;
      return false;
    }
    return true;
  }
  std::string take(std::size_t n) {
    if (!need(n)) {
      return {};
    }
    std::string s(reinterpret_cast<const char *>(d_ + pos_), n);
    pos_ += n;
    return s;
  }

  const std::uint8_t *d_;
  std::size_t n_;
  std::size_t pos_;
  bool ok_ = true;
};

// One answer frame: its opcode and body, and where the message starts.
struct Reply {
  std::uint8_t opcode = 0;
  std::shared_ptr<const Bytes> body;
  std::size_t at = 0; // after the tracing id, warnings and custom payload
  std::vector<std::string> warnings;
};

// The header of a request frame on stream whose body is bodySize bytes long.
std::string requestHeader(std::int16_t stream, std::uint8_t opcode, std::size_t bodySize);

struct FrameHeader {
  std::uint8_t version = 0;
  std::uint8_t flags = 0;
  std::int16_t stream = 0; // below 0: an event
  std::uint8_t opcode = 0;
  std::uint32_t length = 0; // of the body
};

// The header in the kHeaderSize bytes at h.
FrameHeader readHeader(const std::uint8_t *h);

// The answer in the body of the frame with head, after what its flags put
// before the message. Fails on a compressed frame or a short body.
Result<Reply> readReply(const FrameHeader &head, std::shared_ptr<const Bytes> body);

Error truncated(std::string_view what);

// The ERROR message, with its extras read so that a short body is caught.
Error decodeServerError(Reader &r);

Result<QueryResult> decodeResult(std::shared_ptr<const Bytes> body, std::size_t at,
                                 std::vector<std::string> warnings);

Result<std::shared_ptr<const Prepared>> decodePrepared(const Reply &r, std::string_view cql);

// The RESULT of a request, or the server's ERROR as a typed error.
Result<QueryResult> resultOf(Result<Reply> r, const char *request);

} // namespace vex::cql
