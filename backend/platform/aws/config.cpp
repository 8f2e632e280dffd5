/*
 * Builds an AWS client configuration from environment variables and the shared config and
 * credentials INI files: region, service endpoints, an HTTP transport and a credentials provider.
 * LoadConfig reads and parses both files, chooses the profile and region, and collects endpoints
 * from the profile and its services section. When an explicit profile is given, Loader::Resolve
 * follows role_arn and source_profile links and builds a chain of providers: static keys,
 * credential_process, AssumeRole, web identity or SSO. Each AssumeRole source and the final
 * provider are wrapped in Caching, which shares one cached set of keys among threads and lets only
 * one fetch run at a time. A profile's settings are read once at load; tokens and cache files are
 * read again on each fetch.
 */
#include "backend/platform/aws/config.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <openssl/sha.h>

#include "backend/platform/base64.h"
#include "backend/platform/json.h"
#include "backend/platform/text.h"

namespace vex::aws {
namespace {

std::string Trim(std::string_view s) { return std::string(TrimAsciiSpace(s)); }

using SysTime = std::chrono::system_clock::time_point;

// Gives nullopt only when the file cannot be opened; an empty file gives an empty string, which
// parses to no sections.
std::optional<std::string> ReadWholeFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Only a leading "~" or "~/" is expanded: with home "/h", "~/.aws/config" becomes
// "/h/.aws/config", while "~other/x" is left unchanged.
std::string ExpandHome(const std::string &path, const std::string &home) {
  if (path == "~" || path.rfind("~/", 0) == 0) {
    return home + path.substr(1);
  }
  return path;
}

// Times beyond what the clock can hold (year 2262) are taken as that far:
// they only ever mean "not soon".
SysTime FromUnixSeconds(long long secs) {
  constexpr long long kMax = 9'000'000'000LL; // year 2255
  // Negative seconds are clamped to the Unix epoch.
  return std::chrono::system_clock::from_time_t(
      static_cast<std::time_t>(std::clamp(secs, 0LL, kMax)));
}

// "2026-01-02T03:04:05Z", with optional fraction and "UTC" or "+00:00".
std::optional<SysTime> ParseTime(const std::string &text) {
  std::tm tm{};
  int y, mo, d, h, mi, s;
  // Only the date and time fields are read; any fraction or zone text after the seconds is
  // ignored, and the fields are treated as UTC by timegm.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6) {
    return std::nullopt;
  }
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return FromUnixSeconds(timegm(&tm));
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>> &params) {
  std::string out;
  for (const auto &[k, v] : params) {
    if (!out.empty()) {
      out += '&';
    }
    out += UriEncode(k) + "=" + UriEncode(v);
  }
  return out;
}

// A member that is missing or not a string gives an empty result, so the callers' emptiness checks
// catch both cases.
std::string JsonString(const JsonNode &doc, const char *key) {
  const JsonNode *n = doc.find(key);
  return n != nullptr && n->kind == JsonNode::Kind::String ? n->text : std::string();
}

// Answers the same every time: given credentials, or the error of a profile
// that cannot yield any.
class FixedCreds final : public CredentialsProvider {
public:
  explicit FixedCreds(Result<Credentials> r) : r_(std::move(r)) {}
  Result<Credentials> Get(const ContextPtr &) override { return r_; }

private:
  Result<Credentials> r_;
};

// Keeps the last good credentials and serves them until they are within five minutes of expiry; an
// expiry of SysTime{} counts as never expiring. Only one caller fetches at a time, while the
// others wait. A failed fetch leaves the previous entry in place and returns its error to that
// caller.
class Caching final : public CredentialsProvider {
public:
  Caching(std::shared_ptr<CredentialsProvider> inner, std::function<SysTime()> clock)
      : inner_(std::move(inner)), clock_(std::move(clock)) {}

