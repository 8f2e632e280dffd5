#include "backend/framing.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/platform/base64.h"
#include "tools/host_client.h"

namespace vex {
namespace {

// The answer as JSON text with its keys in the order they were written.
std::string AsOrderedJson(const std::string &cbor) {
  return nlohmann::ordered_json::from_cbor(cbor.begin(), cbor.end()).dump();
}

Response Make(std::string_view requestId, bool success, std::string_view message = {},
              std::string_view errorCode = {}, CborRef data = {}, std::int64_t chunk = 0,
              std::int64_t totalChunks = 0) {
  return Response{requestId, success, message, errorCode, data, chunk, totalChunks};
}

TEST(Response, OmissionRulesAndKeyOrder) {
  const Value null;
  const Value f(false);
  const Value zero(0);
  const Value empty("");
  Value::Map m;
  m.emplace_back("ok", Value(true));
  const Value map(m);
  struct Case {
    const char *name;
    Response r;
    const char *want;
  };
  const Case cases[] = {
      {"failure without message", Make("r1", false), R"({"requestId":"r1","success":false})"},
      {"empty requestId kept", Make("", true), R"({"requestId":"","success":true})"},
      {"message and code", Make("r", false, "Unauthorized request", "UNAUTHORIZED"),
       R"({"requestId":"r","success":false,"message":"Unauthorized request","errorCode":"UNAUTHORIZED"})"},
      {"null data is written", Make("r", false, {}, {}, null),
       R"({"requestId":"r","success":false,"data":null})"},
      {"false data", Make("r", true, {}, {}, f),
       R"({"requestId":"r","success":true,"data":false})"},
      {"zero data", Make("r", true, {}, {}, zero), R"({"requestId":"r","success":true,"data":0})"},
      {"empty text data", Make("r", true, {}, {}, empty),
       R"({"requestId":"r","success":true,"data":""})"},
      {"all fields in order", Make("q", true, "m", "E", map, 2, 3),
       R"({"requestId":"q","success":true,"message":"m","errorCode":"E","data":{"ok":true},"chunk":2,"totalChunks":3})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AsOrderedJson(EncodeResponseCbor(c.r)), c.want);
  }
}

TEST(Response, ExactBytesOfMinimalAnswer) {
  // a2, "requestId" -> "", "success" -> false
  const std::string want = "\xa2\x69requestId\x60\x67success\xf4";
  EXPECT_EQ(EncodeResponseCbor(Make("", false)), want);
}

TEST(Response, LineIsBase64CborAndNewline) {
  MemorySink sink;
  const Value data(std::string("x"));
  writeResponse(sink, "id-1", true, "", "", data);
  const auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string &line = lines[0];
  ASSERT_EQ(line.back(), '\n');
  const std::string body = line.substr(0, line.size() - 1);
  EXPECT_EQ(
      body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
      std::string::npos);
  auto decoded = Base64Decode(body);
  ASSERT_TRUE(decoded.ok());
  const std::string cbor(decoded->begin(), decoded->end());
  EXPECT_EQ(cbor, EncodeResponseCbor(Make("id-1", true, {}, {}, data)));
}

// Lines far larger than the pipe buffer, written by many threads through
// standard output, must arrive whole: the lock covers every partial write.
TEST(StdoutSink, ConcurrentLinesNeverMix) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(p[1], STDOUT_FILENO), 0);
  ::close(p[1]);

  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n <= 0)
        return;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });

  constexpr int kThreads = 8;
  constexpr int kLines = 10;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      const Value big(std::string(80 * 1024, static_cast<char>('a' + t)));
      for (int i = 0; i < kLines; ++i) {
        writeResponse("t" + std::to_string(t) + "-" + std::to_string(i), true, "", "", big);
      }
    });
  }
  for (auto &w : writers)
    w.join();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  reader.join();
  ::close(p[0]);

  std::set<std::string> ids;
  std::size_t start = 0;
  while (start < got.size()) {
    const std::size_t nl = got.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    auto answer = host::DecodeAnswerLine(std::string_view(got).substr(start, nl - start));
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    const std::string id = (*answer)["requestId"];
    const std::string data = (*answer)["data"];
    ASSERT_EQ(data.size(), 80u * 1024);
    EXPECT_EQ(data.find_first_not_of(data[0]), std::string::npos);
    EXPECT_EQ(id[1] - '0', data[0] - 'a');
    ids.insert(id);
    start = nl + 1;
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kLines));
}

} // namespace
} // namespace vex
