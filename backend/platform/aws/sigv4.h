#pragma once

// AWS Signature Version 4 for requests whose body is in memory: the canonical
// request, the string to sign, the derived key and the Authorization header.
// Kept in separate steps so that the published test vectors can be checked
// step by step, and so that a loopback fake can verify what arrived.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/platform/secret_bytes.h"

namespace vex::aws {

struct Credentials {
  std::string accessKeyId;
  SecretBytes secretAccessKey;
  SecretBytes sessionToken; // empty for long-term keys
  // When the credentials stop being valid; the zero time for never.
  std::chrono::system_clock::time_point expiry{};
};

// One request as it will go on the wire. Header names keep the caller's case;
// the canonical form lower-cases them.
struct SignableRequest {
  std::string method;
  std::string path = "/";                                 // already URI-encoded as it is sent
  std::vector<std::pair<std::string, std::string>> query; // decoded names and values
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct SigningScope {
  std::string region;
  std::string service;
  std::chrono::system_clock::time_point time;
};

// "20150830T123600Z" and "20150830" of a time.
std::string AmzDate(std::chrono::system_clock::time_point t);
std::string AmzDay(std::chrono::system_clock::time_point t);

// Lower-case hexadecimal SHA-256 of data.
std::string Sha256Hex(std::string_view data);
// Raw HMAC-SHA256.
std::string HmacSha256(std::string_view key, std::string_view data);

// RFC 3986 percent-encoding with AWS's unreserved set (A-Z a-z 0-9 - _ . ~).
std::string UriEncode(std::string_view s);
// The query string as it is sent and signed: encoded pairs sorted by name,
// then value, joined by "&".
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>> &query);

// "host;x-amz-date" for the request's headers.
std::string SignedHeaders(const SignableRequest &req);
std::string CanonicalRequest(const SignableRequest &req);
std::string StringToSign(const std::string &canonicalRequest, const SigningScope &scope);
// Hex signature of a string to sign.
std::string Signature(const SecretBytes &secretAccessKey, const SigningScope &scope,
                      const std::string &stringToSign);
std::string AuthorizationHeader(const Credentials &creds, const SigningScope &scope,
                                const SignableRequest &req);

// Adds X-Amz-Date, X-Amz-Security-Token (when the credentials carry one, so
// that it is signed too) and Authorization to the request.
void SignRequest(SignableRequest &req, const Credentials &creds, const SigningScope &scope);

} // namespace vex::aws
