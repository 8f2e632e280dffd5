/*
 * Builds the DuckDB statements that register cloud credentials, one form per provider, and the
 * views that read a remote csv, parquet or xlsx file. From these it opens a DuckDB database for a
 * CloudFileDBManager. Values are quoted as SQL literals through QuoteLiteral and QuoteIdent. The
 * secret and every quoted form of it live in SecretBytes or in WipedText, whose buffer is cleansed
 * when it goes. NewCloudFileDBManager builds the secret statement before opening anything, then
 * opens the database, loads the azure extension when needed, runs the secret statement, creates
 * the view and optionally disables ETag checks. The database is kept only if all of these succeed.
 * Any DuckDB message that could quote the secret passes through redactSecret.
 */
#include "backend/service/duckdb/cloud_file_manager.h"

#include <initializer_list>

#include <openssl/crypto.h>

#include "backend/platform/sql/sql_pool.h"
#include "backend/service/duckdb/file_views.h"
#include "backend/service/quote.h"

namespace vex {
namespace {

// These are 33 characters. Since sizeof also counts the terminating null, secretStatement reserves
// one byte more than it needs.
constexpr char kSecretPrefix[] = "CREATE OR REPLACE SECRET secret (";

// A std::string that wipes its buffer when it goes, for the texts that hold
// the secret on the way into its statement. Callers reserve enough up front
// so that no growth leaves a copy behind in freed memory.
class WipedText {
public:
  WipedText() = default;
  explicit WipedText(std::string s) : s_(std::move(s)) {}
  WipedText(const WipedText &) = delete;
  WipedText &operator=(const WipedText &) = delete;
  // Wipes the whole capacity, not only the current length, so bytes beyond the present end are
  // cleared too.
  ~WipedText() { OPENSSL_cleanse(s_.data(), s_.capacity()); }
  std::string &str() { return s_; }

private:
  std::string s_;
};

// Quotes a value that may be the secret, keeping the quoted form wiped.
Result<SecretBytes> quoteSecretLiteral(std::string_view value) {
  auto q = QuoteLiteral(value);
  if (!q.ok()) {
    return q.error();
  }
  // The plain quoted string is handed to WipedText, so its buffer is cleansed once SecretBytes has
  // taken its copy at return.
  WipedText held(std::move(q).value());
  return SecretBytes(held.str());
}

// Used for values that are not the secret. Errors keep the cause behind the prefix, e.g. "invalid
// region: " followed by the quoting error.
Result<std::string> quoteOr(std::string_view value, std::string_view prefix) {
  auto q = QuoteLiteral(value);
  if (!q.ok()) {
    return Error::Wrap(prefix, q.error());
  }
  return q;
}

// "CREATE OR REPLACE SECRET secret (" + the parts + ");", built in wiped
// memory. Parts are plain texts or the quoted secret.
SecretBytes secretStatement(std::initializer_list<std::string_view> parts) {
  // Reserving the exact total up front means the appends never reallocate and leave an unwiped
  // copy. For example, the 34-character part "TYPE s3, PROVIDER credential_chain" reserves 34 + 2
  // + 34 = 70 bytes for a 69-byte statement.
  std::size_t size = sizeof kSecretPrefix + 2;
  for (std::string_view p : parts) {
    size += p.size();
  }
  WipedText out;
  out.str().reserve(size);
  out.str() += kSecretPrefix;
  for (std::string_view p : parts) {
    out.str() += p;
  }
  out.str() += ");";
  return SecretBytes(out.str());
}

Result<SecretBytes> awsS3Secret(const CloudConnection &c) {
  // With no profile, the default credential chain is used and nothing needs quoting.
  if (c.profileName.empty()) {
    return secretStatement({"TYPE s3, PROVIDER credential_chain"});
  }
  auto profile = quoteOr(c.profileName, "invalid profile name: ");
  if (!profile.ok()) {
    return profile.error();
  }
  return secretStatement({"TYPE s3, PROVIDER credential_chain, CHAIN 'config;sso', PROFILE ",
                          *profile, ", REFRESH auto"});
}

Result<SecretBytes> s3CompatibleSecret(const CloudConnection &c, std::string_view secret) {
  auto ks = quoteKeySecret(c.accessKeyId, secret);
  if (!ks.ok()) {
    return ks.error();
  }
  // Unset values default to region us-east-1 and URL style path. USE_SSL defaults to true when
  // useSsl is unset.
  auto region = quoteOr(c.region.empty() ? "us-east-1" : c.region, "invalid region: ");
  if (!region.ok()) {
    return region.error();
  }
  auto urlStyle = quoteOr(c.urlStyle.empty() ? "path" : c.urlStyle, "invalid url style: ");
  if (!urlStyle.ok()) {
    return urlStyle.error();
  }
  // The endpoint clause carries its own leading comma and stays empty when no endpoint is given,
  // so it can sit last in the part list.
  std::string endpoint;
  if (!c.endpoint.empty()) {
    auto q = quoteOr(c.endpoint, "invalid endpoint: ");
    if (!q.ok()) {
      return q.error();
    }
    endpoint = ", ENDPOINT " + *q;
  }
  std::string_view useSsl = c.useSsl.value_or(true) ? "true" : "false";
  return secretStatement({"TYPE s3, PROVIDER config, KEY_ID ", ks->keyId, ", SECRET ",
                          ks->secret.view(), ", REGION ", *region, ", URL_STYLE ", *urlStyle,
                          ", USE_SSL ", useSsl, endpoint});
}

Result<SecretBytes> r2Secret(const CloudConnection &c, std::string_view secret) {
  auto ks = quoteKeySecret(c.accessKeyId, secret);
  if (!ks.ok()) {
    return ks.error();
  }
  // Checked after the key pair, so a missing key or secret is reported before a missing account.
  if (c.accountId.empty()) {
    return Error("accountId is required for r2");
  }
  auto account = quoteOr(c.accountId, "invalid account id: ");
  if (!account.ok()) {
    return account.error();
  }
  return secretStatement(
      {"TYPE r2, KEY_ID ", ks->keyId, ", SECRET ", ks->secret.view(), ", ACCOUNT_ID ", *account});
}

Result<SecretBytes> gcsSecret(const CloudConnection &c, std::string_view secret) {
  auto ks = quoteKeySecret(c.accessKeyId, secret);
  if (!ks.ok()) {
    return ks.error();
  }
  return secretStatement({"TYPE gcs, KEY_ID ", ks->keyId, ", SECRET ", ks->secret.view()});
}

Result<SecretBytes> httpSecret(const CloudConnection &c, std::string_view secret) {
  // An empty SecretBytes means no secret is needed. NewCloudFileDBManager then skips the CREATE
  // SECRET step.
  if (c.httpAuth.empty() || c.httpAuth == "none") {
    return SecretBytes();
  }
  if (c.httpAuth == "bearer") {
    if (secret.empty()) {
      return Error("bearer token is required");
    }
    auto token = quoteSecretLiteral(secret);
    if (!token.ok()) {
      return Error::Wrap("invalid bearer token: ", token.error());
    }
    return secretStatement({"TYPE http, BEARER_TOKEN ", token->view()});
  }
  // The header name is quoted as a literal, since it becomes a MAP key rather than an identifier.
  if (c.httpAuth == "header") {
    if (c.headerName.empty() || secret.empty()) {
      return Error("header name and value are required");
    }
    auto name = quoteOr(c.headerName, "invalid header name: ");
    if (!name.ok()) {
      return name.error();
    }
    auto value = quoteSecretLiteral(secret);
    if (!value.ok()) {
      return Error::Wrap("invalid header value: ", value.error());
    }
    return secretStatement(
        {"TYPE http, EXTRA_HTTP_HEADERS MAP {", *name, ": ", value->view(), "}"});
  }
  return Error("unknown http auth: " + c.httpAuth);
}

Result<SecretBytes> azureSecret(const CloudConnection &c, std::string_view secret) {
  // The credential chain uses no secret. An empty azureAuth matches none of the three cases and
  // ends in "unknown azure auth: ".
  if (c.azureAuth == "credential_chain") {
    if (c.accountName.empty()) {
      return Error("account name is required");
    }
    auto account = quoteOr(c.accountName, "invalid account name: ");
    if (!account.ok()) {
      return account.error();
    }
    return secretStatement({"TYPE azure, PROVIDER credential_chain, ACCOUNT_NAME ", *account});
  }
  if (c.azureAuth == "connection_string") {
    if (secret.empty()) {
      return Error("connection string is required");
    }
    auto conn = quoteSecretLiteral(secret);
    if (!conn.ok()) {
      return Error::Wrap("invalid connection string: ", conn.error());
    }
    return secretStatement({"TYPE azure, CONNECTION_STRING ", conn->view()});
  }
  if (c.azureAuth == "service_principal") {
    if (c.tenantId.empty() || c.clientId.empty() || secret.empty() || c.accountName.empty()) {
      return Error("tenant id, client id, client secret and account name are required");
    }
    auto tenant = quoteOr(c.tenantId, "invalid tenant id: ");
    if (!tenant.ok()) {
      return tenant.error();
    }
    auto client = quoteOr(c.clientId, "invalid client id: ");
    if (!client.ok()) {
      return client.error();
    }
    auto clientSecret = quoteSecretLiteral(secret);
    if (!clientSecret.ok()) {
      return Error::Wrap("invalid client secret: ", clientSecret.error());
    }
    auto account = quoteOr(c.accountName, "invalid account name: ");
    if (!account.ok()) {
      return account.error();
    }
    return secretStatement({"TYPE azure, PROVIDER service_principal, TENANT_ID ", *tenant,
                            ", CLIENT_ID ", *client, ", CLIENT_SECRET ", clientSecret->view(),
                            ", ACCOUNT_NAME ", *account});
  }
  return Error("unknown azure auth: " + c.azureAuth);
}

void replaceAll(std::string &text, std::string_view from, std::string_view to) {
  // An empty pattern would match at the same place forever, so it is refused up front.
  if (from.empty()) {
    return;
  }
  // The search resumes after the inserted text. For example, replacing "'" with "''" in "a'b"
  // gives "a''b" and stops, rather than rescanning the quotes it just added.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Closes the database of a connect that did not finish.
class CloseUnlessKept {
public:
  explicit CloseUnlessKept(std::shared_ptr<SqlPool> db) : db_(std::move(db)) {}
  CloseUnlessKept(const CloseUnlessKept &) = delete;
  CloseUnlessKept &operator=(const CloseUnlessKept &) = delete;
  ~CloseUnlessKept() {
    if (db_) {
      (void)db_->Close();
    }
  }
  // Moving the pointer out leaves db_ null, so the destructor closes nothing once the database has
  // been kept.
  std::shared_ptr<SqlPool> Keep() { return std::move(db_); }

private:
  std::shared_ptr<SqlPool> db_;
};

// DuckDB's text after prefix, with the secret masked in case DuckDB repeats
// it (its messages may quote the statement they refuse).
Error wrapMasked(std::string_view prefix, const Error &cause, std::string_view secret) {
  return Error::Wrap(prefix, Error(redactSecret(cause.message(), secret)));
}

Status execSetup(const std::shared_ptr<SqlPool> &db, std::string_view sql, std::string_view prefix,
                 std::string_view secret) {
  // Called with an empty secret for the extension steps, in which case redactSecret returns the
  // message unchanged.
  auto r = db->Exec(Context::Background(), sql);
  if (!r.ok()) {
    return wrapMasked(prefix, r.error(), secret);
  }
  return OkStatus();
}

} // namespace

Result<QuotedKeySecret> quoteKeySecret(std::string_view accessKeyId, std::string_view secret) {
  if (accessKeyId.empty() || secret.empty()) {
    return Error("accessKeyId and secret are required");
  }
  auto keyId = quoteOr(accessKeyId, "invalid access key id: ");
  if (!keyId.ok()) {
    return keyId.error();
  }
  auto quotedSecret = quoteSecretLiteral(secret);
  if (!quotedSecret.ok()) {
    return Error::Wrap("invalid secret: ", quotedSecret.error());
  }
  return QuotedKeySecret{std::move(keyId).value(), std::move(quotedSecret).value()};
}

// Providers are matched exactly and case-sensitively. aws-s3 ignores the secret passed in.
Result<SecretBytes> buildCloudSecretSQL(const CloudConnection &cloud, std::string_view secret) {
  const std::string &p = cloud.provider;
  if (p == "r2") {
    return r2Secret(cloud, secret);
  }
  if (p == "gcs") {
    return gcsSecret(cloud, secret);
  }
  if (p == "http") {
    return httpSecret(cloud, secret);
  }
  if (p == "azure") {
    return azureSecret(cloud, secret);
  }
  if (p == "aws-s3") {
    return awsS3Secret(cloud);
  }
  if (p == "s3-compatible") {
    return s3CompatibleSecret(cloud, secret);
  }
  return Error("unknown cloud provider: " + p);
}

Result<std::string> buildCloudViewSQL(std::string_view path, std::string_view tableName) {
  if (auto st = ValidatePath(path); !st.ok()) {
    return Error::Wrap("invalid file path: ", st.error());
  }
  // An empty table name becomes "data", matching the name used in NewCloudFileDBManager's error
  // text.
  auto name = QuoteIdent(tableName.empty() ? "data" : tableName);
  if (!name.ok()) {
    return Error::Wrap("invalid table name: ", name.error());
  }
  auto quotedPath = QuoteLiteral(path);
  if (!quotedPath.ok()) {
    return Error::Wrap("invalid file path: ", quotedPath.error());
  }
  std::string ext = duckDBFileExtension(path);
  // Because of IF NOT EXISTS, an existing view of that name is kept rather than replaced.
  std::string head = "CREATE VIEW IF NOT EXISTS " + *name + " AS SELECT * FROM ";
  if (ext == ".csv") {
    return head + "read_csv(" + *quotedPath + ", union_by_name=true);";
  }
  if (ext == ".parquet") {
    return head + "read_parquet(" + *quotedPath + ", union_by_name=true);";
  }
  if (ext == ".xlsx") {
    return head + "read_xlsx(" + *quotedPath + ", ignore_errors=true);";
  }
  return Error("unsupported file extension: " + ext);
}

std::string redactSecret(std::string_view message, std::string_view secret) {
  std::string out(message);
  if (secret.empty()) {
    return out;
  }
  // Inside a quoted literal each quote is doubled, so that longer form is masked first. For
  // example, the secret x'y appears as x''y inside the statement and becomes ***. The raw form is
  // masked second.
  std::string doubled;
  doubled.reserve(secret.size() * 2);
  for (char c : secret) {
    doubled += c;
    if (c == '\'') {
      doubled += '\'';
    }
  }
  replaceAll(out, doubled, "***");
  replaceAll(out, secret, "***");
  // The doubled copy holds the secret, so it is cleansed before it is freed.
  OPENSSL_cleanse(doubled.data(), doubled.size());
  return out;
}

CloudFileDBManager::CloudFileDBManager(std::shared_ptr<SqlPool> pool, std::string uuid,
                                       std::string provider)
    : DuckDBManager(std::move(pool), std::move(uuid)), provider_(std::move(provider)) {}

Result<DatabaseInfo> CloudFileDBManager::GetDatabaseInfo(const ContextPtr &ctx) {
  auto info = DuckDBManager::GetDatabaseInfo(ctx);
  if (info.ok()) {
    // For example, a gcs source reports the name "duckdb:gcs". A failed base read is passed
    // through untouched.
    info->name = "duckdb:" + provider_;
  }
  return info;
}

Status loadAzureExtension(const std::shared_ptr<SqlPool> &db) {
  // INSTALL must run before LOAD, and either failure stops the connect.
  if (auto st = execSetup(db, "INSTALL azure;", "failed to install azure extension: ", {});
      !st.ok()) {
    return st;
  }
  return execSetup(db, "LOAD azure;", "failed to load azure extension: ", {});
}

Result<std::shared_ptr<CloudFileDBManager>>
NewCloudFileDBManager(const std::string &uuid, const std::string &path, const std::string &dbPath,
                      const std::string &tableName, const std::optional<CloudConnection> &cloud,
                      const SecretBytes &secret, const DuckDBConnectSteps &steps) {
  if (!cloud) {
    return Error("cloud credentials required for remote file DB");
  }
  // Bad or missing credentials fail here, before any database is opened.
  auto secretSQL = buildCloudSecretSQL(*cloud, secret.view());
  if (!secretSQL.ok()) {
    return secretSQL.error();
  }
  auto opened = openDuckDBForViews(dbPath);
  if (!opened.ok()) {
    return opened.error();
  }
  // Closes the database on every early return below, until Keep hands it over.
  CloseUnlessKept db(*opened);
  const std::shared_ptr<SqlPool> &pool = *opened;
  if (cloud->provider == "azure") {
    if (auto st = loadAzureExtension(pool); !st.ok()) {
      return st.error();
    }
  }
  // The secret statement is empty for http sources with no auth, and then nothing is run.
  if (!secretSQL->empty()) {
    auto r = pool->Exec(Context::Background(), secretSQL->view());
    if (!r.ok()) {
      return Error("failed to create DuckDB cloud secret: " +
                   redactSecret(r.error().message(), secret.view()));
    }
  }
  auto view = buildCloudViewSQL(path, tableName);
  if (!view.ok()) {
    return view.error();
  }
  // View errors are masked too, since DuckDB's text may quote statements run earlier in the
  // session.
  if (auto st = execSetup(
          pool, *view, "failed to create view '" + (tableName.empty() ? "data" : tableName) + "': ",
          secret.view());
      !st.ok()) {
    return st.error();
  }
  // An optional step, run only when the caller supplied it.
  if (steps.disableETagChecks) {
    if (auto st = steps.disableETagChecks(pool); !st.ok()) {
      return wrapMasked("failed to set unsafe_disable_etag_checks: ", st.error(), secret.view());
    }
  }
  return std::make_shared<CloudFileDBManager>(db.Keep(), uuid, cloud->provider);
}

} // namespace vex