  Result<Credentials> Get(const ContextPtr &ctx) override {
    std::unique_lock lock(mu_);
    for (;;) {
      // With expiry at 12:00 and the clock at 11:56, 11:56 + 5 min = 12:01 is not before 12:00, so
      // the entry is refreshed.
      if (have_ &&
          (cached_.expiry == SysTime{} || clock_() + std::chrono::minutes(5) < cached_.expiry)) {
        return cached_;
      }
      if (!refreshing_) {
        break;
      }
      // The wait has a timeout so that a waiter notices its own context ending even when no notify
      // arrives.
      cv_.wait_for(lock, std::chrono::milliseconds(20));
      if (auto err = ctx->Err()) {
        return *err;
      }
    }
    // refreshing_ claims the fetch, and the mutex is released so a slow provider blocks no one on
    // the lock itself.
    refreshing_ = true;
    lock.unlock();
    auto fresh = inner_->Get(ctx);
    lock.lock();
    refreshing_ = false;
    if (fresh.ok()) {
      cached_ = *fresh;
      have_ = true;
    }
    // All waiters wake up. After a failure, one of them finds no usable entry and starts its own
    // fetch.
    cv_.notify_all();
    return fresh;
  }

private:
  std::shared_ptr<CredentialsProvider> inner_;
  std::function<SysTime()> clock_;
  std::mutex mu_; // guards the fields below; never held while fetching
  std::condition_variable cv_;
  bool refreshing_ = false;
  bool have_ = false;
  Credentials cached_;
};

// Parses credential_process output. Version is checked only by its text being "1". A missing
// Expiration leaves expiry unset.
Result<Credentials> ParseProcessOutput(const std::string &out) {
  auto doc = ParseJson(out);
  if (!doc.ok() || doc->kind != JsonNode::Kind::Object) {
    return Error("credential process: its output is not a JSON object");
  }
  const JsonNode *version = doc->find("Version");
  if (version == nullptr || version->text != "1") {
    return Error("credential process: its output needs \"Version\": 1");
  }
  Credentials c;
  c.accessKeyId = JsonString(*doc, "AccessKeyId");
  c.secretAccessKey = SecretBytes(JsonString(*doc, "SecretAccessKey"));
  c.sessionToken = SecretBytes(JsonString(*doc, "SessionToken"));
  if (c.accessKeyId.empty() || c.secretAccessKey.empty()) {
    return Error("credential process: its output has no AccessKeyId or SecretAccessKey");
  }
  if (const std::string exp = JsonString(*doc, "Expiration"); !exp.empty()) {
    auto t = ParseTime(exp);
    if (!t) {
      return Error("credential process: its Expiration is not a time");
    }
    c.expiry = *t;
  }
  return c;
}

class ProcessCreds final : public CredentialsProvider {
public:
  ProcessCreds(std::shared_ptr<Environment> env, std::string command)
      : env_(std::move(env)), command_(std::move(command)) {}
  Result<Credentials> Get(const ContextPtr &ctx) override {
    // The command runs again on every Get; caching is left to the Caching wrapper.
    auto out = env_->RunProcess(ctx, command_);
    if (!out.ok()) {
      return out.error();
    }
    return ParseProcessOutput(*out);
  }

private:
  std::shared_ptr<Environment> env_;
  std::string command_;
};

// Why a credentials call failed: its context ended, the request never got an
// answer, or the service answered with a fault. None for a 2xx answer.
std::optional<Error> CallFailure(const ContextPtr &ctx, const Result<HttpResponse> &resp,
                                 const std::string &opText) {
  if (!resp.ok()) {
    // When the context has ended, its own error is returned instead of the transport's, so
    // cancellation is reported as cancellation.
    if (ctx->Done()) {
      return *ctx->Err();
    }
    return Error(opText + ", " + resp.error().message());
  }
  if (resp->status < 200 || resp->status >= 300) {
    return ServiceError(opText, ParseServiceFault(*resp));
  }
  return std::nullopt;
}

// Calls an STS query action; signed unless creds is null.
Result<Credentials> CallSts(const ContextPtr &ctx, Environment &env, HttpTransport &transport,
                            const std::string &endpoint, const std::string &region,
                            const std::vector<std::pair<std::string, std::string>> &params,
                            CredentialsProvider *signer) {
  auto url = ParseEndpointUrl(endpoint);
  if (!url.ok()) {
    return url.error();
  }
  // Requires params to be non-empty with the Action pair first; both callers build it that way.
  const std::string action = params.front().second;
  SignableRequest s;
  s.method = "POST";
  s.path = url->path;
  s.headers = {{"Host", url->hostPort},
               {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  s.body = FormEncode(params);
  // A null signer sends the request unsigned; the web identity call passes null because its token
  // is the proof.
  if (signer != nullptr) {
    auto creds = signer->Get(ctx);
    if (!creds.ok()) {
      return creds.error();
    }
    // An empty region signs for us-east-1, which matches the region-less global STS host that
    // DefaultEndpoint gives.
    SignRequest(s, *creds, {region.empty() ? "us-east-1" : region, "sts", env.Now()});
  }
  HttpRequest req;
  req.url = url->scheme + "://" + url->hostPort + url->path;
  // Host is needed only for the signature; the transport takes the host from req.url. Every other
  // header, including anything SignRequest added, is sent.
  for (auto &h : s.headers) {
    if (h.first != "Host") {
      req.headers.push_back(std::move(h));
    }
  }
  req.body = std::move(s.body);
  const std::string opText = "operation error STS: " + action;
  auto resp = transport.Send(ctx, req);
  if (auto failed = CallFailure(ctx, resp, opText)) {
    return *failed;
  }
  Credentials c;
  c.accessKeyId = XmlElementText(resp->body, "AccessKeyId");
  c.secretAccessKey = SecretBytes(XmlElementText(resp->body, "SecretAccessKey"));
  c.sessionToken = SecretBytes(XmlElementText(resp->body, "SessionToken"));
  // A missing or unreadable Expiration is not an error here; the credentials then carry no expiry.
  if (auto t = ParseTime(XmlElementText(resp->body, "Expiration"))) {
    c.expiry = *t;
  }
  if (c.accessKeyId.empty() || c.secretAccessKey.empty()) {
    return Error(opText + ", the answer holds no credentials");
  }
  return c;
}

class AssumeRoleCreds final : public CredentialsProvider {
public:
  AssumeRoleCreds(std::shared_ptr<Environment> env, std::shared_ptr<HttpTransport> transport,
                  std::shared_ptr<CredentialsProvider> source, std::string endpoint,
                  std::string region, std::vector<std::pair<std::string, std::string>> params)
      : env_(std::move(env)), transport_(std::move(transport)), source_(std::move(source)),
        endpoint_(std::move(endpoint)), region_(std::move(region)), params_(std::move(params)) {}
  Result<Credentials> Get(const ContextPtr &ctx) override {
    // Source credentials are fetched for each call; Resolve wraps the source in Caching so
    // repeated AssumeRole calls reuse them.
    return CallSts(ctx, *env_, *transport_, endpoint_, region_, params_, source_.get());
  }

private:
  std::shared_ptr<Environment> env_;
  std::shared_ptr<HttpTransport> transport_;
  std::shared_ptr<CredentialsProvider> source_;
  std::string endpoint_, region_;
  std::vector<std::pair<std::string, std::string>> params_;
};

class WebIdentityCreds final : public CredentialsProvider {
public:
  WebIdentityCreds(std::shared_ptr<Environment> env, std::shared_ptr<HttpTransport> transport,
                   std::string tokenFile, std::string endpoint, std::string region,
                   std::string roleArn, std::string sessionName)
      : env_(std::move(env)), transport_(std::move(transport)), tokenFile_(std::move(tokenFile)),
        endpoint_(std::move(endpoint)), region_(std::move(region)), roleArn_(std::move(roleArn)),
        sessionName_(std::move(sessionName)) {}
  Result<Credentials> Get(const ContextPtr &ctx) override {
    // The token file is read on every Get, so a token that was rotated on disk takes effect at the
    // next fetch.
    auto token = ReadWholeFile(tokenFile_);
    if (!token) {
      return Error("failed to read the web identity token file " + tokenFile_);
    }
    std::string t = Trim(*token);
    auto c = CallSts(ctx, *env_, *transport_, endpoint_, region_,
                     {{"Action", "AssumeRoleWithWebIdentity"},
                      {"Version", "2011-06-15"},
                      {"RoleArn", roleArn_},
                      {"RoleSessionName", sessionName_},
                      {"WebIdentityToken", t}},
                     nullptr);
    std::fill(t.begin(), t.end(), '\0');
    return c;
  }

private:
  std::shared_ptr<Environment> env_;
  std::shared_ptr<HttpTransport> transport_;
  std::string tokenFile_, endpoint_, region_, roleArn_, sessionName_;
};

class SsoCreds final : public CredentialsProvider {
public:
  SsoCreds(std::shared_ptr<Environment> env, std::shared_ptr<HttpTransport> transport,
           std::string cacheFile, std::string endpoint, std::string accountId, std::string roleName)
      : env_(std::move(env)), transport_(std::move(transport)), cacheFile_(std::move(cacheFile)),
        endpoint_(std::move(endpoint)), accountId_(std::move(accountId)),
        roleName_(std::move(roleName)) {}

  Result<Credentials> Get(const ContextPtr &ctx) override {
    auto text = ReadWholeFile(cacheFile_);
    if (!text) {
      return Error("failed to read the cached SSO token: no token file " + cacheFile_ +
                   " (the SSO session has not been started or has expired)");
    }
    auto doc = ParseJson(*text);
    if (!doc.ok() || doc->kind != JsonNode::Kind::Object) {
      return Error("the cached SSO token file " + cacheFile_ + " is not valid JSON");
    }
    SecretBytes token(JsonString(*doc, "accessToken"));
    auto expiresAt = ParseTime(JsonString(*doc, "expiresAt"));
    if (token.empty() || !expiresAt) {
      return Error("the cached SSO token in " + cacheFile_ + " has no accessToken or expiresAt");
    }
    // An expired cached token fails before any request is sent, with a message that asks for a new
    // sign-in.
    if (*expiresAt <= env_->Now()) {
      return Error("the cached SSO token has expired: refresh cached SSO token failed, the "
                   "session needs a new sign-in");
    }
    auto url = ParseEndpointUrl(endpoint_);
    if (!url.ok()) {
      return url.error();
    }
    HttpRequest req;
    req.method = "GET";
    // A path of "/" is dropped so that the URL does not get "//federation"; an endpoint with a
    // real path keeps it as a prefix.
    req.url = url->scheme + "://" + url->hostPort + (url->path == "/" ? std::string() : url->path) +
              "/federation/credentials?account_id=" + UriEncode(accountId_) +
              "&role_name=" + UriEncode(roleName_);
    req.headers = {{"x-amz-sso_bearer_token", std::string(token.view())}};
    const std::string opText = "operation error SSO: GetRoleCredentials";
    auto resp = transport_->Send(ctx, req);
    // The bearer token copy in the request headers is zeroed as soon as the response is in.
    for (auto &h : req.headers) {
      std::fill(h.second.begin(), h.second.end(), '\0');
    }
    if (auto failed = CallFailure(ctx, resp, opText)) {
      return *failed;
    }
    auto answer = ParseJson(resp->body);
    const JsonNode *rc = answer.ok() ? answer->find("roleCredentials") : nullptr;
    if (rc == nullptr || rc->kind != JsonNode::Kind::Object) {
      return Error(opText + ", the answer holds no roleCredentials");
    }
    Credentials c;
    c.accessKeyId = JsonString(*rc, "accessKeyId");
    c.secretAccessKey = SecretBytes(JsonString(*rc, "secretAccessKey"));
    c.sessionToken = SecretBytes(JsonString(*rc, "sessionToken"));
    if (const JsonNode *exp = rc->find("expiration"); exp && exp->kind == JsonNode::Kind::Number) {
      // The service gives milliseconds: 1700000000000 becomes 1700000000 seconds. Non-digit text
      // parses as 0, which is the epoch.
      c.expiry = FromUnixSeconds(std::strtoll(exp->text.c_str(), nullptr, 10) / 1000);
    }
    if (c.accessKeyId.empty() || c.secretAccessKey.empty()) {
      return Error(opText + ", the answer holds no credentials");
    }
    return c;
  }

private:
  std::shared_ptr<Environment> env_;
  std::shared_ptr<HttpTransport> transport_;
  std::string cacheFile_, endpoint_, accountId_, roleName_;
};

// The SSO cache file is named by the hex SHA-1 of the session name or start URL; see Sso.
std::string Sha1Hex(const std::string &s) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char *>(s.data()), s.size(), md);
  return HexEncode(std::string_view(reinterpret_cast<const char *>(md), sizeof md));
}

// Sections of each file, keyed by header text such as "profile dev" or "sso-session corp".
struct Files {
  std::map<std::string, IniSection> config;
  std::map<std::string, IniSection> credentials;
};

class Loader {
public:
  Loader(std::shared_ptr<Environment> env, Files files, std::shared_ptr<HttpTransport> transport,
         std::string region, Config *cfg)
      : env_(std::move(env)), files_(std::move(files)), transport_(std::move(transport)),
        region_(std::move(region)), cfg_(cfg) {}

