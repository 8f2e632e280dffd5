// The fake CQL server against an independent client, Debian's Python driver,
// so that the fake is not only as right as our own client's reading of the
// protocol.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "fakes/cql_fake_server.h"
#include "support/test_env.h"

namespace vex {
namespace {

using namespace fakes;

// Debian's interpreter, which the package installs into, even when another
// python3 comes first on the path.
const char *kPython = "/usr/bin/python3";

bool pythonDriverPresent() {
  return std::system((std::string(kPython) + " -c 'import cassandra' >/dev/null 2>&1").c_str()) ==
         0;
}

TEST(CqlFakeCrossCheck, PythonDriverQueriesPreparesBatchesPagesAndReadsTokens) {
  if (!pythonDriverPresent()) {
    if (testing::InCI()) {
      FAIL() << "python3-cassandra is not installed (scripts/install-deps.sh installs it)";
    }
    GTEST_SKIP() << "python3-cassandra is not installed";
  }
  CqlFakeOptions o;
  o.tokens = {"4611686018427387904", "-42"};
  CqlFakeServer f(o);
  CqlFakeTable t;
  t.columns = {{"id", CqlInt()}, {"name", CqlText()}};
  for (int i = 0; i < 5; ++i) {
    t.rows.push_back({CellInt(i), CellText("row" + std::to_string(i))});
  }
  f.OnRows("SELECT id, name FROM ks.t", t);
  const std::string byId = "SELECT id, name FROM ks.t WHERE id = ?";
  f.SetMarkers(byId, {{"id", CqlInt()}}, {0});
  f.On(byId, [t](const CqlFakeRequest &r) {
    CqlFakeTable one = t;
    one.rows.clear();
    for (const auto &row : t.rows) {
      if (!r.values.empty() && row[0] == r.values[0]) {
        one.rows.push_back(row);
      }
    }
    return CqlFakeResponse::Rows(one);
  });
  const std::string cmd = std::string(kPython) + " " + VEX_SOURCE_DIR +
                          "/tests/fakes/cql_crosscheck.py 127.0.0.1 " + std::to_string(f.port()) +
                          " 2>&1";
  FILE *p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    out += buf;
  }
  const int status = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("crosscheck ok"), std::string::npos) << out;
  ASSERT_EQ(f.Batches().size(), 1u);
  EXPECT_EQ(f.Batches()[0],
            (std::vector<std::string>{"INSERT INTO ks.t (id, name) VALUES (10, 'x')",
                                      "INSERT INTO ks.t (id, name) VALUES (11, 'y')"}));
}

} // namespace
} // namespace vex
