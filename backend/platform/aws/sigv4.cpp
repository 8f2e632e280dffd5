/*
 * Computes AWS Signature Version 4 for a request held in memory. CanonicalRequest joins the
 * method, path, sorted query, canonical headers, signed-header list and body hash. StringToSign
 * hashes that under the timestamp and scope. Signature derives a key through chained HMACs and
 * signs with it. SignRequest appends X-Amz-Date and any session token before reading the request,
 * so both are signed. It then appends Authorization, which is not itself signed.
 */
#include "backend/platform/aws/sigv4.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "backend/platform/base64.h"
#include "backend/platform/text.h"

namespace vex::aws {
namespace {

// Formats in UTC through gmtime_r. The 32-byte buffer fits both formats used here, and strftime's
// returned length (0 when the text does not fit) bounds the string.
std::string FormatTime(std::chrono::system_clock::time_point t, const char *fmt) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

std::string Trimmed(std::string_view v) {
  // Header values are trimmed and inner runs of blanks folded to one.
  std::string out;
  // space is set only once out holds a character, and a blank is written only before a later
  // non-blank, so "  a \t b  " gives "a b".
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) {
      out += ' ';
      space = false;
    }
    out += c;
  }
  return out;
}

// Lower-cased names with their values, sorted by name; values of a repeated
// name joined by commas in their order.
std::vector<std::pair<std::string, std::string>> CanonicalHeaderList(const SignableRequest &req) {
  std::vector<std::pair<std::string, std::string>> hs;
  for (const auto &[name, value] : req.headers) {
    std::string lower = AsciiLower(name);
    // The linear lookup merges each repeated name into its first entry. After that every name is
    // unique, and the sort orders by the bytes of the lower-cased names.
    auto it = std::find_if(hs.begin(), hs.end(), [&](const auto &h) { return h.first == lower; });
    if (it != hs.end()) {
      // Appended piece by piece: GCC 12 takes `"," + std::string&&` for an
      // overlapping copy (-Wrestrict), wrongly.
      it->second += ',';
      it->second += Trimmed(value);
    } else {
      hs.emplace_back(std::move(lower), Trimmed(value));
    }
  }
  std::stable_sort(hs.begin(), hs.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  return hs;
}

// Gives, for example, "20150830/us-east-1/iam/aws4_request". It is used both in the string to sign
// and after the access key in Credential.
std::string Scope(const SigningScope &s) {
  return AmzDay(s.time) + "/" + s.region + "/" + s.service + "/aws4_request";
}

} // namespace

std::string AmzDate(std::chrono::system_clock::time_point t) {
  return FormatTime(t, "%Y%m%dT%H%M%SZ");
}
std::string AmzDay(std::chrono::system_clock::time_point t) { return FormatTime(t, "%Y%m%d"); }

// A 32-byte digest gives 64 hex characters.
std::string Sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char *>(data.data()), data.size(), md);
  return HexEncode(std::string_view(reinterpret_cast<const char *>(md), sizeof md));
}

// len is set by HMAC, 32 for SHA-256. The key length is passed as an int.
std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char *>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<const char *>(md), len);
}

// Every other byte becomes %XX with upper-case hex, including '/' and each byte of a multi-byte
// character: a space gives "%20" and '/' gives "%2F".
std::string UriEncode(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Pairs are encoded before sorting, so the order follows the encoded bytes. Repeated names are
// kept, and an empty list gives an empty string.
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>> &query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto &[k, v] : query) {
    enc.emplace_back(UriEncode(k), UriEncode(v));
  }
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto &[k, v] : enc) {
    if (!out.empty()) {
      out += '&';
    }
    out += k + "=" + v;
  }
  return out;
}

// Uses the same list as CanonicalRequest, so the names match the canonical header block.
std::string SignedHeaders(const SignableRequest &req) {
  std::string out;
  for (const auto &h : CanonicalHeaderList(req)) {
    if (!out.empty()) {
      out += ';';
    }
    out += h.first;
  }
  return out;
}

// The header lines each end in '\n', so the extra '\n' leaves the blank line between headers and
// signed names. With no query, the query line is empty.
std::string CanonicalRequest(const SignableRequest &req) {
  std::string out = req.method + "\n" + (req.path.empty() ? "/" : req.path) + "\n" +
                    CanonicalQuery(req.query) + "\n";
  for (const auto &[name, value] : CanonicalHeaderList(req)) {
    out += name + ":" + value + "\n";
  }
  out += '\n'; // appended piece by piece, for GCC 12's -Wrestrict (see above)
  out += SignedHeaders(req);
  out += '\n';
  out += Sha256Hex(req.body);
  return out;
}

// Four lines: the algorithm name, the timestamp, the scope and the hash of the canonical request.
std::string StringToSign(const std::string &canonicalRequest, const SigningScope &scope) {
  return "AWS4-HMAC-SHA256\n" + AmzDate(scope.time) + "\n" + Scope(scope) + "\n" +
         Sha256Hex(canonicalRequest);
}

// "AWS4" plus the secret keys an HMAC of the day. Each result then keys the next HMAC over region,
// service and "aws4_request", and the final key signs the string. key is zeroed after the first
// step and k after signing.
std::string Signature(const SecretBytes &secretAccessKey, const SigningScope &scope,
                      const std::string &stringToSign) {
  std::string key = "AWS4";
  key.append(secretAccessKey.view());
  std::string k = HmacSha256(key, AmzDay(scope.time));
  std::fill(key.begin(), key.end(), '\0');
  k = HmacSha256(k, scope.region);
  k = HmacSha256(k, scope.service);
  k = HmacSha256(k, "aws4_request");
  const std::string sig = HmacSha256(k, stringToSign);
  std::fill(k.begin(), k.end(), '\0');
  return HexEncode(sig);
}

std::string AuthorizationHeader(const Credentials &creds, const SigningScope &scope,
                                const SignableRequest &req) {
  // Reads req as it is now, so headers added afterwards are not signed.
  const std::string sts = StringToSign(CanonicalRequest(req), scope);
  return "AWS4-HMAC-SHA256 Credential=" + creds.accessKeyId + "/" + Scope(scope) +
         ", SignedHeaders=" + SignedHeaders(req) +
         ", Signature=" + Signature(creds.secretAccessKey, scope, sts);
}

void SignRequest(SignableRequest &req, const Credentials &creds, const SigningScope &scope) {
  req.headers.emplace_back("X-Amz-Date", AmzDate(scope.time));
  if (!creds.sessionToken.empty()) {
    req.headers.emplace_back("X-Amz-Security-Token", std::string(creds.sessionToken.view()));
  }
  req.headers.emplace_back("Authorization", AuthorizationHeader(creds, scope, req));
}

} // namespace vex::aws