  // The profile's keys: the credentials file's over the config file's.
  std::optional<IniSection> Profile(const std::string &name) const {
    // The config file names a profile "profile NAME", except for default, which is tried as
    // "default" and then "profile default". The credentials file uses the bare NAME. nullopt when
    // neither file has the profile.
    std::optional<IniSection> out;
    const std::string header = name == "default" ? "default" : "profile " + name;
    if (auto it = files_.config.find(header); it != files_.config.end()) {
      out = it->second;
    } else if (name == "default") {
      if (auto it2 = files_.config.find("profile default"); it2 != files_.config.end()) {
        out = it2->second;
      }
    }
    if (auto it = files_.credentials.find(name); it != files_.credentials.end()) {
      if (!out) {
        out = IniSection{};
      }
      for (const auto &[k, v] : it->second.values) {
        out->values[k] = v;
      }
    }
    return out;
  }

  std::string Endpoint(const std::string &envId, const std::string &key,
                       const std::string &hostPrefix, const std::string &region) const {
    // An override from the environment or config wins; otherwise the regional default host is
    // built.
    std::string e = cfg_->EndpointFor(envId, key);
    return e.empty() ? DefaultEndpoint(hostPrefix, region) : e;
  }

  // Tries the sources in a fixed order: role plus token file, role plus source, static keys, SSO,
  // credential_process, then the environment's web identity settings. seen spans the whole
  // source_profile chain, so A -> B -> A fails when A comes up again.
  Result<std::shared_ptr<CredentialsProvider>> Resolve(const std::string &name,
                                                       std::set<std::string> &seen) {
    if (!seen.insert(name).second) {
      return Error("the AWS profile " + name + " refers to itself through source_profile");
    }
    auto p = Profile(name);
    if (!p) {
      return Error("failed to get shared config profile, " + name);
    }
    const std::string roleArn = p->Get("role_arn");
    const std::string sessionName =
        p->Get("role_session_name").empty() ? "vexmarin-session" : p->Get("role_session_name");
    const std::string stsEndpoint = Endpoint("STS", "sts", "sts", region_);
    if (!roleArn.empty() && !p->Get("web_identity_token_file").empty()) {
      return std::shared_ptr<CredentialsProvider>(std::make_shared<WebIdentityCreds>(
          env_, transport_, ExpandHome(p->Get("web_identity_token_file"), env_->Home()),
          stsEndpoint, region_, roleArn, sessionName));
    }
    if (!roleArn.empty()) {
      std::shared_ptr<CredentialsProvider> source;
      if (const std::string sp = p->Get("source_profile"); !sp.empty()) {
        // A source profile that names itself with static keys is the usual
        // way to give a role its base keys.
        if (sp == name && !p->Get("aws_access_key_id").empty()) {
          source = StaticFrom(*p);
        } else {
          // The recursive call adds to the same seen set, so a cycle of any length is caught.
          auto s = Resolve(sp, seen);
          if (!s.ok()) {
            return s.error();
          }
          source = *s;
        }
      } else if (const std::string cs = p->Get("credential_source"); cs == "Environment") {
        auto s = EnvironmentKeys();
        if (!s.ok()) {
          return s.error();
        }
        source = *s;
      } else if (!cs.empty()) {
        return Error("credential_source " + cs + " of the AWS profile " + name +
                     " is not supported here: only Environment is, as instance and container "
                     "metadata belong to cloud hosts");
      } else {
        return Error("the AWS profile " + name +
                     " has role_arn but neither source_profile nor "
                     "credential_source");
      }
      std::vector<std::pair<std::string, std::string>> params = {{"Action", "AssumeRole"},
                                                                 {"Version", "2011-06-15"},
                                                                 {"RoleArn", roleArn},
                                                                 {"RoleSessionName", sessionName}};
      if (const std::string ext = p->Get("external_id"); !ext.empty()) {
        params.emplace_back("ExternalId", ext);
      }
      if (const std::string dur = p->Get("duration_seconds"); !dur.empty()) {
        params.emplace_back("DurationSeconds", dur);
      }
      // The source is wrapped in Caching so its keys, such as an SSO fetch, are reused across
      // AssumeRole calls until near expiry.
      return std::shared_ptr<CredentialsProvider>(std::make_shared<AssumeRoleCreds>(
          env_, transport_, CachingProvider(source, [e = env_] { return e->Now(); }), stsEndpoint,
          region_, std::move(params)));
    }
    if (!p->Get("aws_access_key_id").empty()) {
      return StaticFrom(*p);
    }
    if (!p->Get("sso_session").empty() || !p->Get("sso_start_url").empty()) {
      return Sso(name, *p);
    }
    if (const std::string cmd = p->Get("credential_process"); !cmd.empty()) {
      return std::shared_ptr<CredentialsProvider>(std::make_shared<ProcessCreds>(env_, cmd));
    }
    // The environment's web identity settings are used only when the profile itself names no other
    // source.
    const auto tokenFile = env_->Get("AWS_WEB_IDENTITY_TOKEN_FILE");
    const auto envRole = env_->Get("AWS_ROLE_ARN");
    if (tokenFile && !tokenFile->empty() && envRole && !envRole->empty()) {
      const auto envSession = env_->Get("AWS_ROLE_SESSION_NAME");
      return std::shared_ptr<CredentialsProvider>(std::make_shared<WebIdentityCreds>(
          env_, transport_, *tokenFile, stsEndpoint, region_, *envRole,
          envSession && !envSession->empty() ? *envSession : sessionName));
    }
    return Error("failed to refresh cached credentials, the AWS profile " + name +
                 " has no credentials: no keys, SSO session, role or credential_process");
  }

