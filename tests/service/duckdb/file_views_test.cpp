/*
 * Checks the code that turns data files into DuckDB views. It first drives the pure helpers
 * (extension, sheet-name cleaning, unique and single view names, and the CREATE VIEW text) through
 * tables of cases. It then uses a fixture that points HOME at a temp folder and opens an in-memory
 * DuckDB pool. That pool runs createFileViews and addFileView over real CSV and Parquet files, and
 * over a read_xlsx table function registered in the test. The last tests open NewFileDBManager on
 * file sources, with and without a database file, including the failures it reports.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <duckdb.h>
#include <gtest/gtest.h>

#include "backend/platform/sql/sql_pool.h"
#include "backend/service/duckdb/duckdb_driver.h"
#include "backend/service/duckdb/duckdb_manager.h"
#include "backend/service/duckdb/file_views.h"
#include "support/test_env.h"

namespace vex {
namespace {

// Built with an explicit length of 3, because a plain literal would end at the embedded NUL. Every
// input (path, table, sheet) is checked against it to show that it is refused.
const std::string kNul("a\0b", 3);

// Renders one cell for row comparison. Kinds without a case here (floats, for example) come out as
// "?", so tests only select integer, text, bool or NULL columns.
std::string CellText(const Value &v) {
  switch (v.kind()) {
  case Value::Kind::Null:
    return "NULL";
  case Value::Kind::Text:
    return v.asText();
  case Value::Kind::Int:
    return std::to_string(v.asInt());
  case Value::Kind::Uint:
    return std::to_string(v.asUint());
  case Value::Kind::Bool:
    return v.asBool() ? "true" : "false";
  default:
    return "?";
  }
}

// The expected values show the rule: lowercase everything after the last dot of the last path
// component, including any "?v=2" suffix. A dot that appears only in a directory ("data.d") gives
// an empty extension, and "archive.csv.gz" gives only ".gz".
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

// Traced from the cases: "Q1 (final)" turns the space and "(" into "_" and ")" into "_" as well.
// Leading and trailing underscores are then trimmed, leaving "Q1__final". A leading digit gets a
// "_" prefix, so "_9" survives unchanged. A result that ends up empty, as with "***" or "", falls
// back to "sheet".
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

// Collisions are found case-insensitively, but the suffix keeps the caller's case. "q1" hits "Q1"
// and becomes q1_2, a second "Q1" becomes Q1_3, and "Q1_2" hits "q1_2" and becomes Q1_2_2.
TEST(FileViewNames, UniqueNamesIgnoreCase) {
  ViewNameSet used;
  EXPECT_EQ(*uniqueViewName("Q1", used), "Q1");
  EXPECT_EQ(*uniqueViewName("q1", used), "q1_2");
  EXPECT_EQ(*uniqueViewName("Q1", used), "Q1_3");
  EXPECT_EQ(*uniqueViewName("Q1_2", used), "Q1_2_2");
}

// For one base, the first call returns it bare and the next 1000 return _2 through _1001. The
// 1002nd call fails. The second loop shows that the base is quoted in the message with its double
// quote backslash-escaped.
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

// An empty name defaults to data, and the result comes back already double-quoted, with inner
// quotes doubled. The bare name is also recorded in the set, where the uppercase lookup still
// finds it.
TEST(FileViewNames, SingleViewName) {
  ViewNameSet used;
  EXPECT_EQ(*resolveSingleViewName("", used), "\"data\"");
  EXPECT_TRUE(used.contains("DATA"));
  EXPECT_EQ(*resolveSingleViewName("my \"t\"", used), "\"my \"\"t\"\"\"");
  EXPECT_EQ(resolveSingleViewName(kNul, used).error().message(),
            "invalid table name: identifier contains NUL byte");
}

// CSV and Parquet readers get union_by_name=true, and xlsx gets ignore_errors=true. A sheet is
// passed only to read_xlsx; the parquet case drops "ignored". Single quotes in literals are
// doubled, double quotes in identifiers are doubled, and every refusal happens before any SQL is
// produced.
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
    // Each case compares either the SQL text or the error message, chosen by the expected ok flag.
    EXPECT_EQ(c.ok ? *sql : sql.error().message(), c.want);
  }
}

// Views over real files in a DuckDB database in memory. HOME points into the
// test's folder, so whatever DuckDB tries to install lands there.
class FileViewsTest : public ::testing::Test {
protected:
  // HOME is redirected before DuckDB opens, so anything it installs goes under dir_. The old value
  // is kept so TearDown can restore it. If the driver fails to open, the ASSERT ends SetUp with
  // pool_ still null.
  void SetUp() override {
    dir_ = testing::MakeTempDir("vex-fileviews-");
    if (const char *home = std::getenv("HOME")) {
      oldHome_ = home;
    }
    setenv("HOME", dir_.c_str(), 1);
    DuckDBOptions o;
    o.path = ":memory:";
    auto driver = DuckDBDriver::Open(o);
    ASSERT_TRUE(driver.ok()) << driver.error().message();
    pool_ = SqlPool::Open(*driver);
  }
  // The pool is closed before the folder is removed. HOME is unset again if it had no value before
  // the test.
  void TearDown() override {
    if (pool_) {
      (void)pool_->Close();
    }
    if (oldHome_) {
      setenv("HOME", oldHome_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    std::filesystem::remove_all(dir_);
  }

  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before its path is returned.
  std::string Write(const std::string &name, const std::string &text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  // The rows of a query as text, cells joined by "|".
  std::vector<std::string> Rows(const std::string &sql) {
    // A failed query is recorded with EXPECT rather than ASSERT, so the test goes on and compares
    // against an empty vector.
    auto rs = CollectRows(pool_->Query(Context::Background(), sql));
    EXPECT_TRUE(rs.ok()) << sql << ": " << (rs.ok() ? "" : rs.error().message());
    std::vector<std::string> out;
    if (!rs.ok()) {
      return out;
    }
    for (const Row &row : rs->rows) {
      std::string line;
      for (const Value &v : row) {
        if (!line.empty()) {
          line += "|";
        }
        line += CellText(v);
      }
      out.push_back(line);
    }
    return out;
  }

  // Lists only user views, sorted, so whole vectors can be compared and an empty result means that
  // nothing was created.
  std::vector<std::string> Views() {
    return Rows("SELECT view_name FROM duckdb_views() WHERE NOT internal ORDER BY view_name");
  }

  // Temp folder holding written files, any installed extensions and database files; removed in
  // TearDown.
  std::string dir_;
  // Empty when HOME was unset before the test.
  std::optional<std::string> oldHome_;
  std::shared_ptr<SqlPool> pool_;
};

// Without a table name the view is data. A second call with "sales" adds a view alongside it
// rather than replacing data.
TEST_F(FileViewsTest, CsvViewNamedDataOrTableName) {
  std::string path = Write("sales.CSV", "id,name\n1,a\n2,b\n");
  ASSERT_TRUE(createFileViews(pool_, path, "", {}).ok());
  EXPECT_EQ(Rows("SELECT id, name FROM data ORDER BY id"),
            (std::vector<std::string>{"1|a", "2|b"}));
  ASSERT_TRUE(createFileViews(pool_, path, "sales", {}).ok());
  EXPECT_EQ(Views(), (std::vector<std::string>{"data", "sales"}));
  // A name with a double quote is quoted, not cut short.
  ASSERT_TRUE(createFileViews(pool_, path, "my \"view\"", {}).ok());
  EXPECT_EQ(Rows("SELECT count(*) FROM \"my \"\"view\"\"\""), (std::vector<std::string>{"2"}));
}

TEST_F(FileViewsTest, ParquetView) {
  // The path given to createFileViews holds a raw single quote. The COPY literal below doubles it
  // by hand, so the file exists under the same name that createFileViews has to quote itself.
  std::string path = dir_ + "/it's.parquet";
  auto copied = pool_->Exec(Context::Background(),
                            "COPY (SELECT range AS n, 'v' || range AS s FROM range(3)) TO '" +
                                dir_ + "/it''s.parquet' (FORMAT PARQUET)");
  ASSERT_TRUE(copied.ok()) << copied.error().message();
  ASSERT_TRUE(createFileViews(pool_, path, "p", {}).ok());
  EXPECT_EQ(Rows("SELECT n, s FROM p ORDER BY n"),
            (std::vector<std::string>{"0|v0", "1|v1", "2|v2"}));
}

// union_by_name makes each file's missing columns NULL, so a.csv lacks y and b.csv lacks x.
TEST_F(FileViewsTest, GlobUnitesColumnsByName) {
  Write("a.csv", "id,x\n1,10\n");
  Write("b.csv", "id,y\n2,20\n");
  ASSERT_TRUE(createFileViews(pool_, dir_ + "/*.csv", "", {}).ok());
  EXPECT_EQ(Rows("SELECT id, x, y FROM data ORDER BY id"),
            (std::vector<std::string>{"1|10|NULL", "2|NULL|20"}));
}

// Every case fails before DuckDB runs anything, which the empty view list after the loop confirms.
// Sheets made of blanks only count as no sheets at all.
TEST_F(FileViewsTest, RefusalsBeforeDuckDB) {
  struct Case {
    const char *name;
    std::string path;
    std::vector<std::string> sheets;
    std::string want;
  };
  const Case cases[] = {
      {"compressed", "a.csv.gz", {}, "unsupported file extension: .gz"},
      {"no extension", "/tmp/data.d/readme", {}, "unsupported file extension: "},
      {"query after the extension", "data.csv?v=2", {}, "unsupported file extension: .csv?v=2"},
      {"blank sheets only", "b.xlsx", {" ", "", "\t"}, "no valid excel sheets to import"},
      {"NUL in path", kNul + ".csv", {}, "invalid file path: literal contains NUL byte"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Status st = createFileViews(pool_, c.path, "", c.sheets);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_TRUE(Views().empty());
}

// DuckDB's own error text, which names the missing file, is carried after the prefix.
TEST_F(FileViewsTest, ViewFailureCarriesDuckDBText) {
  Status st = createFileViews(pool_, dir_ + "/missing.csv", "", {});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message().starts_with("failed to create view: "));
  EXPECT_NE(st.error().message().find("missing.csv"), std::string::npos);
}

// The excel extension is fetched by DuckDB at run time. Whether it cannot be
// fetched or cannot read this file, a workbook fails with DuckDB's own text
// inside ours, and the first failing sheet stops the rest.
TEST_F(FileViewsTest, WorkbookFailureCarriesDuckDBText) {
  // The content is not a workbook, so reading fails whether the excel extension is present or not.
  // Both the whole-workbook form and the two-sheet form must fail with text after the prefix and
  // leave no view behind.
  std::string book = Write("book.xlsx", "not really a workbook");
  for (const std::vector<std::string> &sheets :
       {std::vector<std::string>{}, std::vector<std::string>{"Q1", "q1"}}) {
    Status st = createFileViews(pool_, book, "", sheets);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().message().starts_with("failed to create view: "))
        << st.error().message();
    EXPECT_GT(st.error().message().size(), std::string("failed to create view: ").size());
  }
  EXPECT_TRUE(Views().empty());
}

// addFileView with no name replaces data. "Other" is queried unquoted as other, which DuckDB
// matches without regard to case. Error prefixes name the target view, data by default. A path
// with a line break is refused with a path-characters message, and a failed call leaves the
// earlier data view reading two.csv.
TEST_F(FileViewsTest, AddFileReplacesAndNamesTheView) {
  std::string one = Write("one.csv", "v\n1\n");
  std::string two = Write("two.csv", "v\n2\n");
  ASSERT_TRUE(createFileViews(pool_, one, "", {}).ok());
  ASSERT_TRUE(addFileView(Context::Background(), pool_, two, "", "").ok());
  EXPECT_EQ(Rows("SELECT v FROM data"), (std::vector<std::string>{"2"}));
  ASSERT_TRUE(addFileView(Context::Background(), pool_, one, "Other", "").ok());
  EXPECT_EQ(Rows("SELECT v FROM other"), (std::vector<std::string>{"1"}));

  Status missing = addFileView(Context::Background(), pool_, dir_ + "/none.csv", "", "");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message().starts_with("failed to create view 'data': "));
  Status named = addFileView(Context::Background(), pool_, dir_ + "/none.csv", "x", "");
  EXPECT_TRUE(named.error().message().starts_with("failed to create view 'x': "));
  Status badPath = addFileView(Context::Background(), pool_, "a\nb.csv", "", "");
  EXPECT_EQ(badPath.error().message(), "invalid file path: path contains invalid characters");
  Status badExt = addFileView(Context::Background(), pool_, "a.json", "", "");
  EXPECT_EQ(badExt.error().message(), "unsupported file extension: .json");
  // A failed AddFile leaves the earlier view as it was.
  EXPECT_EQ(Rows("SELECT v FROM data"), (std::vector<std::string>{"2"}));
}

// A stand-in for the excel extension's reader, which DuckDB cannot fetch
// here: one row holding the sheet and range it was asked for ("-" for none),
// registered in the database of the pool.
void RegisterWorkbookReader(SqlPool &pool) {
  // Bind data: the named sheet and range, or "-" for each one absent. DuckDB frees it through the
  // deleter passed at bind.
  struct Args {
    std::string sheet, range;
  };
  // Init data, fresh for each scan, so every query yields its one row once and then ends.
  struct Done {
    bool done = false;
  };
  auto conn = pool.Conn(Context::Background());
  ASSERT_TRUE(conn.ok());
  Status st = conn->Raw(Context::Background(), [](SqlDriverConn &c) -> Status {
    // Raw hands over the driver connection. The C API calls below need the DuckDB connection
    // handle, so the cast is to DuckDBConn.
    auto &duck = dynamic_cast<DuckDBConn &>(c);
    duckdb_logical_type text = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
    duckdb_logical_type flag = duckdb_create_logical_type(DUCKDB_TYPE_BOOLEAN);
    duckdb_table_function f = duckdb_create_table_function();
    // One positional VARCHAR plus the named sheet, range and ignore_errors parameters, so the
    // statements that buildFileViewSQL produces bind to this function.
    duckdb_table_function_set_name(f, "read_xlsx");
    duckdb_table_function_add_parameter(f, text);
    duckdb_table_function_add_named_parameter(f, "sheet", text);
    duckdb_table_function_add_named_parameter(f, "range", text);
    duckdb_table_function_add_named_parameter(f, "ignore_errors", flag);
    // Columns sheet and range are declared at bind, and the named values are captured there, since
    // the scan function only sees the bind data.
    duckdb_table_function_set_bind(f, [](duckdb_bind_info info) {
      auto named = [info](const char *name) {
        duckdb_value v = duckdb_bind_get_named_parameter(info, name);
        if (v == nullptr) {
          return std::string("-");
        }
        // The string returned by duckdb_get_varchar is released with duckdb_free after copying,
        // and the value handle is destroyed.
        char *raw = duckdb_get_varchar(v);
        std::string out(raw);
        duckdb_free(raw);
        duckdb_destroy_value(&v);
        return out;
      };
      duckdb_logical_type t = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
      duckdb_bind_add_result_column(info, "sheet", t);
      duckdb_bind_add_result_column(info, "range", t);
      duckdb_destroy_logical_type(&t);
      duckdb_bind_set_bind_data(info, new Args{named("sheet"), named("range")},
                                [](void *p) { delete static_cast<Args *>(p); });
    });
    duckdb_table_function_set_init(f, [](duckdb_init_info info) {
      duckdb_init_set_init_data(info, new Done, [](void *p) { delete static_cast<Done *>(p); });
    });
    // The first call writes row 0 of both columns and sets the size to 1. Every later call returns
    // an empty chunk, which ends the scan.
    duckdb_table_function_set_function(f, [](duckdb_function_info info, duckdb_data_chunk out) {
      auto *done = static_cast<Done *>(duckdb_function_get_init_data(info));
      if (done->done) {
        duckdb_data_chunk_set_size(out, 0);
        return;
      }
      done->done = true;
      auto *args = static_cast<Args *>(duckdb_function_get_bind_data(info));
      duckdb_vector_assign_string_element(duckdb_data_chunk_get_vector(out, 0), 0,
                                          args->sheet.c_str());
      duckdb_vector_assign_string_element(duckdb_data_chunk_get_vector(out, 1), 0,
                                          args->range.c_str());
      duckdb_data_chunk_set_size(out, 1);
    });
    duckdb_state registered = duckdb_register_table_function(duck.handle(), f);
    duckdb_destroy_table_function(&f);
    duckdb_destroy_logical_type(&text);
    duckdb_destroy_logical_type(&flag);
    return registered == DuckDBSuccess ? OkStatus() : Error("cannot register read_xlsx");
  });
  ASSERT_TRUE(st.ok()) << st.error().message();
}

// Which views a workbook connect makes and which sheet and range each reads.
TEST_F(FileViewsTest, WorkbookSheetViews) {
  // Each case starts by dropping every view, so Views() reports only that case's output. Rows are
  // view|sheet|range, sorted by view name. Named sheets are read with range A:Z. The whole
  // workbook passes neither sheet nor range, so it shows -|-. A single sheet takes the table name
  // only when the sheet list has exactly one entry.
  RegisterWorkbookReader(*pool_);
  struct Case {
    const char *name;
    std::string table;
    std::vector<std::string> sheets;
    std::vector<std::string> want; // view|sheet|range, by view name
  };
  const Case cases[] = {
      {"sanitised names",
       "",
       {"Sales 2024", "2023"},
       {"Sales_2024|Sales 2024|A:Z", "_2023|2023|A:Z"}},
      {"repeated name", "", {"Q1", "Q1"}, {"Q1|Q1|A:Z", "Q1_2|Q1|A:Z"}},
      // DuckDB would take "q1" for "Q1" and replace it.
      {"names differ in case only", "", {"Q1", "q1"}, {"Q1|Q1|A:Z", "q1_2|q1|A:Z"}},
      {"quote in a sheet name", "", {"It's"}, {"It_s|It's|A:Z"}},
      {"one sheet takes the table name", "report", {"Summary"}, {"report|Summary|A:Z"}},
      {"several sheets keep theirs",
       "report",
       {"Summary", "Data"},
       {"Data|Data|A:Z", "Summary|Summary|A:Z"}},
      // The blank entry counts: two entries, so the table name is not used.
      {"blank entries skipped", "report", {" ", "Summary"}, {"Summary|Summary|A:Z"}},
      {"whole workbook", "", {}, {"data|-|-"}},
      {"whole workbook named", "book", {}, {"book|-|-"}},
  };
  // Empty file, since the registered reader never opens it.
  std::string book = Write("book.xlsx", "");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string &view : Views()) {
      ASSERT_TRUE(pool_->Exec(Context::Background(), "DROP VIEW \"" + view + "\"").ok());
    }
    Status st = createFileViews(pool_, book, c.table, c.sheets);
    ASSERT_TRUE(st.ok()) << st.error().message();
    std::vector<std::string> got;
    for (const std::string &view : Views()) {
      for (const std::string &row : Rows("SELECT * FROM \"" + view + "\"")) {
        got.push_back(view + "|" + row);
      }
    }
    EXPECT_EQ(got, c.want);
  }
  // A sheet added later reads every column.
  ASSERT_TRUE(addFileView(Context::Background(), pool_, book, "later", "Summary").ok());
  EXPECT_EQ(Rows("SELECT * FROM later"), (std::vector<std::string>{"Summary|-"}));
}

// A single connect step that returns success without touching the pool. It is passed in place of
// the default steps, which the default-argument call shows NewFileDBManager otherwise uses.
DuckDBConnectSteps NoETag() {
  return {[](const std::shared_ptr<SqlPool> &) { return OkStatus(); }};
}

// Same joining as Rows, but through DuckDBManager::Execute. A result code other than kRCOk is
// reported with its message.
std::vector<std::string> ManagerRows(DuckDBManager &m, const std::string &sql) {
  DBResult r = m.Execute(Context::Background(), sql, {});
  EXPECT_EQ(r.resultCode, kRCOk) << sql << ": " << r.message;
  std::vector<std::string> out;
  for (const Row &row : r.results) {
    std::string line;
    for (const Value &v : row) {
      line += (line.empty() ? "" : "|") + CellText(v);
    }
    out.push_back(line);
  }
  return out;
}

// The ETag setting needs httpfs, which DuckDB may be unable to fetch; a file
// source opens all the same.
TEST_F(FileViewsTest, FileSourceOpensWithoutRemoteReads) {
  std::string path = Write("sales.CSV", "id\n1\n2\n");
  auto m = NewFileDBManager("f", path, "", "", {});
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(ManagerRows(**m, "SELECT count(*) FROM data"), (std::vector<std::string>{"2"}));
  EXPECT_TRUE((*m)->Close());
}

// The manager creates the missing nested folders for the database file. The second connect, with
// the same table t, replaces the view with two.csv. View u, added through duckDB(), is still there
// after the third connect, which names a different table.
TEST_F(FileViewsTest, FileSourceInDatabaseFile) {
  std::string one = Write("one.csv", "v\n1\n");
  std::string two = Write("two.csv", "v\n2\n");
  std::string db = dir_ + "/nested/dir/views.duckdb";
  {
    auto m = NewFileDBManager("f", one, db, "t", {}, NoETag());
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_TRUE((*m)->Close());
  }
  ASSERT_TRUE(std::filesystem::exists(db));
  // The view stays in the file, and a new connect replaces it.
  {
    auto m = NewFileDBManager("f", two, db, "t", {}, NoETag());
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(ManagerRows(**m, "SELECT v FROM t"), (std::vector<std::string>{"2"}));
    ASSERT_TRUE(addFileView(Context::Background(), (*m)->duckDB(), one, "u", "").ok());
    EXPECT_TRUE((*m)->Close());
  }
  {
    auto m = NewFileDBManager("f", two, db, "other", {}, NoETag());
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(ManagerRows(**m, "SELECT v FROM u"), (std::vector<std::string>{"1"}));
    EXPECT_TRUE((*m)->Close());
  }
}

// Path characters are checked first, and NUL gets the same message as a line break. The database
// directory case fails because its parent lies under a regular file. The database-cannot-open case
// passes the temp directory itself as the database path.
TEST_F(FileViewsTest, FileSourceFailures) {
  std::string csv = Write("a.csv", "v\n1\n");
  std::string plainFile = Write("plain", "x");
  struct Case {
    const char *name;
    std::string path, dbPath;
    std::string want; // the whole message, or its start when it ends in "*"
  };
  const Case cases[] = {
      {"line break in path", "a\nb.csv", "", "invalid file path: path contains invalid characters"},
      {"NUL in path", kNul + ".csv", "", "invalid file path: path contains invalid characters"},
      {"extension", dir_ + "/a.txt", "", "unsupported file extension: .txt"},
      {"extension with a database file", dir_ + "/a.txt", dir_ + "/x.duckdb",
       "unsupported file extension: .txt"},
      {"database directory", csv, plainFile + "/sub/x.duckdb",
       "failed to create directory for DuckDB file: *"},
      {"database cannot open", csv, dir_, "failed to open DuckDB: *"},
      {"missing file", dir_ + "/missing.csv", "", "failed to create view: *"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto m = NewFileDBManager("f", c.path, c.dbPath, "", {}, NoETag());
    ASSERT_FALSE(m.ok());
    // A trailing "*" means prefix match, plus at least one more character of underlying error
    // text.
    if (c.want.ends_with("*")) {
      std::string head = c.want.substr(0, c.want.size() - 1);
      EXPECT_TRUE(m.error().message().starts_with(head)) << m.error().message();
      EXPECT_GT(m.error().message().size(), head.size());
    } else {
      EXPECT_EQ(m.error().message(), c.want);
    }
  }
}

} // namespace
} // namespace vex
