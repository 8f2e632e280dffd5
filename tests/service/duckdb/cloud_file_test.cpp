#include <string>

#include <gtest/gtest.h>

#include "backend/service/duckdb/cloud_file_manager.h"

namespace vex {
namespace {

const std::string kNul("a\0b", 3);

TEST(CloudSecretSQL, StatementPerProvider) {
  struct Case {
    const char *name;
    CloudConnection cloud;
    std::string secret;
    std::string want;
  };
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
    SCOPED_TRACE(c.name);
    auto sql = buildCloudSecretSQL(c.cloud, c.secret);
    ASSERT_TRUE(sql.ok()) << sql.error().message();
    EXPECT_EQ(sql->view(), c.want);
  }
}

TEST(CloudSecretSQL, Refusals) {
  struct Case {
    const char *name;
    CloudConnection cloud;
    std::string secret;
    std::string want;
  };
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

TEST(CloudViewSQL, StatementPerExtension) {
  struct Case {
    const char *name;
    std::string path;
    std::string table;
    bool ok;
    std::string want;
  };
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

} // namespace
} // namespace vex
