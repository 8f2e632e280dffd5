/*
 * Drives one sidecar through HostClient. Send writes a request, and Next reads lines until one for
 * the wanted requestId is queued, parking every other line in pending_ under its own id and noting
 * arrival order. Rest follows a chunked answer to its last chunk, and Call chains the three. Rows
 * flattens the result rows of an answer's chunks.
 */
#include "frontend/host_session.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace vex::testing {

using nlohmann::json;

HostSession::HostSession(std::unique_ptr<host::HostClient> c, std::chrono::seconds timeout)
    : client_(std::move(c)), timeout_(timeout) {}

// A failed start aborts the process, since no HostSession can be built without a client.
HostSession StartHostSession(const std::string &bin, std::chrono::seconds timeout) {
  auto started = host::HostClient::Start(bin);
  if (!started.ok()) {
    ADD_FAILURE() << started.error().message();
    std::abort();
  }
  HostSession h(std::move(started).value(), timeout);
  EXPECT_TRUE(h.client().Handshake().ok()) << h.client().StderrText();
  return h;
}

void HostSession::Send(const std::string &action, const std::string &uuid, const std::string &id,
                       const json &data) {
  json req = {{"action", action}, {"uuid", uuid}, {"requestId", id}};
  if (!data.is_null()) {
    req["data"] = data;
  }
  ASSERT_TRUE(client_->Send(req).ok());
}

json HostSession::Next(const std::string &id) {
  auto &queue = pending_[id];
  while (queue.empty()) {
    auto a = client_->ReadAnswer(timeout_);
    // On timeout or read error a null json comes back, which Rest treats as a whole one-line
    // answer.
    if (!a.ok()) {
      ADD_FAILURE() << "no answer for " << id << ": " << a.error().message() << "\n"
                    << client_->StderrText();
      return json();
    }
    pending_[(*a)["requestId"].get<std::string>()].push_back(*a);
    arrival_.push_back((*a)["requestId"]);
  }
  json a = queue.front();
  queue.erase(queue.begin());
  return a;
}

std::vector<json> HostSession::Rest(json first, const std::string &id) {
  std::vector<json> lines{std::move(first)};
  // A line without "chunk" is a whole answer; a chunked one is read until chunk equals
  // totalChunks.
  while (lines.back().contains("chunk") && lines.back()["chunk"] != lines.back()["totalChunks"]) {
    lines.push_back(Next(id));
  }
  return lines;
}

std::vector<json> HostSession::Call(const std::string &action, const std::string &uuid,
                                    const std::string &id, const json &data) {
  Send(action, uuid, id, data);
  return Rest(Next(id), id);
}

json Rows(const std::vector<json> &chunks) {
  json rows = json::array();
  // Index 0 is skipped because only the later chunks carry "results"; a missing key counts as no
  // rows.
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    for (const auto &r : chunks[i]["data"].value("results", json::array())) {
      rows.push_back(r);
    }
  }
  return rows;
}

} // namespace vex::testing
