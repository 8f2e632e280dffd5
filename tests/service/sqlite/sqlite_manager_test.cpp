/*
 * Tests SQLiteManager, the layer above the driver: opening modes, refusing writes on read-only
 * sources, the version string, managed transactions, and the database tree of tables, columns,
 * foreign keys and triggers. They also cover the read-only twin, whose authorizer refuses
 * everything but reads by name, the process-wide result memory bound, and the twin's limits on
 * temporary storage and run time. The fixture gives each test a log folder, a uuid taken from the
 * test's name, and a list of opened managers that TearDown closes. Make builds a database file
 * through a writable manager and closes it, so the test can reopen it in the mode under test.
 * SQLiteTreeTest builds one schema both in a file and in memory, and its tests check both trees
 * alike.
 */
#include "backend/service/sqlite/sqlite_manager.h"
#include "backend/service/sqlite/sqlite_temp_bound.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "backend/platform/result_memory.h"
#include "backend/service/query_log.h"
#include "support/test_env.h"

namespace vex {
namespace {

namespace fs = std::filesystem;

// Every test gets a temporary directory holding its database files and the log folder, which
// points at its logs subdirectory.
class SQLiteManagerTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir("sqlite_manager_");
    SetLogFolder(dir_ + "/logs");
    // Naming the uuid after the test keeps each test's log under its own folder, and LogText reads
    // that folder.
    uuid_ = std::string("sq-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // Managers are closed before their files and logs are deleted. The log folder setting is
  // process-wide, so it is reset for the next test.
  void TearDown() override {
    for (auto &m : open_) {
      m->Close();
    }
    (void)DeleteLogFiles(uuid_);
    SetLogFolder("");
    fs::remove_all(dir_);
  }

  // Each manager is recorded in open_ so TearDown closes it even if the test stops early; on
  // failure the EXPECT records the error and nullptr comes back.
  std::shared_ptr<SQLiteManager> Open(const std::string &path, bool readonly) {
    // A plain read-only source: its uuid is no twin's.
    auto m = NewSQLiteManager(readonly ? uuid_ + "-readonly" : uuid_, path, readonly);
    EXPECT_TRUE(m.ok()) << m.error().message();
    if (!m.ok()) {
      return nullptr;
    }
    open_.push_back(*m);
    return *m;
  }
  // A writable file holding the statements' effect.
  std::string Make(const std::string &name, const std::vector<std::string> &statements) {
    // A failing statement is reported but does not stop the rest. The manager stays in open_, so
    // TearDown calls Close on it a second time.
    const std::string path = dir_ + "/" + name;
    auto m = Open(path, false);
    for (const auto &s : statements) {
      DBResult r = m->Execute(Context::Background(), s, {});
      EXPECT_NE(r.resultCode, kRCError) << s << ": " << r.message;
    }
    m->Close();
    return path;
  }
  std::string LogText() const {
    // The log is read fresh on each call, so comparing a copy taken before a call with one taken
    // after shows whether that call logged anything.
    std::ifstream in(dir_ + "/logs/" + uuid_ + "/dblog.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
  std::string uuid_;
  std::vector<std::shared_ptr<SQLiteManager>> open_;
};

TEST_F(SQLiteManagerTest, OpenModes) {
  // A read-only open of a missing file fails with SQLite's message and creates nothing; a writable
  // open creates the file.
  auto missing = NewSQLiteManager(uuid_, dir_ + "/missing.db", true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "unable to open database file");
  EXPECT_FALSE(fs::exists(dir_ + "/missing.db"));

  auto created = Open(dir_ + "/new.db", false);
  ASSERT_TRUE(created);
  EXPECT_TRUE(fs::exists(dir_ + "/new.db"));
  EXPECT_TRUE(created->IsConnected());

  // Characters that a URI would read as its query or fragment name the file.
  const std::string odd =
      Make("a?mode=rw#x.db", {"CREATE TABLE k (v)", "INSERT INTO k VALUES (7)"});
  auto ro = Open(odd, true);
  ASSERT_TRUE(ro);
  DBResult r = ro->Execute(Context::Background(), "SELECT v FROM k", {});
  ASSERT_EQ(r.resultCode, kRCOk) << r.message;
  EXPECT_EQ(r.results, (std::vector<Row>{{Value(7)}}));
  EXPECT_EQ(ro->Execute(Context::Background(), "INSERT INTO k VALUES (8)", {}).message,
            "attempt to write a readonly database");
}

// Only a single statement may run on a read-only source; a trailing semicolon still counts as one.
// Writes that get past that check are refused by SQLite itself.
TEST_F(SQLiteManagerTest, ReadOnlyRefusesWrites) {
  const std::string path = Make("ro.db", {"CREATE TABLE k (v)", "INSERT INTO k VALUES (1)"});
  auto m = Open(path, true);
  ASSERT_TRUE(m);

  const std::string before = LogText();
  // Two SELECTs are still refused; the check counts statements, not writes.
  DBResult several = m->Execute(Context::Background(), "SELECT 1; SELECT 2", {});
  EXPECT_EQ(several.resultCode, kRCError);
  EXPECT_EQ(several.message, "read-only mode: write operations are not allowed");
  EXPECT_EQ(LogText(), before); // refused before anything ran or was logged

  DBResult one = m->Execute(Context::Background(), "SELECT 1;", {});
  EXPECT_EQ(one.resultCode, kRCOk);
  EXPECT_EQ(one.results, (std::vector<Row>{{Value(1)}}));

  struct Case {
    const char *name;
    std::string sql;
  };
  const Case writes[] = {
      {"update", "UPDATE k SET v = 2"},
      {"create", "CREATE TABLE z (a)"},
  };
  for (const auto &c : writes) {
    SCOPED_TRACE(c.name);
    DBResult w = m->Execute(Context::Background(), c.sql, {});
    EXPECT_EQ(w.resultCode, kRCError);
    EXPECT_EQ(w.message, "attempt to write a readonly database");
  }
  // ExecuteUpdates and a managed transaction meet the same refusal, and rolling back the failed
  // transaction still succeeds.
  DBResult list = m->ExecuteUpdates(Context::Background(), {"DELETE FROM k"});
  EXPECT_EQ(list.resultCode, kRCError);
  EXPECT_EQ(list.message, "attempt to write a readonly database");

  auto tx = m->BeginManagedTx(Context::Background());
  ASSERT_TRUE(tx.ok());
  EXPECT_FALSE((*tx)->ExecStatement(Context::Background(), "DELETE FROM k").ok());
  EXPECT_TRUE((*tx)->Rollback(Context::Background()).ok());

  // The row is still 1 after every refused write.
  DBResult still = m->Execute(Context::Background(), "SELECT v FROM k", {});
  EXPECT_EQ(still.results, (std::vector<Row>{{Value(1)}}));
}

TEST_F(SQLiteManagerTest, Version) {
  // GetVersion prefixes the library version with "SQLite ", and returns an empty string once the
  // manager is closed.
  auto m = Open(dir_ + "/v.db", false);
  EXPECT_EQ(m->GetVersion(Context::Background()), std::string("SQLite ") + sqlite3_libversion());
  m->Close();
  EXPECT_EQ(m->GetVersion(Context::Background()), "");
}

TEST_F(SQLiteManagerTest, ManagedTransactionThroughTheManager) {
  auto m = Open(dir_ + "/tx.db", false);
  // DDL reports kRCOkExecution, while a query that returns rows reports kRCOk.
  ASSERT_EQ(m->Execute(Context::Background(), "CREATE TABLE k (v)", {}).resultCode, kRCOkExecution);
  auto tx = m->BeginManagedTx(Context::Background());
  ASSERT_TRUE(tx.ok());
  auto n = (*tx)->ExecStatement(Context::Background(), "INSERT INTO k VALUES (1), (2)");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2);
  // The manager's own Execute does not see the uncommitted rows, so it runs outside the managed
  // transaction's connection.
  EXPECT_TRUE(m->Execute(Context::Background(), "SELECT * FROM k", {}).results.empty()); // not yet
  EXPECT_TRUE((*tx)->Commit(Context::Background()).ok());
  EXPECT_EQ(m->Execute(Context::Background(), "SELECT * FROM k", {}).results.size(), 2u);
}

TEST_F(SQLiteManagerTest, EmptyDatabaseTree) {
  // A file and ":memory:" both yield one "main" schema with no tables. The builtin function list
  // is sorted and includes abs.
  for (const std::string &path : {dir_ + "/empty.db", std::string(":memory:")}) {
    SCOPED_TRACE(path);
    auto m = Open(path, false);
    auto info = m->GetDatabaseInfo(Context::Background());
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(info->name, "sqlite");
    EXPECT_EQ(info->nodeType, "database");
    EXPECT_TRUE(info->tables.empty());
    ASSERT_EQ(info->schemas.size(), 1u);
    EXPECT_EQ(info->schemas[0].name, "main");
    EXPECT_TRUE(info->schemas[0].tables.empty());
    const auto &fns = info->builtinFunctions;
    EXPECT_NE(std::find(fns.begin(), fns.end(), "abs"), fns.end());
    EXPECT_TRUE(std::is_sorted(fns.begin(), fns.end()));
  }
}

// Searches only the first schema, which is all these tests build; returns nullptr when no table
// matches, and at throws if there are no schemas.
const TableInfo *FindTable(const DatabaseInfo &info, const std::string &name) {
  for (const auto &t : info.schemas.at(0).tables) {
    if (t.name == name) {
      return &t;
    }
  }
  return nullptr;
}

// Linear search by exact name; nullptr when the column is absent.
const ColumnInfo *FindColumn(const TableInfo &t, const std::string &name) {
  for (const auto &c : t.columns) {
    if (c.name == name) {
      return &c;
    }
  }
  return nullptr;
}

// A fatal failure while building either database stops SetUp, and gtest then skips the test body.
class SQLiteTreeTest : public SQLiteManagerTest {
protected:
  void SetUp() override {
    SQLiteManagerTest::SetUp();
    // In memory: the catalogue must not need a second connection.
    for (bool memory : {false, true}) {
      auto m = Open(memory ? ":memory:" : dir_ + "/tree.db", false);
      for (const char *s : kSchema) {
        DBResult r = m->Execute(Context::Background(), s, {});
        ASSERT_NE(r.resultCode, kRCError) << s << ": " << r.message;
      }
      auto info = m->GetDatabaseInfo(Context::Background());
      ASSERT_TRUE(info.ok()) << info.error().message();
      infos_.push_back(std::move(*info));
    }
  }

  // The schema covers an INTEGER PRIMARY KEY, a composite primary key, a quoted name with an
  // apostrophe, foreign keys with and without parent columns and with actions, an index and a
  // view. Its triggers use an explicit timing, no timing, a quoted name with a space, and INSTEAD
  // OF split across a newline, and their bodies name other events.
  static constexpr const char *kSchema[] = {
      "CREATE TABLE b (id INTEGER PRIMARY KEY, note varchar(20) DEFAULT 'n')",
      "CREATE TABLE a (x INT NOT NULL, y TEXT, PRIMARY KEY (x, y))",
      "CREATE TABLE \"o'hara\" (k, b_id INTEGER REFERENCES b(id) ON DELETE CASCADE)",
      "CREATE TABLE child (ax INT, ay TEXT, bid INTEGER, own INTEGER PRIMARY KEY,"
      " FOREIGN KEY (ax, ay) REFERENCES a (x, y) ON UPDATE SET NULL,"
      " FOREIGN KEY (bid) REFERENCES b,"
      " FOREIGN KEY (ax, ay) REFERENCES a,"
      " FOREIGN KEY (own) REFERENCES b (id))",
      "CREATE INDEX idx_child_bid ON child (bid)",
      "CREATE VIEW c AS SELECT id, note FROM b",
      "CREATE TABLE log (m)",
      "CREATE TRIGGER t_upd AFTER UPDATE ON b BEGIN INSERT INTO log VALUES (1); END",
      "CREATE TRIGGER t_del BEFORE DELETE ON b BEGIN UPDATE log SET m = 2; END",
      "CREATE TRIGGER \"on insert\" INSERT ON b BEGIN DELETE FROM log; END",
      "CREATE TRIGGER t_view INSTEAD OF\nUPDATE OF note ON c BEGIN SELECT 1; END",
  };

  std::vector<DatabaseInfo> infos_;
};

// Tables come first in name order (a, b, child, log, o'hara), then views (c), each table reporting
// "main" as its schema and "main/<name>" as its tableOid.
TEST_F(SQLiteTreeTest, TablesThenViewsInNameOrder) {
  for (const auto &info : infos_) {
    std::vector<std::string> names;
    for (const auto &t : info.schemas.at(0).tables) {
      names.push_back(t.name);
      EXPECT_EQ(t.nodeType, "table");
      EXPECT_EQ(t.schemaOid, "main");
      EXPECT_EQ(t.tableOid, "main/" + t.name);
      EXPECT_FALSE(t.type);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "child", "log", "o'hara", "c"}));
  }
}

// attnum is zero-based. Types are kept as declared, including their case, and every column of a
// composite key, such as a.y, is marked PRIMARY_KEY.
TEST_F(SQLiteTreeTest, Columns) {
  for (const auto &info : infos_) {
    const TableInfo *b = FindTable(info, "b");
    ASSERT_TRUE(b);
    ASSERT_EQ(b->columns.size(), 2u);
    const ColumnInfo &id = b->columns[0];
    EXPECT_EQ(id.name, "id");
    EXPECT_EQ(id.type, "INTEGER");
    EXPECT_EQ(id.columnType, "PRIMARY_KEY");
    EXPECT_EQ(id.attnum, 0);
    EXPECT_EQ(id.tableOid, "main/b");
    EXPECT_EQ(id.isPrimary, true);
    EXPECT_EQ(id.hasDefault, false);
    EXPECT_TRUE(id.nullable); // SQLite lets an INTEGER PRIMARY KEY be given null
    const ColumnInfo &note = b->columns[1];
    EXPECT_EQ(note.type, "varchar(20)");
    EXPECT_EQ(note.columnType, "COLUMN");
    EXPECT_EQ(note.attnum, 1);
    EXPECT_EQ(note.isPrimary, false);
    EXPECT_EQ(note.hasDefault, true);
    EXPECT_FALSE(note.isForeign);

    const TableInfo *a = FindTable(info, "a");
    ASSERT_TRUE(a);
    EXPECT_FALSE(FindColumn(*a, "x")->nullable);
    EXPECT_EQ(FindColumn(*a, "y")->columnType, "PRIMARY_KEY");

    const TableInfo *view = FindTable(info, "c");
    ASSERT_TRUE(view);
    ASSERT_EQ(view->columns.size(), 2u);
    // A view's column takes its type from the table column it selects, here b.id.
    EXPECT_EQ(view->columns[0].type, "INTEGER");

    // The index is no object of the tree, nor a column of its table.
    const TableInfo *child = FindTable(info, "child");
    ASSERT_TRUE(child);
    EXPECT_EQ(child->columns.size(), 4u);
    EXPECT_FALSE(FindTable(info, "idx_child_bid"));
  }
}

TEST_F(SQLiteTreeTest, ForeignKeys) {
  for (const auto &info : infos_) {
    const TableInfo *ohara = FindTable(info, "o'hara");
    ASSERT_TRUE(ohara);
    const ColumnInfo *bid = FindColumn(*ohara, "b_id");
    ASSERT_TRUE(bid && bid->foreignKeys);
    EXPECT_EQ(bid->columnType, "FOREIGN_KEY");
    EXPECT_EQ(bid->isForeign, true);
    ASSERT_EQ(bid->foreignKeys->size(), 1u);
    const ColumnFKInfo &fk = bid->foreignKeys->at(0);
    // Keys are named fk_ with a zero-based index, and an action that was not declared reads "NO
    // ACTION".
    EXPECT_EQ(fk.name, "fk_0");
    EXPECT_EQ(fk.schema, "main");
    EXPECT_EQ(fk.table, "b");
    EXPECT_EQ(fk.columns, (std::vector<std::string>{"id"}));
    EXPECT_EQ(fk.deleteAction, "CASCADE");
    EXPECT_EQ(fk.updateAction, "NO ACTION");
    EXPECT_FALSE(FindColumn(*ohara, "k")->isForeign);

    const TableInfo *child = FindTable(info, "child");
    ASSERT_TRUE(child);
    struct Want {
      const char *table;
      std::vector<std::string> columns;
      const char *updateAction;
    };
    // An ASSERT inside the lambda returns only from the lambda, so a failed check does not end the
    // test.
    auto check = [](const ColumnInfo *col, const std::vector<Want> &want) {
      ASSERT_TRUE(col && col->foreignKeys);
      ASSERT_EQ(col->foreignKeys->size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(col->foreignKeys->at(i).table, want[i].table);
        EXPECT_EQ(col->foreignKeys->at(i).columns, want[i].columns);
        EXPECT_EQ(col->foreignKeys->at(i).updateAction, want[i].updateAction);
      }
    };
    // Both local columns of a composite key share its record; the keys
    // declared without parent columns refer to the parent's primary key.
    const std::vector<Want> composite = {{"a", {"x", "y"}, "NO ACTION"},
                                         {"a", {"x", "y"}, "SET NULL"}};
    check(FindColumn(*child, "ax"), composite);
    check(FindColumn(*child, "ay"), composite);
    EXPECT_EQ(FindColumn(*child, "ax")->foreignKeys->at(0).name,
              FindColumn(*child, "ay")->foreignKeys->at(0).name);
    check(FindColumn(*child, "bid"), {{"b", {"id"}, "NO ACTION"}});
    EXPECT_EQ(FindColumn(*child, "ax")->columnType, "FOREIGN_KEY");
    // In the primary key and in a foreign key.
    const ColumnInfo *own = FindColumn(*child, "own");
    // A column in both the primary key and a foreign key is typed PRIMARY_KEY but still flagged
    // isForeign.
    check(own, {{"b", {"id"}, "NO ACTION"}});
    EXPECT_EQ(own->columnType, "PRIMARY_KEY");
    EXPECT_EQ(own->isForeign, true);
  }
}

TEST_F(SQLiteTreeTest, TriggersFromTheirHeader) {
  for (const auto &info : infos_) {
    const TableInfo *b = FindTable(info, "b");
    ASSERT_TRUE(b);
    // The three triggers on b are listed in name order, "on insert" sorting before the t_ names.
    ASSERT_EQ(b->triggers.size(), 3u);
    struct Want {
      const char *name;
      const char *timing;
      const char *event;
    };
    // The bodies name other events; only the header counts. A trigger
    // declared without a timing fires before its event.
    const Want want[] = {
        {"on insert", "BEFORE", "INSERT"},
        {"t_del", "BEFORE", "DELETE"},
        {"t_upd", "AFTER", "UPDATE"},
    };
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(want[i].name);
      const TriggerInfo &t = b->triggers[i];
      EXPECT_EQ(t.name, want[i].name);
      EXPECT_EQ(t.timing, want[i].timing);
      EXPECT_EQ(t.events, (std::vector<std::string>{want[i].event}));
      EXPECT_EQ(t.orientation, "ROW");
      EXPECT_TRUE(t.isEnabled);
      EXPECT_EQ(t.nodeType, "trigger");
      EXPECT_EQ(t.functionName, "");
    }
    // The definition is the trigger's SQL text exactly as it was created.
    EXPECT_EQ(b->triggers[2].definition,
              "CREATE TRIGGER t_upd AFTER UPDATE ON b BEGIN INSERT INTO log VALUES (1); END");

    const TableInfo *view = FindTable(info, "c");
    ASSERT_TRUE(view);
    ASSERT_EQ(view->triggers.size(), 1u);
    // The view's trigger reads "INSTEAD OF" despite the newline, and its UPDATE OF note event is
    // reported as plain "UPDATE".
    EXPECT_EQ(view->triggers[0].timing, "INSTEAD OF");
    EXPECT_EQ(view->triggers[0].events, (std::vector<std::string>{"UPDATE"}));
    EXPECT_TRUE(FindTable(info, "a")->triggers.empty());
  }
}

} // namespace
} // namespace vex

