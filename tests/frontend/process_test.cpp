// The sidecar binary driven through the host tool's client, as the host
// drives it: handshake, request lines on stdin, answer lines on stdout.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "tools/host_client.h"

namespace vex {
namespace {

using host::HostClient;
using nlohmann::json;

// Guards against a hung child only; nothing here measures speed.
constexpr std::chrono::seconds kTimeout(20);

// Starts the sidecar binary with the given arguments. On failure it records a non-fatal failure
// with the start error and returns nullptr, so each caller can `ASSERT_TRUE` on the pointer and
// stop there.
std::unique_ptr<HostClient> StartSidecar(const std::vector<std::string> &args = {}) {
  auto c = HostClient::Start(VEX_SIDECAR_BIN, args);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? std::move(c).value() : nullptr;
}

// Starts the sidecar and performs the default handshake. A failed handshake is reported together
// with the child's stderr, but the client is still returned, so later steps fail with their own
// messages.
std::unique_ptr<HostClient> ConnectedSidecar() {
  auto c = StartSidecar();
  if (c) {
    Status st = c->Handshake();
    EXPECT_TRUE(st.ok()) << st.error().message() << "\n" << c->StderrText();
  }
  return c;
}

// Reads one answer within kTimeout. On failure it yields a null json, which fails any comparison
// with an expected object. The child's stderr is printed to show why no answer came.
json Answer(HostClient &c) {
  auto a = c.ReadAnswer(kTimeout);
  EXPECT_TRUE(a.ok()) << a.error().message() << "\nstderr: " << c.StderrText();
  return a.ok() ? *a : json();
}

// The answer for an action the sidecar does not serve. "Ping" and "Echo" get this answer, so
// receiving it proves the line passed size, JSON and token checks.
json Unknown(const std::string &requestId, const std::string &action) {
  return {{"requestId", requestId}, {"success", false}, {"message", "Unknown action: " + action}};
}

// A request line of exactly size bytes with its newline, padded inside
// "data".
std::string RequestLineOfSize(const std::string &token, const std::string &requestId,
                              std::size_t size) {
  const std::string head =
      R"({"token":")" + token + R"(","action":"Echo","requestId":")" + requestId + R"(","data":")";
  const std::string tail = "\"}\n";
  // `size` must be at least the length of head plus the 3-byte tail, or the unsigned subtraction
  // wraps. For example, a 60-byte head and size 100 give 37 'p' bytes, for 60 + 37 + 3 = 100.
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

TEST(SidecarProcess, HandshakeLineOf512BytesAccepted513Refused) {
  {
    auto c = StartSidecar();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Handshake({false, 512}).ok()) << c->StderrText();
    // `Send` is given no token, yet the answer is "unknown action" rather than unauthorized, so
    // the client fills in the session token itself.
    ASSERT_TRUE(c->Send({{"action", "Ping"}, {"requestId", "a"}}).ok());
    EXPECT_EQ(Answer(*c), Unknown("a", "Ping"));
  }
  {
    auto c = StartSidecar();
    ASSERT_TRUE(c);
    // One byte over the limit: the handshake fails, the child exits with status 2, and the reason
    // is written to stderr only.
    EXPECT_FALSE(c->Handshake({false, 513}).ok());
    auto status = c->Wait(kTimeout);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, 2);
    EXPECT_EQ(c->StderrText(), "[sidecar] handshake failed: handshake payload too large\n");
  }
}

TEST(SidecarProcess, UpperCaseTokenMustBeSentAsReceived) {
  auto c = StartSidecar();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Handshake({true, 0}).ok()) << c->StderrText();
  // With the first handshake option set, the token must contain letters that lowercasing changes;
  // `ASSERT_NE` checks this before the case test means anything.
  std::string lower = c->token();
  for (auto &ch : lower)
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  ASSERT_NE(lower, c->token());

  ASSERT_TRUE(c->Send({{"action", "Ping"}, {"requestId", "up"}}).ok());
  EXPECT_EQ(Answer(*c), Unknown("up", "Ping"));
  // An explicit token overrides the one `Send` would add. Lowercasing alone is enough to get
  // UNAUTHORIZED, so the comparison is case-sensitive.
  ASSERT_TRUE(c->Send({{"action", "Ping"}, {"requestId", "low"}, {"token", lower}}).ok());
  EXPECT_EQ(Answer(*c), (json{{"requestId", "low"},
                              {"success", false},
                              {"message", "Unauthorized request"},
                              {"errorCode", "UNAUTHORIZED"}}));
}

TEST(SidecarProcess, EndOfInputBeforeHandshakeExits2) {
  auto c = StartSidecar();
  ASSERT_TRUE(c);
  // Closing stdin before any handshake line makes the child exit 2 with "EOF" on stderr, and
  // nothing at all on stdout.
  c->CloseStdin();
  auto status = c->Wait(kTimeout);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, 2);
  EXPECT_EQ(c->StderrText(), "[sidecar] handshake failed: EOF\n");
  EXPECT_FALSE(c->ReadLine(kTimeout).ok()) << "no answer is written";
}