  Result<std::shared_ptr<CredentialsProvider>> EnvironmentKeys() {
    Credentials c;
    c.accessKeyId = env_->Get("AWS_ACCESS_KEY_ID").value_or("");
    c.secretAccessKey = SecretBytes(env_->Get("AWS_SECRET_ACCESS_KEY").value_or(""));
    c.sessionToken = SecretBytes(env_->Get("AWS_SESSION_TOKEN").value_or(""));
    if (c.accessKeyId.empty() || c.secretAccessKey.empty()) {
      return Error("credential_source Environment: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY "
                   "are not set");
    }
    return StaticProvider(std::move(c));
  }

  // A missing secret gives a provider that fails on every Get, so the error appears at the first
  // fetch, which LoadConfig makes at once.
  std::shared_ptr<CredentialsProvider> StaticFrom(const IniSection &p) {
    Credentials c;
    c.accessKeyId = p.Get("aws_access_key_id");
    c.secretAccessKey = SecretBytes(p.Get("aws_secret_access_key"));
    c.sessionToken = SecretBytes(p.Get("aws_session_token"));
    if (c.secretAccessKey.empty()) {
      return std::make_shared<FixedCreds>(
          Error("the AWS profile has aws_access_key_id but no aws_secret_access_key"));
    }
    return StaticProvider(std::move(c));
  }

