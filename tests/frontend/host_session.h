#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/platform/base64.h"
#include "support/test_env.h"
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

// The connect parameters of the server whose settings scripts/services.sh
// exports under prefix (VEX_PG, VEX_MYSQL); like VEX_REQUIRE_ENV, it fails
// the test in CI, and skips it elsewhere, when one is missing.
#define VEX_REQUIRE_SERVER_PARAMS(params, type, prefix)                                            \
  nlohmann::json params;                                                                           \
  do {                                                                                             \
    const std::string p_ = (prefix);                                                               \
    VEX_REQUIRE_ENV(host_, (p_ + "_HOST").c_str());                                                \
    VEX_REQUIRE_ENV(port_, (p_ + "_PORT").c_str());                                                \
    VEX_REQUIRE_ENV(user_, (p_ + "_USER").c_str());                                                \
    VEX_REQUIRE_ENV(password_, (p_ + "_PASSWORD").c_str());                                        \
    VEX_REQUIRE_ENV(db_, (p_ + "_DB").c_str());                                                    \
    params = {{"type", (type)}, {"host", host_}, {"port", std::stoll(port_)},                      \
              {"db", db_},      {"user", user_}, {"pass", ::vex::Base64Encode(password_)}};        \
  } while (0)
