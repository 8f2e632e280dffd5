/*
 * Encodes and decodes standard padded base64, and encodes and decodes lower-case hex. Encoding
 * goes through AppendRaw, which sizes the output once and fills it mostly from a table mapping 12
 * bits to two characters. Decoding goes through DecodeRaw into a buffer the caller has sized to an
 * upper bound and then trims. Base64DecodeSecret decodes into a temporary heap buffer and cleanses
 * it on failure and after building the SecretBytes.
 */
#include "backend/platform/base64.h"

#include <array>
#include <bit>
#include <cstring>

#include <openssl/crypto.h>

#include "backend/platform/text.h"

namespace vex {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
  // Every byte starts at -1 and each alphabet character gets its index 0–63, so one lookup both
  // checks and decodes. '=' stays -1 and is handled apart.
  std::array<std::int8_t, 256> t{};
  for (auto &v : t)
    v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

// The two output characters of every 12 bits: a line is mostly encoded
// through this, two lookups for three input bytes.
constexpr std::array<std::array<char, 2>, 4096> MakePairTable() {
  std::array<std::array<char, 2>, 4096> t{};
  for (int i = 0; i < 4096; ++i) {
    // Index i holds the alphabet entries of its high six bits and its low six bits: 65 gives entry
    // 1 twice.
    t[static_cast<std::size_t>(i)] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  }
  return t;
}
constexpr auto kPairs = MakePairTable();

void AppendRaw(std::string &out, const unsigned char *p, std::size_t n) {
  const std::size_t start = out.size();
  // Four characters per started group of three bytes: 5 bytes give (5+2)/3*4 = 8.
  out.resize(start + (n + 2) / 3 * 4);
  char *o = out.data() + start;
  std::size_t i = 0;
  // Six bytes at a time from one eight-byte load while eight are left.
  for (; i + 8 <= n; i += 6, o += 8) {
    std::uint64_t w;
    // The load reads eight bytes but uses six, hence the bound of eight left.
    std::memcpy(&w, p + i, sizeof w);
    if constexpr (std::endian::native == std::endian::little) {
      // The swap puts p[i] in the top byte, so the six bytes fill bits 63..16, and shifts of 52,
      // 40, 28 and 16 take four 12-bit slices.
      w = __builtin_bswap64(w);
    }
    std::memcpy(o, kPairs[(w >> 52) & 4095].data(), 2);
    std::memcpy(o + 2, kPairs[(w >> 40) & 4095].data(), 2);
    std::memcpy(o + 4, kPairs[(w >> 28) & 4095].data(), 2);
    std::memcpy(o + 6, kPairs[(w >> 16) & 4095].data(), 2);
  }
  // Takes up to two whole groups left by the fast loop. For n = 14 the fast loop covers bytes
  // 0–11, this loop none, and 2 bytes remain.
  for (; i + 3 <= n; i += 3, o += 4) {
    const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    std::memcpy(o, kPairs[v >> 12].data(), 2);
    std::memcpy(o + 2, kPairs[v & 4095].data(), 2);
  }
  // One or two leftover bytes give two or three characters, padded with '=' to four.
  if (n - i == 1) {
    const std::uint32_t v = p[i] << 16;
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = '=';
    o[3] = '=';
  } else if (n - i == 2) {
    const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = '=';
  }
}

std::string EncodeRaw(const unsigned char *p, std::size_t n) {
  std::string out;
  AppendRaw(out, p, n);
  return out;
}

Error IllegalAt(std::size_t pos) {
  return Error("illegal base64 data at input byte " + std::to_string(pos));
}

// Strict standard decoding into out (resized by the caller to the upper bound).
// Line breaks are skipped, as the host's encoder never writes them but
// tolerant readers accept them; everything else must be exact, padding
// included.
Result<std::size_t> DecodeRaw(std::string_view in, std::uint8_t *out) {
  std::size_t n = 0;
  // acc collects 6 bits per character, quad counts characters in the current group, and pad counts
  // '=' seen.
  std::uint32_t acc = 0;
  int quad = 0;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '\r' || c == '\n')
      continue;
    if (pad > 0) {
      // After padding starts only '=' may follow, and only up to the group's end, so padding can
      // appear only at the end of the input.
      if (c != '=' || quad + static_cast<int>(pad) >= 4)
        return IllegalAt(i);
      ++pad;
      continue;
    }
    if (c == '=') {
      // '=' may only be the third or fourth character of a group.
      if (quad < 2)
        return IllegalAt(i);
      pad = 1;
      continue;
    }
    const int d = kDecode[c];
    if (d < 0)
      return IllegalAt(i);
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    if (++quad == 4) {
      out[n++] = static_cast<std::uint8_t>(acc >> 16);
      out[n++] = static_cast<std::uint8_t>(acc >> 8);
      out[n++] = static_cast<std::uint8_t>(acc);
      acc = 0;
      quad = 0;
    }
  }
  if (pad > 0) {
    // quad 2 leaves 12 bits in acc, whose top 8 are one byte (shift 4). quad 3 leaves 18 bits
    // holding two bytes (shifts 10 and 2).
    if (quad + static_cast<int>(pad) != 4)
      return IllegalAt(in.size());
    // Unused low bits are not checked, as the usual standard decoders do not.
    if (quad == 2) {
      out[n++] = static_cast<std::uint8_t>(acc >> 4);
    } else {
      out[n++] = static_cast<std::uint8_t>(acc >> 10);
      out[n++] = static_cast<std::uint8_t>(acc >> 2);
    }
  } else if (quad != 0) {
    // Input ending mid-group without padding is rejected. Empty input gives 0 bytes.
    return IllegalAt(in.size());
  }
  return n;
}

} // namespace