  // A named sso_session section replaces the profile's start URL and region, and its name replaces
  // the start URL as the cache key.
  Result<std::shared_ptr<CredentialsProvider>> Sso(const std::string &name, const IniSection &p) {
    std::string startUrl = p.Get("sso_start_url");
    std::string ssoRegion = p.Get("sso_region");
    std::string cacheKey = startUrl;
    if (const std::string session = p.Get("sso_session"); !session.empty()) {
      auto it = files_.config.find("sso-session " + session);
      if (it == files_.config.end()) {
        return Error("the AWS profile " + name + " names sso_session " + session +
                     ", which the config file does not have");
      }
      startUrl = it->second.Get("sso_start_url");
      ssoRegion = it->second.Get("sso_region");
      cacheKey = session;
    }
    const std::string accountId = p.Get("sso_account_id");
    const std::string roleName = p.Get("sso_role_name");
    if (startUrl.empty() || ssoRegion.empty() || accountId.empty() || roleName.empty()) {
      return Error("the SSO settings of the AWS profile " + name +
                   " are incomplete: sso_start_url, sso_region, sso_account_id and "
                   "sso_role_name are all needed");
    }
    // The SSO region becomes part of a host name, so it must pass the host-label check.
    if (!IsHostLabelRegion(ssoRegion)) {
      return Error("the sso_region of the AWS profile " + name + " is not a region name");
    }
    const std::string file = env_->Home() + "/.aws/sso/cache/" + Sha1Hex(cacheKey) + ".json";
    const std::string endpoint = Endpoint("SSO", "sso", "portal.sso", ssoRegion);
    return std::shared_ptr<CredentialsProvider>(
        std::make_shared<SsoCreds>(env_, transport_, file, endpoint, accountId, roleName));
  }

private:
  std::shared_ptr<Environment> env_;
  Files files_;
  std::shared_ptr<HttpTransport> transport_;
  std::string region_;
  Config *cfg_;
};

std::string EnvOr(Environment &env, const char *name) {
  auto v = env.Get(name);
  return v ? Trim(*v) : std::string();
}

} // namespace

