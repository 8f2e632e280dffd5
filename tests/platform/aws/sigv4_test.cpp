// The signer against AWS's published SigV4 test suite: credentials
// AKIDEXAMPLE, 2015-08-30 12:36:00 UTC, us-east-1, service "service".

#include "backend/platform/aws/sigv4.h"

#include <gtest/gtest.h>

namespace vex::aws {
namespace {

// The payload hash line that closes the canonical text of every vector here whose body is empty.
constexpr char kEmptyHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

Credentials SuiteCredentials() {
  Credentials c;
  c.accessKeyId = "AKIDEXAMPLE";
  c.secretAccessKey = SecretBytes(std::string_view("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"));
  return c;
}

// The time point must render as the X-Amz-Date value used in the vectors, because the expected
// string to sign carries that timestamp, and the scope line carries its date.
SigningScope SuiteScope() {
  return {"us-east-1", "service", std::chrono::system_clock::from_time_t(1440938160)};
}

// One published case: the request, its expected canonical text, the hash line of the string to
// sign, and the final signature.
struct Vector {
  const char *name;
  SignableRequest req;
  std::string canonical;
  std::string stsHash; // empty: the hash of the canonical text, checked for its frame only
  std::string signature;
};

std::vector<Vector> Vectors() {
  // Header names are given in their published case. The canonical text lowercases and sorts them,
  // as the content-type vector shows by listing that header before host.
  const std::pair<std::string, std::string> host{"Host", "example.amazonaws.com"};
  const std::pair<std::string, std::string> date{"X-Amz-Date", "20150830T123600Z"};
  return {
      {"get-vanilla",
       {"GET", "/", {}, {host, date}, ""},
       std::string("GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
                   "host;x-amz-date\n") +
           kEmptyHash,
       "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla",
       {"POST", "/", {}, {host, date}, ""},
       std::string("POST\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
                   "host;x-amz-date\n") +
           kEmptyHash,
       "553f88c9e4d10fc9e109e2aeb65f030801b70c2f6468faca261d401ae622fc87",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"get-vanilla-query-order-key-case",
       {"GET", "/", {{"Param2", "value2"}, {"Param1", "value1"}}, {host, date}, ""},
       std::string("GET\n/\nParam1=value1&Param2=value2\nhost:example.amazonaws.com\n"
                   "x-amz-date:20150830T123600Z\n\nhost;x-amz-date\n") +
           kEmptyHash,
       "",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"post-x-www-form-urlencoded",
       {"POST",
        "/",
        {},
        {{"Content-Type", "application/x-www-form-urlencoded"}, host, date},
        "Param1=value1"},
       "POST\n/\n\ncontent-type:application/x-www-form-urlencoded\nhost:example.amazonaws.com\n"
       "x-amz-date:20150830T123600Z\n\ncontent-type;host;x-amz-date\n"
       "9095672bbd1f56dfc5b65f3e153adc8731a4a654192329106275f4c7b24d0b6e",
       "42a5e5bb34198acb3e84da4f085bb7927f2bc277ca766e6d19c73c2154021281",
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
  };
}

// Each vector is checked at every stage in turn (canonical text, string to sign, signature,
// Authorization header), so a failure names the first stage that differs.
TEST(SigV4, PublishedSuiteVectors) {
  const auto creds = SuiteCredentials();
  const auto scope = SuiteScope();
  for (const auto &v : Vectors()) {
    SCOPED_TRACE(v.name);
    const std::string creq = CanonicalRequest(v.req);
    EXPECT_EQ(creq, v.canonical);
    // When stsHash is empty, the expected hash is computed from the expected canonical text, so
    // only the frame of the string to sign is checked on its own.
    const std::string hash = v.stsHash.empty() ? Sha256Hex(v.canonical) : v.stsHash;
    // StringToSign is fed the computed canonical text, not the expected one, so a canonical
    // mismatch also shows up here.
    const std::string sts = StringToSign(creq, scope);
    EXPECT_EQ(sts, "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n" +
                       hash);
    EXPECT_EQ(Signature(creds.secretAccessKey, scope, sts), v.signature);
    EXPECT_EQ(AuthorizationHeader(creds, scope, v.req),
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
              "SignedHeaders=" +
                  SignedHeaders(v.req) + ", Signature=" + v.signature);
  }
}

// SignRequest appends to the headers in place. After the given Host it adds the date at index 1,
// the session token at index 2 and the authorization at index 3, four headers in all.
TEST(SigV4, SignRequestSignsTheSessionToken) {
  auto creds = SuiteCredentials();
  creds.sessionToken = SecretBytes(std::string_view("tok/en+="));
  SignableRequest req{"POST", "/", {}, {{"Host", "example.amazonaws.com"}}, "{}"};
  SignRequest(req, creds, SuiteScope());
  ASSERT_EQ(req.headers.size(), 4u);
  EXPECT_EQ(req.headers[1].first, "X-Amz-Date");
  EXPECT_EQ(req.headers[1].second, "20150830T123600Z");
  // The token is sent as given, with its slash, plus and equals sign left unencoded.
  EXPECT_EQ(req.headers[2].second, "tok/en+=");
  EXPECT_NE(req.headers[3].second.find("SignedHeaders=host;x-amz-date;x-amz-security-token,"),
            std::string::npos)
      << req.headers[3].second;
}

// Two spellings of one header name merge into one canonical line, with values joined by a comma in
// the given order. Each value is trimmed at both ends, and inner runs of spaces are cut to one.
// Query parameters are sorted by name: a space becomes %20, a slash becomes %2F, the tilde stays,
// and a non-ASCII character is percent-encoded as its UTF-8 bytes.
TEST(SigV4, HeaderValuesAreTrimmedAndQueryValuesEncoded) {
  SignableRequest req{"GET",
                      "/",
                      {{"b", "x y"}, {"a", "é/~"}},
                      {{"My-Header1", "  value1  "}, {"my-header1", "a   b"}},
                      ""};
  EXPECT_EQ(CanonicalRequest(req),
            std::string("GET\n/\na=%C3%A9%2F~&b=x%20y\nmy-header1:value1,a b\n\n"
                        "my-header1\n") +
                kEmptyHash);
}

} // namespace
} // namespace vex::aws
