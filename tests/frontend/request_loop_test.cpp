/*
 * Tests parts of the request loop inside this process, with no child involved. `ContentFd`
 * supplies fixed input through an in-memory file, and `LineReader` reads it line by line under a
 * byte limit, reporting TooLarge and EndOfInput as outcomes rather than errors. `performHandshake`
 * uses that reader and must leave it positioned at the first request. `tokenMatches`,
 * `decodeRequest` and `runRequestTask` are then checked directly, with answers written to a
 * `MemorySink` and decoded line by line.
 */
#include "backend/request_loop.h"

#include <fcntl.h>
#include <openssl/hmac.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "backend/platform/base64.h"
#include "tools/host_client.h"

namespace vex {
namespace {

// A descriptor reading back content, closed at scope end.
class ContentFd {
public:
  // `memfd_create` gives an anonymous file, so input of any size, including no input at all, reads
  // back like a pipe that has been closed. The write must take all of the content in one call.
  explicit ContentFd(const std::string &content) : fd_(::memfd_create("input", MFD_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::write(fd_, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::lseek(fd_, 0, SEEK_SET);
  }
  ~ContentFd() { ::close(fd_); }
  int fd() const { return fd_; }

private:
  // Owned descriptor, closed in the destructor.
  int fd_;
};

// Every outcome of the reader until end of input: the line's text,
// "<too large>" or "<error: ...>".
std::vector<std::string> ReadAll(int fd, std::size_t limit) {
  LineReader reader(fd);
  std::vector<std::string> out;
  // The guard of 100 stops a reader that never reports end of input. A read error is recorded and
  // ends the collection.
  for (int guard = 0; guard < 100; ++guard) {
    auto r = reader.readLineWithLimit(limit);
    if (!r.ok()) {
      out.push_back("<error: " + r.error().message() + ">");
      break;
    }
    if (r->outcome == LineReader::Outcome::EndOfInput)
      break;
    out.push_back(r->outcome == LineReader::Outcome::TooLarge ? "<too large>" : r->line);
  }
  return out;
}

TEST(LineReader, LinesLimitsAndLineEnds) {
  const std::string longLine(5000, 'a');
  const std::string fullBuffer(LineReader::kBufferSize, 'b');
  struct Case {
    const char *name;
    std::string input;
    std::size_t limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"plain lines", "one\ntwo\n", 100, {"one", "two"}},
      {"CRLF and runs of line ends", "a\r\nb\r\r\n\r\nc\n", 100, {"a", "b", "", "c"}},
      {"empty line", "\n", 100, {""}},
      {"last line without newline", "x\ntail", 100, {"x", "tail"}},
      {"limit counts the newline", "1234567\n12345678\nok\n", 8, {"1234567", "<too large>", "ok"}},
      {"over-long line skipped across buffers",
       longLine + "\nnext\n",
       4500,
       {"<too large>", "next"}},
      {"over-long last line without newline", longLine, 4500, {"<too large>"}},
      {"line filling the buffer exactly", fullBuffer + "\nz\n", 10000, {fullBuffer, "z"}},
      {"CR inside a line stays", "a\rb\n", 100, {"a\rb"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ContentFd in(c.input);
    EXPECT_EQ(ReadAll(in.fd(), c.limit), c.want);
  }
}

TEST(LineReader, ReadErrorIsReturned) {
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // Reading a directory descriptor fails with EISDIR, and its system message text becomes the
  // error.
  EXPECT_EQ(ReadAll(dir, 100), std::vector<std::string>{"<error: Is a directory>"});
  ::close(dir);
}

std::string HandshakeLine(const std::string &token, const std::string &nonce,
                          std::size_t padTo = 0) {
  std::string line = R"({"token":")" + token + R"(","nonce":")" + nonce + R"("})";
  // Pads with spaces after the closing brace so the line, newline included, is exactly `padTo`
  // bytes. For example, `padTo` 513 gives 512 characters plus the newline. Trailing spaces are
  // valid JSON whitespace.
  if (padTo > line.size() + 1)
    line.append(padTo - line.size() - 1, ' ');
  return line + "\n";
}

TEST(Handshake, Failures) {
  const std::string tok(64, 'a');
  const std::string non(32, 'b');
  struct Case {
    const char *name;
    std::string input;
    std::string err; // a prefix of the error text
  };
  // Judging by these cases, the token must be 64 hex digits and the nonce 32. "null" fails on
  // lengths because it yields neither field. Every failure must leave the output empty.
  const Case cases[] = {
      {"end of input", "", "EOF"},
      {"513 bytes", HandshakeLine(tok, non, 513), "handshake payload too large"},
      {"not JSON", "hello\n", "invalid handshake json: "},
      {"wrong kind",
       R"({"token":1,"nonce":"x"})"
       "\n",
       "invalid handshake json: "},
      {"short token", HandshakeLine(tok.substr(1), non), "invalid handshake lengths"},
      {"long nonce", HandshakeLine(tok, non + "b"), "invalid handshake lengths"},
      {"null", "null\n", "invalid handshake lengths"},
      {"token not hex", HandshakeLine(std::string(64, 'g'), non), "invalid handshake token"},
      {"nonce not hex", HandshakeLine(tok, std::string(32, 'z')), "invalid handshake nonce"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ContentFd in(c.input);
    LineReader reader(in.fd());
    MemorySink out;
    auto r = performHandshake(reader, out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().substr(0, c.err.size()), c.err) << r.error().message();
    EXPECT_TRUE(out.lines().empty());
  }
}

TEST(Handshake, AnswersMacAndKeepsTokenAsSent) {
  // The token mixes upper and lower case, and `tokenMatches` must accept it exactly as sent.
  const std::string token = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
  const std::string nonce = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  // Exactly 512 bytes with the newline, followed by the first request.
  ContentFd in(HandshakeLine(token, nonce, 512) + "next\n");
  LineReader reader(in.fd());
  MemorySink out;
  auto r = performHandshake(reader, out);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(tokenMatches(token, *r));

  // The expected MAC is HMAC-SHA256, keyed with the hex-decoded token, over the hex-decoded nonce,
  // then hex-encoded.
  auto key = HexDecode(token);
  auto msg = HexDecode(nonce);
  unsigned char mac[32];
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()), msg->data(), msg->size(), mac,
       &macLen);
  const std::string wantMac = HexEncode(std::string_view(reinterpret_cast<char *>(mac), macLen));

  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The sink line ends with a newline, which is cut before the answer is decoded.
  auto answer = host::DecodeAnswerLine(std::string_view(lines[0]).substr(0, lines[0].size() - 1));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer,
            (nlohmann::json{
                {"requestId", ""}, {"success", true}, {"data", {{"ok", true}, {"mac", wantMac}}}}));
  // The reader goes on where the handshake stopped.
  auto next = reader.readLineWithLimit(kRequestLineLimit);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->line, "next");
}

TEST(TokenMatches, ExactTextOnly) {
  // Comparison is by exact bytes: a case change, a prefix, a longer text and an empty text all
  // fail.
  const SecretBytes session(std::string_view("AbCd"));
  EXPECT_TRUE(tokenMatches("AbCd", session));
  EXPECT_FALSE(tokenMatches("abcd", session));
  EXPECT_FALSE(tokenMatches("AbC", session));
  EXPECT_FALSE(tokenMatches("AbCdE", session));
  EXPECT_FALSE(tokenMatches("", session));
}

TEST(DecodeRequest, FieldsDataAndPartialRequestId) {
  struct Case {
    const char *name;
    std::string line;
    bool ok;
    std::string requestId;
    std::string action;
    std::optional<JsonNode::Kind> data; // nullopt: no data
  };
  // Keys match in any case. Null data is kept as a Null node, while missing data leaves no value.
  // A requestId read before a type error survives the failure. A leading byte-order mark or bytes
  // after a NUL make the line invalid. Numbers beyond double range are accepted where nothing
  // reads them, and a lone surrogate becomes U+FFFD, whose UTF-8 bytes are EF BF BD.
  const Case cases[] = {
      {"full", R"({"token":"t","action":"Query","uuid":"u","requestId":"r","data":{"sql":"x"}})",
       true, "r", "Query", JsonNode::Kind::Object},
      {"keys in any case", R"({"REQUESTID":"r2","Action":"Quit"})", true, "r2", "Quit",
       std::nullopt},
      {"null data is kept", R"({"requestId":"r3","data":null})", true, "r3", "",
       JsonNode::Kind::Null},
      {"scalar data", R"({"requestId":"r4","data":5})", true, "r4", "", JsonNode::Kind::Number},
      {"wrong kind keeps requestId", R"({"requestId":"r5","action":5})", false, "r5", "",
       std::nullopt},
      {"not an object", R"([1,2])", false, "", "", std::nullopt},
      {"syntax error", R"({"requestId":"r6",)", false, "", "", std::nullopt},
      {"empty line", "", false, "", "", std::nullopt},
      {"lone surrogate read as U+FFFD", R"({"requestId":"r7","action":"Quit\ud83d"})", true, "r7",
       "Quit\xEF\xBF\xBD", std::nullopt},
      {"number beyond a double where nothing reads it",
       R"({"requestId":"r8","extra":1e400,"data":{"n":-1e999}})", true, "r8", "",
       JsonNode::Kind::Object},
      {"byte-order mark", "\xEF\xBB\xBF{\"requestId\":\"r9\"}", false, "", "", std::nullopt},
      {"bytes after a NUL", std::string("{\"requestId\":\"r10\"}\0{", 21), false, "", "",
       std::nullopt},
      {"null request decodes empty", "null", true, "", "", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Request for each case, so fields from an earlier case cannot make a later check
    // pass.
    Request req;
    const Status st = decodeRequest(c.line, req);
    EXPECT_EQ(st.ok(), c.ok);
    EXPECT_EQ(req.requestId, c.requestId);
    EXPECT_EQ(req.action, c.action);
    ASSERT_EQ(req.data.has_value(), c.data.has_value());
    if (c.data) {
      EXPECT_EQ(req.data->kind, *c.data);
    }
  }
}

TEST(RequestTask, EscapingFailureIsReportedAndAnswered) {
  struct Case {
    const char *name;
    std::function<void()> body;
    std::string what;
  };
  const Case cases[] = {
      {"std exception", [] { throw std::out_of_range("index 9"); }, "std::out_of_range: index 9"},
      {"anything else", [] { throw 42; }, "unknown exception"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.action = "Query";
    req.requestId = "r9";
    MemorySink out;
    ::testing::internal::CaptureStderr();
    // The body's exception must not escape. Stderr gets a panic line naming the action, the
    // requestId and the exception, followed by more text, and the host gets exactly one
    // INTERNAL_PANIC answer.
    runRequestTask(req, out, c.body);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string head = "[sidecar] panic during Query (requestId=r9): " + c.what + "\n";
    EXPECT_EQ(err.substr(0, head.size()), head);
    EXPECT_GT(err.size(), head.size()) << "no stack trace";
    const auto lines = out.lines();
    ASSERT_EQ(lines.size(), 1u);
    auto answer = host::DecodeAnswerLine(std::string_view(lines[0]).substr(0, lines[0].size() - 1));
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, (nlohmann::json{{"requestId", "r9"},
                                       {"success", false},
                                       {"message", "Internal panic"},
                                       {"errorCode", "INTERNAL_PANIC"}}));
  }
}

} // namespace
} // namespace vex