// A missing key and a key with an empty value both give an empty string.
std::string IniSection::Get(const std::string &key) const {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

// Lines starting with '#' or ';' are skipped, as are lines before the first section and lines
// without '='. Keys are lowercased and values trimmed, and a repeated key or section overwrites or
// merges into the earlier one. A key with an empty value opens a nested block for the indented
// lines that follow.
std::map<std::string, IniSection> ParseIni(const std::string &text) {
  std::map<std::string, IniSection> out;
  IniSection *cur = nullptr;
  std::string nestedKey;
  std::istringstream in(text);
  std::string raw;
  while (std::getline(in, raw)) {
    if (!raw.empty() && raw.back() == '\r') {
      raw.pop_back();
    }
    const bool indented = !raw.empty() && (raw[0] == ' ' || raw[0] == '\t');
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') {
      continue;
    }
    if (line.front() == '[' && line.back() == ']') {
      std::string name = Trim(std::string_view(line).substr(1, line.size() - 2));
      // "profile   dev" and "profile dev" name the same section.
      if (const auto sp = name.find_first_of(" \t"); sp != std::string::npos) {
        // "[profile   dev]" becomes "profile dev"; only the first run of white space is collapsed.
        name = name.substr(0, sp) + " " + Trim(std::string_view(name).substr(sp));
      }
      cur = &out[name];
      nestedKey.clear();
      continue;
    }
    if (cur == nullptr) {
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
      continue;
    }
    std::string key = AsciiLower(Trim(std::string_view(line).substr(0, eq)));
    std::string value = Trim(std::string_view(line).substr(eq + 1));
    // After "s3 =", the indented line "  endpoint_url = x" is stored in
    // nested["s3"]["endpoint_url"]. The next unindented key ends the block.
    if (indented && !nestedKey.empty()) {
      cur->nested[nestedKey][key] = value;
      continue;
    }
    nestedKey = value.empty() ? key : std::string();
    cur->values[key] = value;
  }
  return out;
}

