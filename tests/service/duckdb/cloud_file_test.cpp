/*
 * Tests the building of DuckDB secret and view statements for cloud file sources, the masking of
 * secrets in messages, and the manager that opens a database, installs what a provider needs,
 * creates a secret and a view, then runs its connect steps. Table tests compare exact SQL text or
 * error messages, case by case. Fixture tests connect over local files with HOME moved into a
 * temporary folder. A loopback HTTP server records which extension path DuckDB asks for. Later
 * tests reopen the database file with CellOf to check what the failed or closed connect left
 * behind.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "backend/platform/sql/sql_pool.h"
#include "backend/service/duckdb/cloud_file_manager.h"
#include "backend/service/duckdb/duckdb_readonly.h"
#include "support/test_env.h"

namespace vex {
namespace {

// Built with an explicit length of 3 so the embedded NUL byte is kept; constructing from the
// literal alone would stop at the NUL and give just "a".
const std::string kNul("a\0b", 3);

// Each provider maps to one exact statement. aws-s3 ignores any key and secret and uses the
// credential chain, adding CHAIN, PROFILE and REFRESH only with a profile. http with no auth or
// "none" yields an empty statement that still counts as success.
TEST(CloudSecretSQL, StatementPerProvider) {
  struct Case {
    const char *name;
    CloudConnection cloud;
    std::string secret;
    std::string want;
  };
  // s3-compatible falls back to region us-east-1, path URL style and SSL on, and appends ENDPOINT
  // only when one is set. Each single quote is doubled, so the injected text in the last case ends
  // up inside the SECRET literal.
  const Case cases[] = {
      {"aws-s3 without profile",
       {.provider = "aws-s3", .accessKeyId = "ignored"},
       "ignored",
       "CREATE OR REPLACE SECRET secret (TYPE s3, PROVIDER credential_chain);"},
      {"aws-s3 with profile",
       {.provider = "aws-s3", .profileName = "dev"},
       "",
       "CREATE OR REPLACE SECRET secret (TYPE s3, PROVIDER credential_chain, CHAIN 'config;sso', "
       "PROFILE 'dev', REFRESH auto);"},
      {"s3-compatible defaults",
       {.provider = "s3-compatible", .accessKeyId = "AK"},
       "SK",
       "CREATE OR REPLACE SECRET secret (TYPE s3, PROVIDER config, KEY_ID 'AK', SECRET 'SK', "
       "REGION 'us-east-1', URL_STYLE 'path', USE_SSL true);"},
      {"s3-compatible everything",
       {.provider = "s3-compatible",
        .accessKeyId = "AK",
        .region = "eu-west-1",
        .endpoint = "minio.local:9000",
        .urlStyle = "vhost",
        .useSsl = false},
       "SK",
       "CREATE OR REPLACE SECRET secret (TYPE s3, PROVIDER config, KEY_ID 'AK', SECRET 'SK', "
       "REGION 'eu-west-1', URL_STYLE 'vhost', USE_SSL false, ENDPOINT 'minio.local:9000');"},
      {"r2",
       {.provider = "r2", .accessKeyId = "AK", .accountId = "acc"},
       "SK",
       "CREATE OR REPLACE SECRET secret (TYPE r2, KEY_ID 'AK', SECRET 'SK', ACCOUNT_ID 'acc');"},
      {"gcs",
       {.provider = "gcs", .accessKeyId = "AK"},
       "SK",
       "CREATE OR REPLACE SECRET secret (TYPE gcs, KEY_ID 'AK', SECRET 'SK');"},
      {"http none", {.provider = "http", .httpAuth = "none"}, "unused", ""},
      {"http empty auth", {.provider = "http"}, "", ""},
      {"http bearer",
       {.provider = "http", .httpAuth = "bearer"},
       "tok",
       "CREATE OR REPLACE SECRET secret (TYPE http, BEARER_TOKEN 'tok');"},
      {"http header",
       {.provider = "http", .httpAuth = "header", .headerName = "X-Api-Key"},
       "v",
       "CREATE OR REPLACE SECRET secret (TYPE http, EXTRA_HTTP_HEADERS MAP {'X-Api-Key': 'v'});"},
      {"azure credential chain",
       {.provider = "azure", .azureAuth = "credential_chain", .accountName = "acct"},
       "",
       "CREATE OR REPLACE SECRET secret (TYPE azure, PROVIDER credential_chain, ACCOUNT_NAME "
       "'acct');"},
      {"azure connection string",
       {.provider = "azure", .azureAuth = "connection_string"},
       "Account=x;Key=y",
       "CREATE OR REPLACE SECRET secret (TYPE azure, CONNECTION_STRING 'Account=x;Key=y');"},
      {"azure service principal",
       {.provider = "azure",
        .azureAuth = "service_principal",
        .accountName = "acct",
        .tenantId = "t",
        .clientId = "c"},
       "cs",
       "CREATE OR REPLACE SECRET secret (TYPE azure, PROVIDER service_principal, TENANT_ID 't', "
       "CLIENT_ID 'c', CLIENT_SECRET 'cs', ACCOUNT_NAME 'acct');"},
      {"quotes are doubled",
       {.provider = "gcs", .accessKeyId = "a'k"},
       "s'); DROP TABLE x; --",
       "CREATE OR REPLACE SECRET secret (TYPE gcs, KEY_ID 'a''k', SECRET 's''); DROP TABLE x; "
       "--');"},
  };
  for (const Case &c : cases) {
    // Labels any failure with the case name, since every case runs inside one test.
    SCOPED_TRACE(c.name);
    auto sql = buildCloudSecretSQL(c.cloud, c.secret);
    ASSERT_TRUE(sql.ok()) << sql.error().message();
    EXPECT_EQ(sql->view(), c.want);
  }
}

// Each refusal has an exact message. Provider and auth names are matched case-sensitively, and an
// empty one is reported as unknown with nothing after the colon. For r2, missing keys are reported
// before a missing account id.
TEST(CloudSecretSQL, Refusals) {
  struct Case {
    const char *name;
    CloudConnection cloud;
    std::string secret;
    std::string want;
  };
  // Every text field going into a literal is checked for NUL bytes, and the message names the
  // field. The service principal cases show the four required values checked before any of them is
  // checked for NUL.
  const Case cases[] = {
      {"provider case matters", {.provider = "AWS-S3"}, "", "unknown cloud provider: AWS-S3"},
      {"no provider", {}, "", "unknown cloud provider: "},
      {"s3-compatible without key",
       {.provider = "s3-compatible"},
       "SK",
       "accessKeyId and secret are required"},
      {"s3-compatible without secret",
       {.provider = "s3-compatible", .accessKeyId = "AK"},
       "",
       "accessKeyId and secret are required"},
      {"r2 without account",
       {.provider = "r2", .accessKeyId = "AK"},
       "SK",
       "accountId is required for r2"},
      {"r2 checks the keys first", {.provider = "r2"}, "", "accessKeyId and secret are required"},
      {"gcs without secret",
       {.provider = "gcs", .accessKeyId = "AK"},
       "",
       "accessKeyId and secret are required"},
      {"bearer without token",
       {.provider = "http", .httpAuth = "bearer"},
       "",
       "bearer token is required"},
      {"header without name",
       {.provider = "http", .httpAuth = "header"},
       "v",
       "header name and value are required"},
      {"header without value",
       {.provider = "http", .httpAuth = "header", .headerName = "X"},
       "",
       "header name and value are required"},
      {"unknown http auth",
       {.provider = "http", .httpAuth = "Bearer"},
       "t",
       "unknown http auth: Bearer"},
      {"azure empty auth", {.provider = "azure"}, "", "unknown azure auth: "},
      {"azure chain without account",
       {.provider = "azure", .azureAuth = "credential_chain"},
       "",
       "account name is required"},
      {"azure connection string empty",
       {.provider = "azure", .azureAuth = "connection_string"},
       "",
       "connection string is required"},
      {"azure principal incomplete",
       {.provider = "azure", .azureAuth = "service_principal", .accountName = "a", .tenantId = "t"},
       "cs",
       "tenant id, client id, client secret and account name are required"},
      {"NUL in key id",
       {.provider = "gcs", .accessKeyId = kNul},
       "SK",
       "invalid access key id: literal contains NUL byte"},
      {"NUL in secret",
       {.provider = "gcs", .accessKeyId = "AK"},
       kNul,
       "invalid secret: literal contains NUL byte"},
      {"NUL in account id",
       {.provider = "r2", .accessKeyId = "AK", .accountId = kNul},
       "SK",
       "invalid account id: literal contains NUL byte"},
      {"NUL in profile",
       {.provider = "aws-s3", .profileName = kNul},
       "",
       "invalid profile name: literal contains NUL byte"},
      {"NUL in region",
       {.provider = "s3-compatible", .accessKeyId = "AK", .region = kNul},
       "SK",
       "invalid region: literal contains NUL byte"},
      {"NUL in url style",
       {.provider = "s3-compatible", .accessKeyId = "AK", .urlStyle = kNul},
       "SK",
       "invalid url style: literal contains NUL byte"},
      {"NUL in endpoint",
       {.provider = "s3-compatible", .accessKeyId = "AK", .endpoint = kNul},
       "SK",
       "invalid endpoint: literal contains NUL byte"},
      {"NUL in bearer token",
       {.provider = "http", .httpAuth = "bearer"},
       kNul,
       "invalid bearer token: literal contains NUL byte"},
      {"NUL in header name",
       {.provider = "http", .httpAuth = "header", .headerName = kNul},
       "v",
       "invalid header name: literal contains NUL byte"},
      {"NUL in header value",
       {.provider = "http", .httpAuth = "header", .headerName = "X"},
       kNul,
       "invalid header value: literal contains NUL byte"},
      {"NUL in account name",
       {.provider = "azure", .azureAuth = "credential_chain", .accountName = kNul},
       "",
       "invalid account name: literal contains NUL byte"},
      {"NUL in connection string",
       {.provider = "azure", .azureAuth = "connection_string"},
       kNul,
       "invalid connection string: literal contains NUL byte"},
      {"NUL in tenant id",
       {.provider = "azure",
        .azureAuth = "service_principal",
        .accountName = "a",
        .tenantId = kNul,
        .clientId = "c"},
       "cs",
       "invalid tenant id: literal contains NUL byte"},
      {"NUL in client id",
       {.provider = "azure",
        .azureAuth = "service_principal",
        .accountName = "a",
        .tenantId = "t",
        .clientId = kNul},
       "cs",
       "invalid client id: literal contains NUL byte"},
      {"NUL in client secret",
       {.provider = "azure",
        .azureAuth = "service_principal",
        .accountName = "a",
        .tenantId = "t",
        .clientId = "c"},
       kNul,
       "invalid client secret: literal contains NUL byte"},
      {"NUL in principal account",
       {.provider = "azure",
        .azureAuth = "service_principal",
        .accountName = kNul,
        .tenantId = "t",
        .clientId = "c"},
       "cs",
       "invalid account name: literal contains NUL byte"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto sql = buildCloudSecretSQL(c.cloud, c.secret);
    ASSERT_FALSE(sql.ok());
    EXPECT_EQ(sql.error().message(), c.want);
  }
}

// The table name defaults to "data", and its double quotes are doubled as an identifier. CSV and
// Parquet readers get union_by_name, while xlsx gets ignore_errors. The extension match is
// case-insensitive ("PARQUET").
TEST(CloudViewSQL, StatementPerExtension) {
  struct Case {
    const char *name;
    std::string path;
    std::string table;
    bool ok;
    std::string want;
  };
  // The extension is whatever follows the last dot, so a query string stays in it (".csv?v=2") and
  // "a.csv.gz" gives ".gz". A dot in a directory name with none in the file gives an empty
  // extension.
  const Case cases[] = {
      {"csv", "s3://b/k.csv", "", true,
       "CREATE VIEW IF NOT EXISTS \"data\" AS SELECT * FROM read_csv('s3://b/k.csv', "
       "union_by_name=true);"},
      {"parquet upper case", "https://h/x.PARQUET", "t\"x", true,
       "CREATE VIEW IF NOT EXISTS \"t\"\"x\" AS SELECT * FROM read_parquet('https://h/x.PARQUET', "
       "union_by_name=true);"},
      {"xlsx", "az://c/it's.xlsx", "sheet", true,
       "CREATE VIEW IF NOT EXISTS \"sheet\" AS SELECT * FROM read_xlsx('az://c/it''s.xlsx', "
       "ignore_errors=true);"},
      {"query after the extension", "https://h/data.csv?v=2", "", false,
       "unsupported file extension: .csv?v=2"},
      {"compressed", "s3://b/a.csv.gz", "", false, "unsupported file extension: .gz"},
      {"no extension", "https://h/data.d/file", "", false, "unsupported file extension: "},
      {"line break in path", "s3://b/k.csv\nx", "", false,
       "invalid file path: path contains invalid characters"},
      {"NUL in table name", "s3://b/k.csv", kNul, false,
       "invalid table name: identifier contains NUL byte"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto sql = buildCloudViewSQL(c.path, c.table);
    ASSERT_EQ(sql.ok(), c.ok);
    EXPECT_EQ(c.ok ? *sql : sql.error().message(), c.want);
  }
}

// Both the plain secret and its SQL-quoted form, with doubled quotes, become "***". In the second
// case "'it''s'" becomes "'***'" and the bare "it's" becomes "***". An empty secret leaves the
// message unchanged.
TEST(RedactSecret, MasksBothForms) {
  struct Case {
    const char *name;
    std::string message;
    std::string secret;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "bad token abc in abc", "abc", "bad token *** in ***"},
      {"quoted form first", "near 'it''s' and it's", "it's", "near '***' and ***"},
      {"empty secret", "nothing abc", "", "nothing abc"},
      {"absent", "nothing here", "zzz", "nothing here"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redactSecret(c.message, c.secret), c.want);
  }
}

// Connects over local files, which DuckDB's readers take like remote ones.
// HOME points into the test's folder. Where DuckDB cannot fetch httpfs,
// azure or aws, connects that need them fail; the tests below rely on that
// only where they say so, and otherwise skip the ETag setting.
class CloudFileTest : public ::testing::Test {
protected:
  // HOME is saved before being replaced so TearDown can put back exactly what was there, including
  // its absence.
  void SetUp() override {
    dir_ = testing::MakeTempDir("vex-cloudfile-");
    if (const char *home = std::getenv("HOME")) {
      oldHome_ = home;
    }
    // The third argument 1 overwrites any existing HOME.
    setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    // Restoring rather than leaving HOME on the removed folder keeps later tests in the same
    // process on the original environment.
    if (oldHome_) {
      setenv("HOME", oldHome_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    // Removes everything the test wrote, including database files and anything DuckDB placed under
    // the redirected HOME.
    std::filesystem::remove_all(dir_);
  }

  // Creates missing parent folders so nested names like "remote/data.csv" work. The temporary
  // ofstream is closed at the end of its statement, so the file is complete when the path is
  // returned.
  std::string Write(const std::string &name, const std::string &text) {
    std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
    return path;
  }

  // Connect steps with a single step that always succeeds. Passed in place of the default steps,
  // it skips the ETag setting, so these connects need no downloaded extension.
  static DuckDBConnectSteps NoETag() {
    return {[](const std::shared_ptr<SqlPool> &) { return OkStatus(); }};
  }

  // One cell of a query on a database file opened anew.
  static Value CellOf(const std::string &dbPath, const std::string &sql) {
    // Uses EXPECT rather than ASSERT because ASSERT cannot return from a function that yields a
    // Value.
    auto pool = openDuckDB(dbPath);
    EXPECT_TRUE(pool.ok());
    auto rs = CollectRows((*pool)->Query(Context::Background(), sql));
    (void)(*pool)->Close();
    EXPECT_TRUE(rs.ok()) << (rs.ok() ? "" : rs.error().message());
    // Returns an empty Value when the query failed or gave no rows, so the caller's comparison
    // fails instead of indexing past the end.
    return rs.ok() && !rs->rows.empty() ? rs->rows[0][0] : Value();
  }

  // Temporary folder of this test; also the value HOME holds while the test runs.
  std::string dir_;
  // Empty when HOME was unset before the test.
  std::optional<std::string> oldHome_;
};

// Empty database path and table name: the view gets the default name "data", and the database name
// is "duckdb:" followed by the provider.
TEST_F(CloudFileTest, ConnectsAndNamesTheTree) {
  std::string csv = Write("remote/data.csv", "a,b\n1,x\n2,y\n");
  auto m = NewCloudFileDBManager("c", csv, "", "", CloudConnection{.provider = "http"},
                                 SecretBytes(), NoETag());
  ASSERT_TRUE(m.ok()) << m.error().message();
  DBResult r = (*m)->Execute(Context::Background(), "SELECT count(*) FROM data", {});
  ASSERT_EQ(r.resultCode, kRCOk) << r.message;
  EXPECT_EQ(r.results.at(0).at(0), Value(2));
  auto info = (*m)->GetDatabaseInfo(Context::Background());
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->name, "duckdb:http");
  ASSERT_EQ(info->schemas.size(), 1u);
  ASSERT_EQ(info->schemas[0].tables.size(), 1u);
  EXPECT_EQ(info->schemas[0].tables[0].name, "data");

  // The read-only twin is built from the open manager and sees the same view under the same name.
  auto twin = NewDuckDBReadOnlyManager("c-ro", *m);
  ASSERT_TRUE(twin.ok());
  EXPECT_EQ((*twin)->GetDatabaseInfo(Context::Background())->name, "duckdb:http");
  // results holds one entry per row, so the two CSV data rows give 2.
  EXPECT_EQ((*twin)->Execute(Context::Background(), "SELECT * FROM data", {}).results.size(), 2u);
  EXPECT_TRUE((*m)->Close());
}

// Checks where the secret exists: it is visible to the writable connection, is refused to the
// read-only twin, and is gone once the file is reopened, while the view named "t" survives.
TEST_F(CloudFileTest, SecretLivesInTheDatabaseOnly) {
  std::string csv = Write("data.csv", "a\n1\n");
  std::string db = dir_ + "/db/cloud.duckdb";
  CloudConnection bearer{.provider = "http", .httpAuth = "bearer"};
  auto m = NewCloudFileDBManager("c", csv, db, "t", bearer, SecretBytes("tok-1"), NoETag());
  ASSERT_TRUE(m.ok()) << m.error().message();
  DBResult r = (*m)->Execute(Context::Background(),
                             "SELECT count(*) FROM duckdb_secrets() WHERE name = 'secret'", {});
  // The secret is created under the fixed name "secret", the same name every built statement uses.
  EXPECT_EQ(r.results.at(0).at(0), Value(1));
  // The twin never shows it.
  auto twin = NewDuckDBReadOnlyManager("c-ro", *m);
  EXPECT_EQ((*twin)->Execute(Context::Background(), "SELECT * FROM duckdb_secrets()", {}).message,
            "read-only mode: table function duckdb_secrets is not allowed");
  ASSERT_TRUE((*m)->Close());
  // The file keeps the view and not the secret.
  EXPECT_EQ(CellOf(db, "SELECT count(*) FROM duckdb_secrets()"), Value(0));
  EXPECT_EQ(CellOf(db, "SELECT count(*) FROM t"), Value(1));
}

// The second connect points at a different file, yet both runs read "first", because the view is
// created only if it does not already exist.
TEST_F(CloudFileTest, ExistingViewIsKept) {
  std::string first = Write("first.csv", "v\nfirst\n");
  std::string second = Write("second.csv", "v\nsecond\n");
  std::string db = dir_ + "/keep.duckdb";
  CloudConnection http{.provider = "http", .httpAuth = "none"};
  for (const std::string &path : {first, second}) {
    auto m = NewCloudFileDBManager("c", path, db, "", http, SecretBytes(), NoETag());
    ASSERT_TRUE(m.ok()) << m.error().message();
    DBResult r = (*m)->Execute(Context::Background(), "SELECT v FROM data", {});
    EXPECT_EQ(r.results.at(0).at(0), Value("first"));
    // Closing releases the database file so the next iteration can open it.
    ASSERT_TRUE((*m)->Close());
  }
}

// Failures before anything is opened leave no database file behind.
TEST_F(CloudFileTest, RefusedBeforeOpening) {
  std::string db = dir_ + "/never/x.duckdb";
  struct Case {
    const char *name;
    std::optional<CloudConnection> cloud;
    std::string want;
  };
  const Case cases[] = {
      {"no cloud settings", std::nullopt, "cloud credentials required for remote file DB"},
      {"provider case", CloudConnection{.provider = "AWS-S3"}, "unknown cloud provider: AWS-S3"},
      {"azure without auth", CloudConnection{.provider = "azure"}, "unknown azure auth: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The s3 path is never read; each case fails on its settings first.
    auto m = NewCloudFileDBManager("c", "s3://b/k.csv", db, "", c.cloud, SecretBytes(), NoETag());
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), c.want);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/never"));
}

// What fails once the database is open closes it: a database file opened
// again afterwards holds none of the failed connect's secret.
TEST_F(CloudFileTest, FailuresAfterOpeningCloseTheDatabase) {
  // Every case below fails only after the database file exists. Each then reopens that file to
  // show no secret was persisted, and checks that the message does not contain the secret.
  std::string csv = Write("data.csv", "a\n1\n");
  struct Case {
    const char *name;
    std::string path;
    std::string table;
    CloudConnection cloud;
    std::string secret;
    std::string want; // the message's start, or all of it when exact
    bool exact;
  };
  const Case cases[] = {
      {"query after the extension",
       csv + "?v=2",
       "",
       {.provider = "http", .httpAuth = "bearer"},
       "tok-2",
       "unsupported file extension: .csv?v=2",
       true},
      {"table name",
       csv,
       std::string("a\0b", 3),
       {.provider = "http", .httpAuth = "bearer"},
       "tok-2",
       "invalid table name: identifier contains NUL byte",
       true},
      {"line break in path",
       csv + "\n",
       "",
       {.provider = "http", .httpAuth = "bearer"},
       "tok-2",
       "invalid file path: path contains invalid characters",
       true},
      {"remote file missing",
       dir_ + "/gone.csv",
       "v",
       {.provider = "http", .httpAuth = "bearer"},
       "tok-2",
       "failed to create view 'v': ",
       false},
      // Needs httpfs, which DuckDB fetches at run time; it fails either way
      // here, at the latest on the view over a file that does not exist.
      {"object store secret",
       dir_ + "/gone.csv",
       "",
       {.provider = "gcs", .accessKeyId = "AK"},
       "tok-2",
       "failed to create ",
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // &c - cases is the case's index, giving each case its own file, so one case's leftovers
    // cannot hide another's.
    std::string db = dir_ + "/fail-" + std::to_string(&c - cases) + ".duckdb";
    auto m =
        NewCloudFileDBManager("c", c.path, db, c.table, c.cloud, SecretBytes(c.secret), NoETag());
    ASSERT_FALSE(m.ok());
    if (c.exact) {
      EXPECT_EQ(m.error().message(), c.want);
    } else {
      // DuckDB's own text follows the prefix and varies, so only the start is compared.
      EXPECT_TRUE(m.error().message().starts_with(c.want)) << m.error().message();
    }
    EXPECT_EQ(m.error().message().find(c.secret), std::string::npos);
    // The secret was created in the opened database, yet a fresh open finds none.
    EXPECT_EQ(CellOf(db, "SELECT count(*) FROM duckdb_secrets()"), Value(0));
  }
}

// Where DuckDB cannot fetch httpfs, the ETag setting fails and so does the
// connect, unlike "duckdb" and "file" sources; the view made before it stays
// in the file, the secret does not.
TEST_F(CloudFileTest, ETagSettingIsRequired) {
  // No connect steps are passed here, so the default steps run, including the ETag setting.
  std::string csv = Write("data.csv", "a\n1\n");
  std::string db = dir_ + "/etag.duckdb";
  auto m = NewCloudFileDBManager("c", csv, db, "", {{.provider = "http", .httpAuth = "bearer"}},
                                 SecretBytes("tok-3"));
  // When the extension can be fetched the setting succeeds, and the failure this test checks
  // cannot happen.
  if (m.ok()) {
    (*m)->Close();
    GTEST_SKIP() << "DuckDB reached its extension repository";
  }
  EXPECT_TRUE(m.error().message().starts_with("failed to set unsafe_disable_etag_checks: "))
      << m.error().message();
  // Longer than the prefix means DuckDB's reason was appended after it.
  EXPECT_GT(m.error().message().size(),
            std::string("failed to set unsafe_disable_etag_checks: ").size());
  EXPECT_EQ(CellOf(db, "SELECT count(*) FROM duckdb_secrets()"), Value(0));
  // The view was created before the failing step and is kept in the file, while the secret is not.
  EXPECT_EQ(CellOf(db, "SELECT count(*) FROM data"), Value(1));
}

// An extension repository on loopback, as DuckDB lays one out:
// <repo>/v<version>/<platform>/<name>.duckdb_extension.gz. It serves a file
// that is no extension (a real one cannot be had here), so an install
// reaches the download and fails on what it fetched.
class LocalExtensionRepository {
public:
  // The handler answers any GET path with the same body and records each requested path. It runs
  // on server threads while the test reads paths(), hence the mutex.
  LocalExtensionRepository() {
    server_.Get(".*", [this](const httplib::Request &req, httplib::Response &res) {
      {
        std::lock_guard lock(mu_);
        paths_.push_back(req.path);
      }
      res.set_content("not an extension", "application/octet-stream");
    });
    // Binding to port 0 lets the system choose a free port, so url() is known before listening
    // starts.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Until then a stop would be missed and the join below would wait for ever.
    while (!server_.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The previous value is saved so the destructor can restore it, or unset the variable if it
    // was absent.
    if (const char *old = std::getenv(kVar)) {
      old_ = old;
    }
    // Every DuckDBConnect in this process now uses this server until the object is destroyed.
    setenv(kVar, url().c_str(), 1);
  }
  // The environment is restored first, then the server is stopped and its listening thread joined;
  // the wait in the constructor guarantees this stop is seen.
  ~LocalExtensionRepository() {
    if (old_) {
      setenv(kVar, old_->c_str(), 1);
    } else {
      unsetenv(kVar);
    }
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, so the caller can read it while requests are still
  // arriving.
  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

private:
  // Environment variable the connect code reads for the extension repository URL.
  static constexpr const char *kVar = "VEX_DUCKDB_EXTENSION_REPOSITORY";
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::optional<std::string> old_;
  std::mutex mu_; // guards paths_
  std::vector<std::string> paths_;
};

// Azure needs its extension installed before the secret is created, so the connect fails on the
// install. The only request needed here is the one the repository records.
TEST_F(CloudFileTest, AzureInstallsItsExtensionFromTheRepositoryFirst) {
  LocalExtensionRepository repo;
  auto m = NewCloudFileDBManager(
      "c", dir_ + "/x.csv", "", "",
      {{.provider = "azure", .azureAuth = "credential_chain", .accountName = "acct"}},
      SecretBytes(), NoETag());
  // Fails because the served body is not an extension; with an empty database path nothing is
  // written to disk.
  ASSERT_FALSE(m.ok());
  const std::string &msg = m.error().message();
  // DuckDB's own text follows ours.
  EXPECT_TRUE(msg.starts_with("failed to install azure extension: ")) << msg;
  EXPECT_GT(msg.size(), std::string("failed to install azure extension: ").size());
  const auto paths = repo.paths();
  ASSERT_FALSE(paths.empty()) << msg;
  // Matches DuckDB's layout: a version starting with "v" and a digit, a platform made of lowercase
  // letters, digits and underscores, then azure.duckdb_extension.gz.
  EXPECT_TRUE(std::regex_match(
      paths.front(), std::regex(R"(/v[0-9][^/]*/[a-z0-9_]+/azure\.duckdb_extension\.gz)")))
      << paths.front();
}

// DuckDB's texts are masked wherever they repeat the secret.
TEST_F(CloudFileTest, SecretMaskedInDuckDBText) {
  // The secret is part of the missing file's path, so DuckDB's error about that path repeats it.
  // The quote also appears doubled in the quoted form.
  const std::string secret = "tok-it's";
  std::string path = dir_ + "/" + secret + "/missing.csv";
  auto m = NewCloudFileDBManager("c", path, "", "", {{.provider = "http", .httpAuth = "bearer"}},
                                 SecretBytes(secret), NoETag());
  ASSERT_FALSE(m.ok());
  const std::string &msg = m.error().message();
  EXPECT_TRUE(msg.starts_with("failed to create view 'data': ")) << msg;
  // Both the plain and the quoted form start with "tok-it", so a single search catches either left
  // unmasked.
  EXPECT_EQ(msg.find("tok-it"), std::string::npos) << msg;
  EXPECT_NE(msg.find("***"), std::string::npos) << msg;
}

} // namespace
} // namespace vex
