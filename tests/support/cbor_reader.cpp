/*
 * Decodes exactly one CBOR item into a Value and rejects anything outside a strict subset. Reader
 * moves a cursor pos_ over the borrowed input. Head decodes each initial byte and its argument,
 * and Item dispatches on the major type, recursing for arrays and maps up to kMaxDepth. Bignum and
 * Simple handle tags and major type 7. Every error names the offset where reading stopped.
 */
#include "support/cbor_reader.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "backend/platform/utf8.h"

namespace vex::testing {

namespace {

// Deep enough for any answer; shallow enough that a hostile input cannot
// exhaust the stack of the reader itself.
constexpr int kMaxDepth = 256;

class Reader {
public:
  explicit Reader(std::string_view in) : in_(in) {}

  // A valid item followed by more bytes fails, so two items written back to back are rejected.
  Result<Value> Top() {
    auto v = Item(0);
    if (v.ok() && pos_ != in_.size())
      return Fail("trailing bytes");
    return v;
  }

private:
  Error Fail(std::string_view what) const {
    return Error(std::string(what) + " at offset " + std::to_string(pos_));
  }

  bool Take(std::size_t n, std::string_view &out) {
    // Written as size minus pos_ so that a huge n (an argument can reach 2^64-1) cannot overflow
    // the comparison; pos_ never exceeds the size.
    if (in_.size() - pos_ < n)
      return false;
    out = in_.substr(pos_, n);
    pos_ += n;
    return true;
  }

  // The head's major type and argument, refusing indefinite lengths, the
  // reserved forms and any argument a shorter head could have held.
  Status Head(int &major, std::uint64_t &arg, int &info) {
    std::string_view b;
    if (!Take(1, b))
      return Fail("truncated head");
    const auto first = static_cast<std::uint8_t>(b[0]);
    // The top three bits are the major type and the low five bits are the additional information.
    major = first >> 5;
    info = first & 31;
    // Major type 7 leaves arg untouched; Simple reads its own trailing bytes according to info.
    if (major == 7)
      return Status();
    if (info < 24) {
      arg = static_cast<std::uint64_t>(info);
      return Status();
    }
    if (info > 27)
      return Fail(info == 31 ? "indefinite length" : "reserved head");
    // Info 24, 25, 26 and 27 give 1, 2, 4 and 8 big-endian argument bytes.
    const std::size_t n = std::size_t{1} << (info - 24);
    std::string_view bytes;
    if (!Take(n, bytes))
      return Fail("truncated argument");
    arg = 0;
    for (char c : bytes)
      arg = (arg << 8) | static_cast<std::uint8_t>(c);
    // For example, info 25 with bytes 00 FF gives 255, below 256, which a one-byte head could
    // hold, so it is refused.
    const std::uint64_t floor = n == 1 ? 24 : (std::uint64_t{1} << (4 * n)); // 24, 2^8, 2^16, 2^32
    if (arg < floor)
      return Fail("head not in shortest form");
    return Status();
  }