std::string Base64Encode(std::string_view data) {
  return EncodeRaw(reinterpret_cast<const unsigned char *>(data.data()), data.size());
}

std::string Base64Encode(const Bytes &data) { return EncodeRaw(data.data(), data.size()); }

void AppendBase64(std::string &out, std::string_view data) {
  AppendRaw(out, reinterpret_cast<const unsigned char *>(data.data()), data.size());
}

Result<Bytes> Base64Decode(std::string_view text) {
  // Each four characters give at most three bytes, and the extra three cover a partial group. Line
  // breaks only lengthen the input.
  Bytes out(text.size() / 4 * 3 + 3);
  auto n = DecodeRaw(text, out.data());
  if (!n.ok())
    return n.error();
  out.resize(*n);
  return out;
}

Result<SecretBytes> Base64DecodeSecret(std::string_view text) {
  const std::size_t cap = text.size() / 4 * 3 + 3;
  auto buf = std::make_unique<std::uint8_t[]>(cap);
  auto n = DecodeRaw(text, buf.get());
  if (!n.ok()) {
    // Partly decoded bytes may already be in buf.
    OPENSSL_cleanse(buf.get(), cap);
    return n.error();
  }
  SecretBytes s = SecretBytes::Adopt(buf.get(), *n);
  // The buffer is cleansed once the SecretBytes is built and freed by unique_ptr on return.
  OPENSSL_cleanse(buf.get(), cap);
  return s;
}

std::string HexEncode(std::string_view data) {
  // Two lower-case digits per byte, high nibble first.
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::string HexEncode(const Bytes &data) {
  return HexEncode(std::string_view(reinterpret_cast<const char *>(data.data()), data.size()));
}

Result<Bytes> HexDecode(std::string_view text) {
  // Odd lengths fail before any decoding.
  if (text.size() % 2 != 0)
    return Error("encoding/hex: odd length hex string");
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexDigitValue(text[i]);
    const int lo = HexDigitValue(text[i + 1]);
    // A negative digit value counts as invalid. The error names the high character of the pair
    // when it is bad, otherwise the low one.
    if (hi < 0 || lo < 0) {
      return Error(std::string("encoding/hex: invalid byte: ") + (hi < 0 ? text[i] : text[i + 1]));
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

} // namespace vex
