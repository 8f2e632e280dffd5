#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/service/duckdb/file_views.h"

namespace vex {
namespace {

const std::string kNul("a\0b", 3);

TEST(FileViewNames, Extension) {
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"sales.CSV", ".csv"},
      {"/data/x.parquet", ".parquet"},
      {"book.Xlsx", ".xlsx"},
      {"archive.csv.gz", ".gz"},
      {"data.csv?v=2", ".csv?v=2"},
      {"/tmp/data.d/readme", ""},
      {"noext", ""},
      {"*.csv", ".csv"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(duckDBFileExtension(c.path), c.want);
  }
}

TEST(FileViewNames, SanitizeSheet) {
  struct Case {
    std::string sheet;
    std::string want;
  };
  const Case cases[] = {
      {"Sales 2024", "Sales_2024"},
      {"2023", "_2023"},
      {"Q1 (final)", "Q1__final"},
      {"***", "sheet"},
      {"\u00dcbersicht", "bersicht"},
      {"a\u00e9b", "a_b"},
      {"__x__", "x"},
      {"", "sheet"},
      {"_9", "_9"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sheet);
    EXPECT_EQ(sanitizeSheetToViewName(c.sheet), c.want);
  }
}

TEST(FileViewNames, UniqueNamesIgnoreCase) {
  ViewNameSet used;
  EXPECT_EQ(*uniqueViewName("Q1", used), "Q1");
  EXPECT_EQ(*uniqueViewName("q1", used), "q1_2");
  EXPECT_EQ(*uniqueViewName("Q1", used), "Q1_3");
  EXPECT_EQ(*uniqueViewName("Q1_2", used), "Q1_2_2");
}

TEST(FileViewNames, TooManyCollisions) {
  ViewNameSet used;
  for (int i = 1; i <= 1001; ++i) {
    auto name = uniqueViewName("s", used);
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(*name, i == 1 ? std::string("s") : "s_" + std::to_string(i));
  }
  auto more = uniqueViewName("s", used);
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(more.error().message(), "too many view name collisions for \"s\"");
  ViewNameSet other;
  for (int i = 0; i < 1001; ++i) {
    ASSERT_TRUE(uniqueViewName("a\"b", other).ok());
  }
  EXPECT_EQ(uniqueViewName("a\"b", other).error().message(),
            "too many view name collisions for \"a\\\"b\"");
}

TEST(FileViewNames, SingleViewName) {
  ViewNameSet used;
  EXPECT_EQ(*resolveSingleViewName("", used), "\"data\"");
  EXPECT_TRUE(used.contains("DATA"));
  EXPECT_EQ(*resolveSingleViewName("my \"t\"", used), "\"my \"\"t\"\"\"");
  EXPECT_EQ(resolveSingleViewName(kNul, used).error().message(),
            "invalid table name: identifier contains NUL byte");
}

TEST(FileViewSQL, AddFileStatement) {
  struct Case {
    const char *name;
    std::string path, table, sheet;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"csv default name", "/d/sales.CSV", "", "", true,
       "CREATE OR REPLACE VIEW \"data\" AS SELECT * FROM read_csv('/d/sales.CSV', "
       "union_by_name=true);"},
      {"parquet", "/d/x.parquet", "t", "ignored", true,
       "CREATE OR REPLACE VIEW \"t\" AS SELECT * FROM read_parquet('/d/x.parquet', "
       "union_by_name=true);"},
      {"whole workbook", "/d/b.xlsx", "b", "", true,
       "CREATE OR REPLACE VIEW \"b\" AS SELECT * FROM read_xlsx('/d/b.xlsx', ignore_errors=true);"},
      {"one sheet reads every column", "/d/b.xlsx", "b", "It's", true,
       "CREATE OR REPLACE VIEW \"b\" AS SELECT * FROM read_xlsx('/d/b.xlsx', sheet = 'It''s', "
       "ignore_errors=true);"},
      {"quotes in path and name", "/d/it's.csv", "a\"b", "", true,
       "CREATE OR REPLACE VIEW \"a\"\"b\" AS SELECT * FROM read_csv('/d/it''s.csv', "
       "union_by_name=true);"},
      {"glob", "/d/*.csv", "", "", true,
       "CREATE OR REPLACE VIEW \"data\" AS SELECT * FROM read_csv('/d/*.csv', "
       "union_by_name=true);"},
      {"compressed", "a.csv.gz", "", "", false, "unsupported file extension: .gz"},
      {"query", "data.csv?v=2", "", "", false, "unsupported file extension: .csv?v=2"},
      {"no extension", "/tmp/data.d/readme", "", "", false, "unsupported file extension: "},
      {"NUL in path", kNul + ".csv", "", "", false, "invalid file path: literal contains NUL byte"},
      {"NUL in table", "a.csv", kNul, "", false,
       "invalid table name: identifier contains NUL byte"},
      {"NUL in sheet", "a.xlsx", "", kNul, false, "invalid sheet name: literal contains NUL byte"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto sql = buildFileViewSQL(c.path, c.table, c.sheet);
    ASSERT_EQ(sql.ok(), c.ok);
    EXPECT_EQ(c.ok ? *sql : sql.error().message(), c.want);
  }
}

} // namespace
} // namespace vex
