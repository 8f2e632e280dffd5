/*
 * Checks how answers become output lines. EncodeResponseCbor is held to its omission rules, its
 * key order and exact bytes for the smallest answer, and writeResponse to one base64 line ending
 * in a newline. StdoutSink is driven from many threads at once through a real pipe, and every line
 * and chunk run must come out whole and in order. writeQueryAnswer must hand a sink a few runs of
 * whole lines that are byte for byte the lines written one at a time.
 */
#include "backend/framing.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/platform/base64.h"
#include "backend/query_answer.h"
#include "tools/host_client.h"

namespace vex {
namespace {

// The answer as JSON text with its keys in the order they were written.
std::string AsOrderedJson(const std::string &cbor) {
  // ordered_json keeps keys in the order they were decoded, so the dumped text shows the order the
  // encoder wrote them; plain json would sort them alphabetically.
  return nlohmann::ordered_json::from_cbor(cbor.begin(), cbor.end()).dump();
}

// Positional shorthand for Response; the defaults leave message, errorCode and data empty and both
// chunk fields at zero.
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
  // The cases pin the rule: an empty message or errorCode and zero chunk fields are left out,
  // requestId and success are always written, and data given as any Value, even null, false, 0 or
  // "", is written.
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
  // SCOPED_TRACE puts the case name into any failure message from this iteration.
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
  // The body must hold only the standard base64 alphabet and decode to exactly the CBOR that
  // EncodeResponseCbor gives for the same fields.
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
// Query answers go out in runs of many lines; a run is never cut by another
// task's line, and each answer's chunks arrive in order.
TEST(StdoutSink, ConcurrentLinesNeverMix) {
  // The pipe's write end replaces standard output and saved keeps the real one; p[1] is closed at
  // once so that, once stdout is restored, no descriptor holds the write end and the reader sees
  // end of file.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(p[1], STDOUT_FILENO), 0);
  ::close(p[1]);

  std::string got;
  // The reader drains the pipe while writers run; without it writers would block as soon as the
  // pipe buffer filled.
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
  constexpr std::size_t kRows = 600; // about 1.8 MB of rows: several runs
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      // Odd threads each write one query answer; even threads write ten 80 KiB responses each,
      // with ids like t2-7.
      if (t % 2 == 1) {
        DBResult r;
        r.resultCode = kRCOk;
        for (std::size_t i = 0; i < kRows; ++i) {
          r.results.push_back(Row{Value(std::string(3000, static_cast<char>('a' + t)))});
        }
        writeQueryAnswer(StdoutSink(), "q" + std::to_string(t), r);
        return;
      }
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
  // Joined only after stdout is restored, since end of file reaches the reader only then.
  reader.join();
  ::close(p[0]);

  std::set<std::string> ids;
  std::map<std::string, std::int64_t> lastChunk;
  std::size_t start = 0;
  while (start < got.size()) {
    const std::size_t nl = got.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    auto answer = host::DecodeAnswerLine(std::string_view(got).substr(start, nl - start));
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    start = nl + 1;
    const std::string id = (*answer)["requestId"];
    // Query answers: chunks must rise by one from 1, since lastChunk starts at 0, and from chunk 2
    // on each carries one row whose cell is 3000 copies of the thread's letter, e.g. q3 gives 'd'.
    if (id[0] == 'q') {
      const std::int64_t chunk = (*answer)["chunk"];
      EXPECT_EQ(chunk, lastChunk[id] + 1) << id;
      lastChunk[id] = chunk;
      if (chunk > 1) {
        const std::string cell = (*answer)["data"]["results"][0][0];
        EXPECT_EQ(cell, std::string(3000, static_cast<char>('a' + (id[1] - '0'))));
      }
      continue;
    }
    // Plain responses: 80 KiB of a single letter matching the thread digit, e.g. t4-9 holds only
    // 'e'.
    const std::string data = (*answer)["data"];
    ASSERT_EQ(data.size(), 80u * 1024);
    EXPECT_EQ(data.find_first_not_of(data[0]), std::string::npos);
    EXPECT_EQ(id[1] - '0', data[0] - 'a');
    ids.insert(id);
  }
  // Four even threads times ten lines gives 40 distinct ids; each of the four query answers ends
  // at chunk 601, one chunk per row after the first.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads / 2 * kLines));
  ASSERT_EQ(lastChunk.size(), static_cast<std::size_t>(kThreads / 2));
  for (const auto &[id, last] : lastChunk) {
    EXPECT_EQ(last, static_cast<std::int64_t>(kRows) + 1) << id; // one row per chunk
  }
}

// An answer's lines reach the sink in a few runs of whole lines, far fewer
// than its lines, holding exactly the lines one at a time would give.
TEST(AnswerLines, RunsOfWholeLines) {
  // Records the two sink entry points separately, so the test can see that writeQueryAnswer uses
  // only the run form.
  struct Recording : LineSink {
    void WriteLine(std::string_view line) override { lines.emplace_back(line); }
    void WriteLines(std::string_view run) override { runs.emplace_back(run); }
    std::vector<std::string> lines, runs;
  } sink;
  MemorySink single;
  DBResult r;
  r.resultCode = kRCOk;
  for (int i = 0; i < 1000; ++i) {
    r.results.push_back(Row{Value(std::string(1000, 'x')), Value(std::int64_t{i})});
  }
  writeQueryAnswer(sink, "q", r);
  writeQueryAnswer(single, "q", r);
  EXPECT_TRUE(sink.lines.empty());
  // A thousand rows of about 1 KB give more than 200 single lines, yet at most four runs, each
  // ending on a newline.
  ASSERT_GT(single.lines().size(), 200u);
  EXPECT_LE(sink.runs.size(), 4u);
  std::string joined;
  for (const auto &run : sink.runs) {
    ASSERT_FALSE(run.empty());
    EXPECT_EQ(run.back(), '\n');
    joined += run;
  }
  std::string want;
  for (const auto &line : single.lines()) {
    want += line;
  }
  EXPECT_EQ(joined, want);
}

} // namespace
} // namespace vex