// Checks, in order: AWS_ENDPOINT_URL_<envId>, AWS_ENDPOINT_URL, the services section's entry, then
// the profile's endpoint_url. An empty result means the default host.
std::string Config::EndpointFor(const std::string &envId, const std::string &configKey) const {
  if (env) {
    if (auto v = env->Get("AWS_ENDPOINT_URL_" + envId); v && !Trim(*v).empty()) {
      return Trim(*v);
    }
    if (auto v = env->Get("AWS_ENDPOINT_URL"); v && !Trim(*v).empty()) {
      return Trim(*v);
    }
  }
  if (auto it = serviceEndpoints.find(configKey); it != serviceEndpoints.end()) {
    return it->second;
  }
  return globalEndpoint;
}

std::string DefaultEndpoint(const std::string &hostPrefix, const std::string &region) {
  if (hostPrefix == "sts" && region.empty()) {
    return "https://sts.amazonaws.com";
  }
  return "https://" + hostPrefix + "." + region + ".amazonaws.com";
}

// Accepts 1 to 63 lowercase letters, digits and inner hyphens: "us-east-1" passes, while
// "US-EAST-1" and "-x" fail.
bool IsHostLabelRegion(const std::string &region) {
  if (region.empty() || region.size() > 63 || region.front() == '-' || region.back() == '-') {
    return false;
  }
  for (char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return false;
    }
  }
  return true;
}

std::shared_ptr<CredentialsProvider> CachingProvider(std::shared_ptr<CredentialsProvider> inner,
                                                     std::function<SysTime()> clock) {
  return std::make_shared<Caching>(std::move(inner), std::move(clock));
}