TEST(SidecarProcess, RequestLineLimit) {
  // 10 MiB = 10485760 bytes, counting the newline. A line of exactly this size is parsed and
  // answered as an unknown action.
  constexpr std::size_t kLimit = 10 * 1024 * 1024;
  auto c = ConnectedSidecar();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SendRaw(RequestLineOfSize(c->token(), "max", kLimit)).ok());
  EXPECT_EQ(Answer(*c), Unknown("max", "Echo"));

  ASSERT_TRUE(c->SendRaw(RequestLineOfSize(c->token(), "over", kLimit + 1)).ok());
  // The oversize line is never parsed, so its requestId cannot be known and the answer carries an
  // empty one.
  EXPECT_EQ(Answer(*c), (json{{"requestId", ""},
                              {"success", false},
                              {"message", "Request exceeds maximum allowed size"},
                              {"errorCode", "REQUEST_TOO_LARGE"}}));
  // A normal request afterwards still gets its own answer. The whole oversize line was skipped,
  // and the session continues.
  ASSERT_TRUE(c->Send({{"action", "Ping"}, {"requestId", "after"}}).ok());
  EXPECT_EQ(Answer(*c), Unknown("after", "Ping"));
}

TEST(SidecarProcess, LineChecks) {
  auto c = ConnectedSidecar();
  ASSERT_TRUE(c);
  const std::string tok = c->token();
  const json invalid = {{"requestId", ""}, {"success", false}, {"message", "Invalid JSON"}};
  struct Case {
    const char *name;
    std::string line;
    json want;
  };
  // All cases share one connection and are checked in order, so each answer must belong to the
  // line just sent. "wrong token" changes only the first character of the real token.
  const Case cases[] = {
      {"CRLF",
       R"({"token":")" + tok +
           R"(","action":"Ping","requestId":"c1"})"
           "\r\n",
       Unknown("c1", "Ping")},
      {"several CRs",
       R"({"token":")" + tok +
           R"(","action":"Ping","requestId":"c2"})"
           "\r\r\n",
       Unknown("c2", "Ping")},
      {"action compared exactly",
       R"({"token":")" + tok +
           R"(","action":"ping","requestId":"c3"})"
           "\n",
       Unknown("c3", "ping")},
      {"empty line", "\n", invalid},
      {"not JSON", "hello\n", invalid},
      {"requestId as far as read",
       R"({"requestId":"c4","action":7})"
       "\n",
       {{"requestId", "c4"}, {"success", false}, {"message", "Invalid JSON"}}},
      {"wrong token",
       R"({"token":"x)" + tok.substr(1) +
           R"(","action":"Ping","requestId":"c5"})"
           "\n",
       {{"requestId", "c5"},
        {"success", false},
        {"message", "Unauthorized request"},
        {"errorCode", "UNAUTHORIZED"}}},
      {"no token",
       R"({"action":"Ping","requestId":"c6"})"
       "\n",
       {{"requestId", "c6"},
        {"success", false},
        {"message", "Unauthorized request"},
        {"errorCode", "UNAUTHORIZED"}}},
  };
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.name);
    ASSERT_TRUE(c->SendRaw(cs.line).ok());
    EXPECT_EQ(Answer(*c), cs.want);
  }
}

TEST(SidecarProcess, LastLineWithoutNewlineServedThenExit0) {
  auto c = ConnectedSidecar();
  ASSERT_TRUE(c);
  // Answered by the reader itself, so it cannot lose a race with the exit.
  ASSERT_TRUE(c->SendRaw(R"({"requestId":"last","action":"Ping","token":"nope"})").ok());
  c->CloseStdin();
  // Closing stdin right after an unterminated line must still produce its answer. The token "nope"
  // makes it an unauthorized answer, which still carries requestId "last".
  EXPECT_EQ(Answer(*c)["requestId"], "last");
  auto status = c->Wait(kTimeout);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(c->StderrText(), "");
}

TEST(SidecarProcess, ManyRequestsAllAnsweredWhole) {
  auto c = ConnectedSidecar();
  ASSERT_TRUE(c);
  constexpr int kRequests = 300;
  std::string batch;
  for (int i = 0; i < kRequests; ++i) {
    // Every action "A<i>" is unknown, so the answer to request i must read "Unknown action: A<i>".
    // This ties each message to its own requestId.
    batch += json{{"token", c->token()},
                  {"action", "A" + std::to_string(i)},
                  {"requestId", std::to_string(i)}}
                 .dump() +
             "\n";
  }
  // All 300 lines go out in one write. Answers are matched by id rather than by position, because
  // the test does not rely on answer order.
  ASSERT_TRUE(c->SendRaw(batch).ok());
  std::set<std::string> seen;
  for (int i = 0; i < kRequests; ++i) {
    const json a = Answer(*c);
    ASSERT_TRUE(a.is_object());
    const std::string id = a["requestId"];
    EXPECT_EQ(a["message"], "Unknown action: A" + id);
    seen.insert(id);
  }
  // 300 distinct ids among 300 answers proves that no request went unanswered and none was
  // answered twice.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kRequests));
  c->CloseStdin();
  auto status = c->Wait(kTimeout);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, 0);
}

TEST(SidecarProcess, Modes) {
  {
    // Arguments other than "mcp-relay" first still give the sidecar mode.
    auto c = StartSidecar({"--anything", "mcp-relay"});
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Handshake().ok()) << c->StderrText();
  }
  {
    // "mcp-relay" as the first argument selects the relay mode. Without its two environment
    // variables it exits 1 before any handshake.
    auto c = StartSidecar({"mcp-relay"});
    ASSERT_TRUE(c);
    auto status = c->Wait(kTimeout);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(c->StderrText(),
              "vexmarin mcp-relay: missing VEXMARIN_MCP_SOCKET/VEXMARIN_MCP_TOKEN\n");
  }
}

} // namespace
} // namespace vex
