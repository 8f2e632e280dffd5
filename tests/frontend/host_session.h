#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/host_client.h"

namespace vex::testing {

// One sidecar and the lines it answers, kept per requestId so that answers
// arriving out of order wait for their own turn.
class HostSession {
public:
  // `timeout` guards against a hung child only; nothing here measures speed.
  HostSession(std::unique_ptr<host::HostClient> c, std::chrono::seconds timeout);

  void Send(const std::string &action, const std::string &uuid, const std::string &id,
            const nlohmann::json &data = nullptr);

  // The next answer line for requestId; lines of other requests read on the
  // way are kept for their own turn.
  nlohmann::json Next(const std::string &id);

  // Every line of one answer: one line, or all the chunks of a query.
  std::vector<nlohmann::json> Rest(nlohmann::json first, const std::string &id);

  std::vector<nlohmann::json> Call(const std::string &action, const std::string &uuid,
                                   const std::string &id, const nlohmann::json &data = nullptr);

  // The requestIds of the lines read, in the order they came.
  std::vector<std::string> &arrival() { return arrival_; }

  host::HostClient &client() { return *client_; }

private:
  std::unique_ptr<host::HostClient> client_;
  std::chrono::seconds timeout_;
  std::map<std::string, std::vector<nlohmann::json>> pending_;
  std::vector<std::string> arrival_;
};

// A sidecar started from bin that has passed its handshake; a failure of
// either is the test's.
HostSession StartHostSession(const std::string &bin, std::chrono::seconds timeout);

// The rows of a query answer, gathered over its chunks.
nlohmann::json Rows(const std::vector<nlohmann::json> &chunks);

} // namespace vex::testing