std::shared_ptr<CredentialsProvider> StaticProvider(Credentials creds) {
  return std::make_shared<FixedCreds>(std::move(creds));
}

Result<Config> LoadConfig(const ContextPtr &ctx, const std::shared_ptr<Environment> &env,
                          const LoadOptions &opts) {
  if (auto err = ctx->Err()) {
    return *err;
  }
  Config cfg;
  cfg.env = env;
  const std::string home = env->Home();
  std::string configPath = EnvOr(*env, "AWS_CONFIG_FILE");
  std::string credsPath = EnvOr(*env, "AWS_SHARED_CREDENTIALS_FILE");
  configPath = ExpandHome(configPath.empty() ? "~/.aws/config" : configPath, home);
  credsPath = ExpandHome(credsPath.empty() ? "~/.aws/credentials" : credsPath, home);
  Files files;
  if (auto t = ReadWholeFile(configPath)) {
    files.config = ParseIni(*t);
  }
  if (auto t = ReadWholeFile(credsPath)) {
    files.credentials = ParseIni(*t);
  }

  std::string profileName = opts.profile;
  if (profileName.empty()) {
    profileName = EnvOr(*env, "AWS_PROFILE");
  }
  if (profileName.empty()) {
    profileName = "default";
  }
  // This Loader has no transport and is used only to look up the profile, before the transport is
  // chosen from that profile's ca_bundle.
  Loader probe(env, files, nullptr, "", &cfg);
  const auto profile = probe.Profile(profileName);
  // A missing profile is an error only when it was asked for explicitly; one taken from
  // AWS_PROFILE or the default may be absent.
  if (!opts.profile.empty() && !profile) {
    return Error("failed to get shared config profile, " + opts.profile);
  }

  // Region precedence is: options, AWS_REGION, AWS_DEFAULT_REGION, then the profile's region.
  cfg.region = opts.region;
  if (cfg.region.empty()) {
    cfg.region = EnvOr(*env, "AWS_REGION");
  }
  if (cfg.region.empty()) {
    cfg.region = EnvOr(*env, "AWS_DEFAULT_REGION");
  }
  if (cfg.region.empty() && profile) {
    cfg.region = profile->Get("region");
  }
  // The region is built into endpoint host names, so a value that is not a host label is refused
  // here.
  if (!cfg.region.empty() && !IsHostLabelRegion(cfg.region)) {
    return Error("the configured AWS region is not a region name");
  }

  if (profile) {
    cfg.globalEndpoint = profile->Get("endpoint_url");
    if (const std::string services = profile->Get("services"); !services.empty()) {
      // The profile's services value names a "services NAME" section; each nested service block
      // with a non-empty endpoint_url adds an override.
      if (auto it = files.config.find("services " + services); it != files.config.end()) {
        for (const auto &[svc, keys] : it->second.nested) {
          if (auto e = keys.find("endpoint_url"); e != keys.end() && !e->second.empty()) {
            cfg.serviceEndpoints[svc] = e->second;
          }
        }
      }
    }
  }

  std::string caBundle = EnvOr(*env, "AWS_CA_BUNDLE");
  if (caBundle.empty() && profile) {
    caBundle = profile->Get("ca_bundle");
  }
  cfg.transport = env->Transport(ExpandHome(caBundle, home));

  auto clock = [e = env] { return e->Now(); };
  // Without an explicit profile, credentials are the option's static keys alone; the profile still
  // supplies region, endpoints and the CA bundle.
  if (opts.profile.empty()) {
    Credentials c;
    c.accessKeyId = opts.accessKeyId;
    c.secretAccessKey = opts.secretAccessKey;
    cfg.credentials = StaticProvider(std::move(c));
    return cfg;
  }
  Loader loader(env, std::move(files), cfg.transport, cfg.region, &cfg);
  std::set<std::string> seen;
  auto provider = loader.Resolve(opts.profile, seen);
  if (!provider.ok()) {
    return provider.error();
  }
  // The first Get fills the cache, so later callers reuse these keys and a profile that cannot
  // yield keys makes LoadConfig fail.
  cfg.credentials = CachingProvider(*provider, clock);
  // The standard loading proves the profile's credentials before it answers.
  auto first = cfg.credentials->Get(ctx);
  if (!first.ok()) {
    return first.error();
  }
  return cfg;
}

} // namespace vex::aws