namespace vex {
namespace {

// A twin reaches the file's own rows and nothing else; SQLite's authorizer
// refuses the rest while the statement compiles, naming what it refused.
TEST_F(SQLiteManagerTest, TwinRefusesAllButReadsByName) {
  // The fourth argument makes this manager a twin; its uuid differs from the plain read-only
  // suffix.
  const std::string path = Make("twin.db", {"CREATE TABLE k (v)", "INSERT INTO k VALUES (1)"});
  auto twin = NewSQLiteManager(uuid_ + "-ro", path, true, true);
  ASSERT_TRUE(twin.ok()) << twin.error().message();
  open_.push_back(*twin);
  struct Case {
    const char *sql;
    const char *message;
  };
  const std::string attached = dir_ + "/attached.db";
  const Case cases[] = {
      {"UPDATE k SET v = 2", "read-only mode: write operations are not allowed"},
      {"CREATE TEMP TABLE z (a)", "read-only mode: write operations are not allowed"},
      {"CREATE VIRTUAL TABLE temp.t USING fts3tokenize(simple)",
       "read-only mode: write operations are not allowed"},
      {"BEGIN", "read-only mode: transactions are not allowed"},
      {"SAVEPOINT s", "read-only mode: transactions are not allowed"},
      {"PRAGMA query_only = 0", "read-only mode: PRAGMA query_only is not allowed"},
      {"PRAGMA journal_mode", "read-only mode: PRAGMA journal_mode is not allowed"},
      {"SELECT * FROM pragma_compile_options", "read-only mode: PRAGMA compile_options is not "
                                               "allowed"},
      {"SELECT FTS3_TOKENIZER('simple')", "read-only mode: function fts3_tokenizer is not allowed"},
      {"SELECT v FROM k WHERE load_extension('x') IS NULL",
       "read-only mode: function load_extension is not allowed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sql);
    DBResult r = (*twin)->Execute(Context::Background(), c.sql, {});
    EXPECT_EQ(r.resultCode, kRCError);
    EXPECT_EQ(r.message, c.message);
  }
  // The path to attach is bound as an argument, and the refusal must come before SQLite creates
  // the file.
  DBResult attach = (*twin)->Execute(Context::Background(), "ATTACH ? AS other", {Value(attached)});
  EXPECT_EQ(attach.resultCode, kRCError);
  EXPECT_EQ(attach.message, "read-only mode: ATTACH is not allowed");
  EXPECT_FALSE(fs::exists(attached));

  // Ordinary reads still work, with built-in functions, LIKE and typeof, and so does building the
  // tree.
  DBResult read = (*twin)->Execute(Context::Background(),
                                   "SELECT v, typeof(v), abs(-v) FROM k WHERE v LIKE '1%'", {});
  ASSERT_EQ(read.resultCode, kRCOk) << read.message;
  EXPECT_EQ(read.results, (std::vector<Row>{{Value(1), Value("integer"), Value(1)}}));
  auto tree = (*twin)->GetDatabaseInfo(Context::Background());
  ASSERT_TRUE(tree.ok()) << tree.error().message();
  ASSERT_EQ(tree->schemas.at(0).tables.size(), 1u);
  EXPECT_EQ(tree->schemas.at(0).tables.at(0).columns.size(), 1u);
  EXPECT_FALSE(tree->builtinFunctions.empty());

  // A plain read-only source keeps its pragmas.
  auto ro = Open(path, true);
  ASSERT_TRUE(ro);
  EXPECT_EQ(ro->Execute(Context::Background(), "PRAGMA journal_mode", {}).resultCode, kRCOk);
}

// 1000 rows of an integer and a text exceed the 16 KiB bound; the call fails with no partial rows.
TEST_F(SQLiteManagerTest, ResultPastTheMemoryBoundFails) {
  auto m = Open(dir_ + "/big.db", false);
  ASSERT_TRUE(m);
  const std::string many = "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n "
                           "WHERE x < 1000) SELECT x, 'some text' FROM n";
  SetResultMemoryLimit(16 * 1024);
  DBResult big = m->Execute(Context::Background(), many, {});
  // The limit is reset straight after the calls so that a failed expectation cannot leave it set
  // for later tests. The small query shows that one failure leaves the manager usable, and after
  // the reset to 0 all 1000 rows come back.
  DBResult small = m->Execute(Context::Background(), "SELECT 1", {});
  SetResultMemoryLimit(0);
  EXPECT_EQ(big.resultCode, kRCError);
  EXPECT_EQ(big.message.rfind("result too large", 0), 0u) << big.message;
  EXPECT_TRUE(big.results.empty());
  EXPECT_EQ(small.resultCode, kRCOk);
  EXPECT_EQ(m->Execute(Context::Background(), many, {}).results.size(), 1000u);

  // One text or blob past the bound fails before it is copied.
  const std::uint64_t before = ProcessMemoryInUse();
  for (const char *sql :
       {"SELECT randomblob(400000)", "SELECT zeroblob(400000), 1",
        "SELECT printf('%.*c', 400000, 'x')", "SELECT 1, hex(zeroblob(200000))"}) {
    SCOPED_TRACE(sql);
    SetResultMemoryLimit(256 * 1024);
    DBResult r = m->Execute(Context::Background(), sql, {});
    SetResultMemoryLimit(0);
    EXPECT_EQ(r.resultCode, kRCError);
    EXPECT_EQ(r.message.rfind("result too large", 0), 0u) << r.message;
    EXPECT_TRUE(r.results.empty());
  }
  // The process's memory in use is the same before and after, so the refused values were never
  // copied.
  EXPECT_EQ(ProcessMemoryInUse(), before);
}

// A twin's temporary storage and run time are bounded: the recursive CTE
// that fills the disk with its queue stops at the bound with SQLite's own
// "disk is full", its files are gone afterwards, one that runs forever stops at
// the time limit, and the twin answers again.
TEST_F(SQLiteManagerTest, TwinStatementsStayWithinTheirTempStorageAndTime) {
  const std::string path = Make("limits.db", {"CREATE TABLE k (v)", "INSERT INTO k VALUES (1)"});
  // kBytes is 8 << 20, or 8388608 bytes, of temporary storage per twin.
  constexpr std::uint64_t kBytes = 8u << 20;
  // The disk fills long before this limit, however slow the machine; the
  // time limit has a twin of its own.
  auto roomy =
      NewSQLiteManager(uuid_ + "-ro", path, true, true, {std::chrono::seconds(120), kBytes});
  ASSERT_TRUE(roomy.ok()) << roomy.error().message();
  open_.push_back(*roomy);
  auto twin =
      NewSQLiteManager(uuid_ + "-ro", path, true, true, {std::chrono::milliseconds(2000), kBytes});
  ASSERT_TRUE(twin.ok()) << twin.error().message();
  open_.push_back(*twin);
  auto ctx = Context::Background();
  // UNION, unlike UNION ALL, keeps rows to remove duplicates, and each row carries a 100000-byte
  // blob, so 8388608 bytes hold fewer than 84 of them before the disk is reported full.
  DBResult full = (*roomy)->Execute(
      ctx,
      "WITH RECURSIVE c(x, b) AS (SELECT 1, zeroblob(100000) UNION SELECT x + 1, b FROM c) "
      "SELECT count(*) FROM c",
      {});
  EXPECT_EQ(full.resultCode, "ERROR");
  EXPECT_NE(full.message.find("full"), std::string::npos) << full.message;
  // Nothing is still counted against the bound once the failed statement ends.
  EXPECT_EQ(sqliteTempBoundInUse(kBytes), 0u);

  // This query never stops on its own, so it ends only at the 2-second limit, whose message names
  // that limit. The twin must answer the next call.
  DBResult slow = (*twin)->Execute(
      ctx, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) FROM c",
      {});
  EXPECT_EQ(slow.resultCode, "ERROR");
  EXPECT_EQ(slow.message, "The statement ran longer than 2 seconds, the limit on a read-only AI "
                          "connection, and was stopped.");
  EXPECT_EQ((*twin)->Execute(ctx, "SELECT v FROM k", {}).resultCode, "OK");
}

} // namespace
} // namespace vex