  Result<Value> Item(int depth) {
    if (depth > kMaxDepth)
      return Fail("nesting too deep");
    int major = 0;
    int info = 0;
    std::uint64_t arg = 0;
    if (Status st = Head(major, arg, info); !st.ok())
      return st.error();
    switch (major) {
    case 0:
      return Value(arg);
    case 1:
      // The value is -1 - arg, so arg 0 reads as -1 and arg 2^63-1 reads as the int64 minimum.
      if (arg <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Value(-1 - static_cast<std::int64_t>(arg));
      return Value(NegativeBig(arg));
    case 2: {
      std::string_view b;
      if (!Take(arg, b))
        return Fail("truncated byte string");
      return Value(Bytes(b.begin(), b.end()));
    }
    case 3: {
      std::string_view t;
      if (!Take(arg, t))
        return Fail("truncated text");
      if (!IsValidUTF8(t))
        return Fail("text is not UTF-8");
      return Value(std::string(t));
    }
    case 4: {
      Value::List list;
      for (std::uint64_t i = 0; i < arg; ++i) {
        // A count larger than the remaining input fails at the first missing element with a
        // specific message.
        if (pos_ == in_.size())
          return Fail("truncated array");
        auto e = Item(depth + 1);
        if (!e.ok())
          return e;
        list.push_back(std::move(e).value());
      }
      return Value(std::move(list));
    }
    case 5: {
      Value::Map map;
      for (std::uint64_t i = 0; i < arg; ++i) {
        if (pos_ == in_.size())
          return Fail("truncated map");
        auto k = Item(depth + 1);
        if (!k.ok())
          return k;
        // Entries are appended in read order, and nothing here rejects a repeated key.
        if (k->kind() != Value::Kind::Text)
          return Fail("map key is not text");
        auto e = Item(depth + 1);
        if (!e.ok())
          return e;
        map.emplace_back(k->asText(), std::move(e).value());
      }
      return Value(std::move(map));
    }
    case 6:
      // For major type 6 the head argument is the tag number.
      return Bignum(arg);
    default:
      return Simple(info);
    }
  }

  // -1 - arg for an argument beyond the int64 range: magnitude arg + 1.
  static BigInt NegativeBig(std::uint64_t arg) {
    // For the largest argument, arg + 1 would wrap, so the magnitude 2^64 is set directly as a one
    // followed by eight zero bytes.
    BigInt b{true, {}};
    if (arg == std::numeric_limits<std::uint64_t>::max()) {
      b.magnitude = {1, 0, 0, 0, 0, 0, 0, 0, 0};
      return b;
    }
    // Here arg exceeds the int64 maximum, so m is at least 2^63+1 and its first big-endian byte is
    // nonzero.
    const std::uint64_t m = arg + 1;
    for (int s = 56; s >= 0; s -= 8)
      b.magnitude.push_back(static_cast<std::uint8_t>(m >> s));
    return b;
  }

  Result<Value> Bignum(std::uint64_t tag) {
    if (tag != 2 && tag != 3)
      return Fail("unexpected tag");
    int major = 0;
    int info = 0;
    std::uint64_t len = 0;
    if (Status st = Head(major, len, info); !st.ok())
      return st.error();
    std::string_view b;
    if (major != 2 || !Take(len, b))
      return Fail("bignum without its byte string");
    Bytes m(b.begin(), b.end());
    // An empty string or a leading zero byte would allow more than one encoding of the same
    // number.
    if (m.empty() || m[0] == 0)
      return Fail("bignum with leading zero");
    if (tag == 3) {
      // The content is -1 - n: the magnitude is content + 1.
      std::size_t i = m.size();
      // Adds one with carry from the last byte; for example, FF FF becomes 01 00 00.
      while (i > 0 && m[i - 1] == 0xFF)
        m[--i] = 0;
      if (i == 0)
        m.insert(m.begin(), 1);
      else
        ++m[i - 1];
    }
    // A magnitude of eight bytes or fewer belongs in a plain head; for a
    // negative value that leaves -2^64 alone, whose magnitude takes nine.
    if (m.size() <= 8)
      return Fail("bignum that fits the head");
    // The first field marks the value as negative and the second is its big-endian magnitude.
    return Value(BigInt{tag == 3, std::move(m)});
  }

  Result<Value> Simple(int info) {
    std::string_view b;
    switch (info) {
    // Info 20, 21 and 22 give false, true and null.
    case 20:
      return Value(false);
    case 21:
      return Value(true);
    case 22:
      return Value();
    case 25: {
      if (!Take(2, b))
        return Fail("truncated half float");
      const std::uint16_t h = static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[0]) << 8 |
                                                         static_cast<std::uint8_t>(b[1]));
      // Only three half-float bit patterns are accepted: NaN and the two infinities.
      if (h == 0x7E00)
        return Value(std::numeric_limits<double>::quiet_NaN());
      if (h == 0x7C00)
        return Value(std::numeric_limits<double>::infinity());
      if (h == 0xFC00)
        return Value(-std::numeric_limits<double>::infinity());
      return Fail("half float other than NaN or an infinity");
    }
    case 26: {
      if (!Take(4, b))
        return Fail("truncated float");
      std::uint32_t bits = 0;
      for (char c : b)
        bits = (bits << 8) | static_cast<std::uint8_t>(c);
      float f;
      // The big-endian bits are reassembled into an integer and then copied into the float to
      // reinterpret them.
      std::memcpy(&f, &bits, sizeof f);
      // A non-finite value must use the half form, so the same value in four or eight bytes is an
      // error.
      if (!std::isfinite(f))
        return Fail("non-finite float not in half form");
      return Value(f);
    }
    case 27: {
      if (!Take(8, b))
        return Fail("truncated double");
      std::uint64_t bits = 0;
      for (char c : b)
        bits = (bits << 8) | static_cast<std::uint8_t>(c);
      double d;
      std::memcpy(&d, &bits, sizeof d);
      if (!std::isfinite(d))
        return Fail("non-finite double not in half form");
      return Value(d);
    }
    default:
      return Fail("unexpected simple value");
    }
  }

  // The input is borrowed, so the bytes must outlive the Reader; ReadCbor uses it only within the
  // call.
  std::string_view in_;
  std::size_t pos_ = 0;
};

} // namespace

Result<Value> ReadCbor(std::string_view bytes) { return Reader(bytes).Top(); }

} // namespace vex::testing
