/*
 * Registers handlers on an AwsFake for four CloudWatch Logs JSON operations. Each handler parses
 * the request body and answers with a JSON reply or a CwlFakeError. DescribeLogGroups derives
 * opts.logGroups numbered groups on demand and pages them with a nextToken that is the next index
 * as text. StartQuery hands out ids "q-1", "q-2", ... and records each in a mutex-guarded poll
 * counter shared through State; GetQueryResults and StopQuery accept only ids recorded there. Each
 * GetQueryResults call advances its query's counter to pick the next status, and only a "Complete"
 * answer carries the fixed result rows, paged like the log groups.
 */
#include "tests/fakes/cwl_fake_logs.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

namespace vex::testing {
namespace {

// Sent with every reply, successes through Json and errors through CwlFakeError alike.
constexpr char kContentType[] = "application/x-amz-json-1.1";
// Prefix of each target key given to fake.On; the operation name is appended to it.
constexpr char kTarget[] = "Logs_20140328.";

FakeReply Json(const nlohmann::json &body) { return FakeReply{200, body.dump(), kContentType}; }

// The rows of every completed query.
nlohmann::json ResultRows() {
  auto field = [](const char *name, const char *value) {
    return nlohmann::json{{"field", name}, {"value", value}};
  };
  return nlohmann::json::array({
      {field("@timestamp", "2026-02-01 11:00:00.000"), field("@message", "start"),
       field("total", "12"), field("@ptr", "CmAKJgoi")},
      {field("@timestamp", "2026-02-01 11:00:01.000"), field("@message", "work"),
       field("total", "7.5"), field("note", "slow"), field("@ptr", "CmAKJgoj")},
      {field("@timestamp", "2026-02-01 11:00:02.000"), field("@message", "end"),
       field("total", "-3e2"), field("@ptr", "CmAKJgok")},
  });
}

// Shared by the StartQuery, GetQueryResults and StopQuery handlers through one shared_ptr, so it
// lives as long as any copy of those handlers.
struct State {
  std::mutex mu; // guards polls and next
  // Maps a query id to the number of GetQueryResults calls answered for it; an id's presence is
  // what marks it as started.
  std::map<std::string, std::size_t> polls;
  // The last id number handed out, so the first query is "q-1".
  int next = 0;
};

} // namespace

// The error code goes under "__type" and the text under "message".
FakeReply CwlFakeError(int status, const std::string &code, const std::string &message) {
  return FakeReply{status, nlohmann::json{{"__type", code}, {"message", message}}.dump(),
                   kContentType};
}

void ServeCwlFakeLogs(AwsFake &fake, CwlFakeLogsOptions opts) {
  auto state = std::make_shared<State>();
  const std::string t = kTarget;
  fake.On(t + "DescribeLogGroups", [opts](const FakeRequest &r) {
    auto req = nlohmann::json::parse(r.body, nullptr, false);
    if (!req.is_object()) {
      return CwlFakeError(400, "InvalidParameterException", "the request is not JSON");
    }
    // The limit defaults to 50 and is clamped to 1..50, so a limit of 0 lists one group and 200
    // lists 50.
    const int limit = std::clamp(req.value("limit", 50), 1, 50);
    // The token is the index of the first group not yet listed; std::stoi throws on a token that
    // is not a number.
    const int from = req.contains("nextToken") ? std::stoi(req["nextToken"].get<std::string>()) : 0;
    // With 120 groups and limit 50 the pages cover indexes 0-49, 50-99 and 100-119.
    const int to = std::min(opts.logGroups, from + limit);
    nlohmann::json groups = nlohmann::json::array();
    for (int i = from; i < to; ++i) {
      // Listed newest first, so the engine's sort by name shows.
      char name[64];
      // Index i gets number logGroups-1-i, so with 120 groups the first group listed is fn-119 and
      // the last is fn-000.
      std::snprintf(name, sizeof name, "/aws/lambda/fn-%03d", opts.logGroups - 1 - i);
      groups.push_back(
          {{"logGroupName", name},
           {"creationTime", 1700000000000LL + i},
           {"storedBytes", 1024 * i},
           {"arn", std::string("arn:aws:logs:eu-west-1:123456789012:log-group:") + name + ":*"}});
    }
    nlohmann::json body = {{"logGroups", groups}};
    // The token appears only while groups remain; its absence ends the paging.
    if (to < opts.logGroups) {
      body["nextToken"] = std::to_string(to);
    }
    return Json(body);
  });
  fake.On(t + "StartQuery", [state](const FakeRequest &r) {
    auto req = nlohmann::json::parse(r.body, nullptr, false);
    // On an object lacking the key, the non-const operator[] inserts null, which then fails
    // is_number.
    if (!req.is_object() || !req.contains("queryString") || !req["startTime"].is_number() ||
        !req["endTime"].is_number()) {
      return CwlFakeError(400, "InvalidParameterException",
                          "queryString, startTime and endTime are required");
    }
    // Refused before an id is allocated, so no poll counter exists for a malformed query.
    if (req["queryString"].get<std::string>().find("no_such_field(") != std::string::npos) {
      return CwlFakeError(400, "MalformedQueryException", "unexpected symbol found no_such_field");
    }
    // The lock covers both the increment and the insert, so concurrent StartQuery calls get
    // distinct ids.
    std::lock_guard lock(state->mu);
    const std::string id = "q-" + std::to_string(++state->next);
    state->polls[id] = 0;
    return Json({{"queryId", id}});
  });
  fake.On(t + "GetQueryResults", [state, opts](const FakeRequest &r) {
    auto req = nlohmann::json::parse(r.body, nullptr, false);
    // A missing or unparsable body gives the empty id, which is never in polls, so it is answered
    // as not found.
    const std::string id = req.is_object() ? req.value("queryId", "") : "";
    std::size_t poll = 0;
    {
      std::lock_guard lock(state->mu);
      auto it = state->polls.find(id);
      if (it == state->polls.end()) {
        return CwlFakeError(400, "ResourceNotFoundException", "the query " + id + " was not found");
      }
      // Post-increment: a query's first poll reads 0, the next 1, and so on.
      poll = it->second++;
    }
    // The index is clamped to the last status: with {"Scheduled", "Running", "Complete"}, polls 0,
    // 1 and 2 get those and every later poll stays "Complete"; empty statuses complete at once.
    const std::string status = opts.statuses.empty()
                                   ? "Complete"
                                   : opts.statuses[std::min(poll, opts.statuses.size() - 1)];
    nlohmann::json body = {
        {"status", status},
        {"statistics",
         {{"recordsMatched", 3.0}, {"recordsScanned", 40.0}, {"bytesScanned", 900.0}}},
        {"results", nlohmann::json::array()}};
    if (status == "Complete") {
      const nlohmann::json rows = ResultRows();
      // Every page is cut from the same three rows. With rowsPerAnswer 2, the first answer holds
      // rows 0-1 and nextToken "2", and the next holds row 2 with no token.
      const int from =
          req.contains("nextToken") ? std::stoi(req["nextToken"].get<std::string>()) : 0;
      const int to = std::min<int>(static_cast<int>(rows.size()), from + opts.rowsPerAnswer);
      for (int i = from; i < to; ++i) {
        body["results"].push_back(rows[i]);
      }
      if (to < static_cast<int>(rows.size())) {
        body["nextToken"] = std::to_string(to);
      }
    }
    return Json(body);
  });
  fake.On(t + "StopQuery", [state](const FakeRequest &r) {
    auto req = nlohmann::json::parse(r.body, nullptr, false);
    const std::string id = req.is_object() ? req.value("queryId", "") : "";
    std::lock_guard lock(state->mu);
    // The id stays in polls, so GetQueryResults still answers for a stopped query.
    if (!state->polls.contains(id)) {
      return CwlFakeError(400, "ResourceNotFoundException", "the query " + id + " was not found");
    }
    return Json({{"success", true}});
  });
}

} // namespace vex::testing
