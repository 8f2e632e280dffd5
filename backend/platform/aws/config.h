#pragma once

// The standard AWS configuration loading for a desktop: the environment
// settings, the shared config and credentials files, and the profile's way
// to credentials (static keys, SSO sessions, roles through STS, credential
// processes, web identity). Instance and container metadata are for cloud
// hosts and are not consulted.

#include <map>
#include <memory>
#include <string>

#include "backend/platform/aws/environment.h"
#include "backend/platform/aws/json_client.h"
#include "backend/platform/aws/sigv4.h"
#include "backend/platform/context.h"
#include "backend/platform/result.h"
#include "backend/platform/secret_bytes.h"

namespace vex::aws {

struct LoadOptions {
  std::string region;  // empty: the environment's, then the profile's
  std::string profile; // the shared profile whose credentials are used
  // Used when profile is empty: fixed keys without a session token.
  std::string accessKeyId;
  SecretBytes secretAccessKey;
};

// One section of a shared file: its keys, and the nested keys of a key whose
// value was empty and whose following lines are indented.
struct IniSection {
  std::map<std::string, std::string> values;
  std::map<std::string, std::map<std::string, std::string>> nested;
  std::string Get(const std::string &key) const;
};
// Sections by their header text ("default", "profile dev", "sso-session s").
std::map<std::string, IniSection> ParseIni(const std::string &text);

struct Config {
  std::string region; // empty when nothing set one
  std::shared_ptr<CredentialsProvider> credentials;
  std::shared_ptr<HttpTransport> transport;
  std::shared_ptr<Environment> env;
  // The endpoint set for a service: AWS_ENDPOINT_URL_<ENV ID>, then
  // AWS_ENDPOINT_URL, then the profile's services section, then its
  // endpoint_url; empty when none is set.
  std::string globalEndpoint;
  std::map<std::string, std::string> serviceEndpoints; // by services-section key
  std::string EndpointFor(const std::string &envId, const std::string &configKey) const;
};

Result<Config> LoadConfig(const ContextPtr &ctx, const std::shared_ptr<Environment> &env,
                          const LoadOptions &opts);

// The default endpoint of a service in a region, and whether a region can be
// part of a host name.
std::string DefaultEndpoint(const std::string &hostPrefix, const std::string &region);
bool IsHostLabelRegion(const std::string &region);

// Keeps credentials until shortly before they expire; one caller at a time
// fetches new ones while the others wait (each as long as its context lets).
std::shared_ptr<CredentialsProvider>
CachingProvider(std::shared_ptr<CredentialsProvider> inner,
                std::function<std::chrono::system_clock::time_point()> clock);

std::shared_ptr<CredentialsProvider> StaticProvider(Credentials creds);

} // namespace vex::aws
