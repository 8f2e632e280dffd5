/*
 * Encodes values as CBOR into one growing string. Each item is a head, with the major type in the
 * top three bits and the argument in its shortest form, followed by any payload, all written
 * big-endian. Write walks a Value tree recursively, writing a list's or map's element count before
 * its elements. Floats, text and big integers each get their own encoder.
 */
#include "backend/platform/cbor.h"

#include "backend/platform/utf8.h"

#include <cmath>
#include <cstring>

namespace vex {

// Chooses the narrowest argument width that holds arg: additional info 24, 25, 26 or 27 means one,
// two, four or eight following bytes, written most significant first. For example, major 0 with
// arg 500 gives 0x19, then 0x01 0xF4.
void CborWriter::LongHead(int major, std::uint64_t arg) {
  const auto mt = static_cast<std::uint8_t>(major << 5);
  if (arg <= 0xFF) {
    out_.push_back(static_cast<char>(mt | 24));
    out_.push_back(static_cast<char>(arg));
  } else if (arg <= 0xFFFF) {
    out_.push_back(static_cast<char>(mt | 25));
    for (int s = 8; s >= 0; s -= 8)
      out_.push_back(static_cast<char>(arg >> s));
  } else if (arg <= 0xFFFFFFFFULL) {
    out_.push_back(static_cast<char>(mt | 26));
    for (int s = 24; s >= 0; s -= 8)
      out_.push_back(static_cast<char>(arg >> s));
  } else {
    out_.push_back(static_cast<char>(mt | 27));
    for (int s = 56; s >= 0; s -= 8)
      out_.push_back(static_cast<char>(arg >> s));
  }
}

// For example, -1 is written as major 1 with argument 0, and -500 as major 1 with argument 499.
void CborWriter::Int(std::int64_t v) {
  if (v >= 0) {
    Head(0, static_cast<std::uint64_t>(v));
  } else {
    // -1 - v without overflow for INT64_MIN.
    Head(1, ~static_cast<std::uint64_t>(v));
  }
}

namespace {
// Writes one fixed three-byte form for NaN or each infinity and returns true. A finite value
// returns false and is left to the caller's full-width path. Every NaN, whatever its sign or
// payload, takes the same form.
bool WriteNonFinite(std::string &out, double d) {
  const char *form = nullptr;
  if (std::isnan(d)) {
    form = "\xF9\x7E\x00";
  } else if (std::isinf(d)) {
    form = d > 0 ? "\xF9\x7C\x00" : "\xF9\xFC\x00";
  } else {
    return false;
  }
  out.append(form, 3);
  return true;
}
} // namespace

void CborWriter::Float32(float f) {
  if (WriteNonFinite(out_, f))
    return;
  // memcpy copies the bit pattern without a pointer cast; it follows 0xFA in big-endian order.
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  out_.push_back(static_cast<char>(0xFA));
  for (int s = 24; s >= 0; s -= 8)
    out_.push_back(static_cast<char>(bits >> s));
}

void CborWriter::Float64(double d) {
  if (WriteNonFinite(out_, d))
    return;
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  out_.push_back(static_cast<char>(0xFB));
  for (int s = 56; s >= 0; s -= 8)
    out_.push_back(static_cast<char>(bits >> s));
}

void CborWriter::Text(std::string_view s) {
  // A text string must be well-formed UTF-8 or the host's decoder rejects the
  // whole line; engines hand ill-formed data over as bytes, so this only
  // guards against a stray server or driver text.
  if (!IsValidUTF8(s)) {
    // The length in the head is taken from the repaired string, since repair can change the byte
    // count.
    const std::string fixed = ToValidUTF8(s);
    Head(3, fixed.size());
    out_.append(fixed);
    return;
  }
  Head(3, s.size());
  out_.append(s.data(), s.size());
}

void CborWriter::ByteString(const std::uint8_t *p, std::size_t n) {
  Head(2, n);
  out_.append(reinterpret_cast<const char *>(p), n);
}

void CborWriter::BigInteger(const BigInt &b) {
  // Strip leading zero bytes; callers should not send them, but be exact.
  std::size_t start = 0;
  while (start < b.magnitude.size() && b.magnitude[start] == 0)
    ++start;
  const std::size_t len = b.magnitude.size() - start;
  // A magnitude of at most eight significant bytes is folded into a 64-bit value and written as a
  // plain integer. For example, negative {00 01 00} strips to 256 and is written as major 1,
  // argument 255. A negative zero is written as 0.
  if (len <= 8) {
    std::uint64_t m = 0;
    for (std::size_t i = start; i < b.magnitude.size(); ++i)
      m = (m << 8) | b.magnitude[i];
    if (!b.negative) {
      Head(0, m);
      return;
    }
    if (m != 0) {
      // Negative n is carried as -1 - n, i.e. magnitude - 1.
      Head(1, m - 1);
      return;
    }
    Head(0, 0);
    return;
  }
  if (!b.negative) {
    Head(6, 2);
    ByteString(b.magnitude.data() + start, len);
    return;
  }
  // Tag 3 carries -1 - n: subtract one from the magnitude.
  Bytes m(b.magnitude.begin() + static_cast<std::ptrdiff_t>(start), b.magnitude.end());
  // Borrow loop: trailing zero bytes become 0xFF until a nonzero byte is decremented, so 01 00
  // becomes 00 FF. Stripping left the first byte nonzero, so the loop always stops.
  for (std::size_t i = m.size(); i-- > 0;) {
    if (m[i] != 0) {
      --m[i];
      break;
    }
    m[i] = 0xFF;
  }
  // The borrow can leave a leading zero, which is skipped; the bound keeps at least one byte.
  std::size_t lead = 0;
  while (lead + 1 < m.size() && m[lead] == 0)
    ++lead;
  Head(6, 3);
  ByteString(m.data() + lead, m.size() - lead);
}

// A zero time point becomes null; otherwise only unixSeconds is written, as a signed integer.
void CborWriter::Time(const TimePoint &t) {
  if (t.isZero) {
    Null();
    return;
  }
  Int(t.unixSeconds);
}

// Map keys always pass through Text, so ill-formed UTF-8 keys are repaired too. NumberText values
// are written as text strings, not as numbers.
void CborWriter::Write(const Value &v) {
  switch (v.kind()) {
  case Value::Kind::Null:
    Null();
    break;
  case Value::Kind::Bool:
    Bool(v.asBool());
    break;
  case Value::Kind::Int:
    Int(v.asInt());
    break;
  case Value::Kind::Uint:
    Uint(v.asUint());
    break;
  case Value::Kind::Float32:
    Float32(v.asFloat32());
    break;
  case Value::Kind::Float64:
    Float64(v.asFloat64());
    break;
  case Value::Kind::Text:
    Text(v.asText());
    break;
  case Value::Kind::Bytes:
    ByteString(v.asBytes());
    break;
  case Value::Kind::NumberText:
    Text(v.asNumberText().text);
    break;
  case Value::Kind::List:
    ArrayHeader(v.asList().size());
    for (const auto &e : v.asList())
      Write(e);
    break;
  case Value::Kind::Map:
    MapHeader(v.asMap().size());
    for (const auto &[k, e] : v.asMap()) {
      Text(k);
      Write(e);
    }
    break;
  case Value::Kind::BigInt:
    BigInteger(v.asBigInt());
    break;
  case Value::Kind::Time:
    Time(v.asTime());
    break;
  }
}

} // namespace vex
