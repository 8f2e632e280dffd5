/*
 * Integration tests of GetDatabaseInfo on MySQL against a server named by the VEX_MYSQL_*
 * environment variables. Each test that needs tables builds a fresh database named after itself,
 * runs its DDL there, and checks the tables, views, columns, keys, indexes, triggers and routines
 * reported. Every manager opened is kept in open_ so TearDown can drop the built database through
 * the first one and then close them all.
 */
#include "backend/service/mysql/mysql_catalog.h"

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "backend/service/mysql/mysql_manager.h"
#include "support/test_env.h"

namespace vex {
namespace {

// A database of its own, so that nothing else the tests create shows up; one
// per test, as the tests of this file may run at the same time.
class MySQLCatalogTest : public ::testing::Test {
protected:
  // Unset variables become empty strings. The database name appends the test name lowercased, with
  // each non-alphanumeric character turned into '_'. For example, TriggersAndRoutines gives
  // vex_test_catalog_triggersandroutines.
  void SetUp() override {
    auto env = [](const char *name) { return testing::ServerEnv(name).value_or(""); };
    host_ = env("VEX_MYSQL_HOST");
    port_ = env("VEX_MYSQL_PORT");
    user_ = env("VEX_MYSQL_USER");
    password_ = env("VEX_MYSQL_PASSWORD");
    db_ = env("VEX_MYSQL_DB");
    catalogDB_ = "vex_test_catalog_";
    for (char c : std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())) {
      catalogDB_ +=
          static_cast<char>(std::isalnum(static_cast<unsigned char>(c)) ? std::tolower(c) : '_');
    }
  }
  // The drop runs only if Build ran, through open_.front(), which is the admin connection Build
  // opened on db_ first; its result is ignored.
  void TearDown() override {
    if (built_ && !open_.empty()) {
      (void)open_.front()->Execute(Context::Background(), "DROP DATABASE IF EXISTS " + catalogDB_,
                                   {});
    }
    for (auto &m : open_) {
      m->Close();
    }
  }

  // port_ must hold a number, as std::stoll throws otherwise. A failed open marks the test failed
  // and returns null.
  std::shared_ptr<MySQLManager> Open(const std::string &db) {
    auto m = NewMySQLManager("catalog", host_, std::stoll(port_), db, user_, SecretBytes(password_),
                             false, std::nullopt);
    EXPECT_TRUE(m.ok()) << m.error().message();
    if (!m.ok()) {
      return nullptr;
    }
    open_.push_back(*m);
    return *m;
  }

  // A fresh catalogue database built by the statements.
  std::shared_ptr<MySQLManager> Build(const std::vector<std::string> &statements) {
    auto admin = Open(db_);
    if (!admin) {
      return nullptr;
    }
    built_ = true;
    for (const std::string &sql : {"DROP DATABASE IF EXISTS " + catalogDB_,
                                   "CREATE DATABASE " + catalogDB_ + " CHARACTER SET utf8mb4"}) {
      DBResult r = admin->Execute(Context::Background(), sql, {});
      EXPECT_NE(r.resultCode, kRCError) << sql << ": " << r.message;
    }
    auto m = Open(catalogDB_);
    if (!m) {
      return nullptr;
    }
    for (const std::string &sql : statements) {
      DBResult r = m->Execute(Context::Background(), sql, {});
      EXPECT_NE(r.resultCode, kRCError) << sql << ": " << r.message;
    }
    return m;
  }

  // Looks only in the first schema and records a failure when the table is missing.
  static const TableInfo *Table(const DatabaseInfo &info, const std::string &name) {
    for (const TableInfo &t : info.schemas.at(0).tables) {
      if (t.name == name) {
        return &t;
      }
    }
    ADD_FAILURE() << "no table " << name;
    return nullptr;
  }
  // Indexes share the columns list with real columns, so a match needs both the name and the index
  // role; a column and an index may share a name.
  static const ColumnInfo *Column(const TableInfo &t, const std::string &name, bool index = false) {
    for (const ColumnInfo &c : t.columns) {
      if (c.name == name && (c.columnType == kColumnRoleIndex) == index) {
        return &c;
      }
    }
    ADD_FAILURE() << "no " << (index ? "index " : "column ") << name << " in " << t.name;
    return nullptr;
  }

  std::string host_, port_, user_, password_, db_, catalogDB_;
  bool built_ = false;
  std::vector<std::shared_ptr<MySQLManager>> open_;
};

#define REQUIRE_MYSQL()                                                                            \
  VEX_REQUIRE_ENV(host, "VEX_MYSQL_HOST");                                                         \
  (void)host

// Tables and views come back sorted by name in a single schema named after the database, with no
// tables directly on the database.
TEST_F(MySQLCatalogTest, TablesColumnsKeysAndIndexes) {
  REQUIRE_MYSQL();
  auto m = Build({
      "CREATE TABLE parent (x INT NOT NULL, y INT NOT NULL, label VARCHAR(10) DEFAULT '', "
      "plain INT, null_default INT DEFAULT NULL, null_word VARCHAR(4) DEFAULT 'NULL', "
      "PRIMARY KEY (x, y))",
      "CREATE TABLE child (id INT NOT NULL AUTO_INCREMENT, a INT NOT NULL, b INT NOT NULL, "
      "`odd,name` INT, note TEXT, PRIMARY KEY (id, a), "
      "CONSTRAINT fk_ab FOREIGN KEY (a, b) REFERENCES parent (x, y) ON DELETE CASCADE, "
      "UNIQUE INDEX u_ba (b, a), INDEX i_odd (`odd,name`), FULLTEXT INDEX ft_note (note))",
      "CREATE VIEW v_child AS SELECT id, a FROM child",
  });
  ASSERT_TRUE(m);
  auto info = m->GetDatabaseInfo(Context::Background());
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->name, catalogDB_);
  EXPECT_EQ(info->nodeType, kNodeDatabase);
  EXPECT_TRUE(info->tables.empty());
  ASSERT_EQ(info->schemas.size(), 1u);
  const SchemaInfo &schema = info->schemas[0];
  EXPECT_EQ(schema.name, catalogDB_);
  std::vector<std::string> names;
  for (const TableInfo &t : schema.tables) {
    names.push_back(t.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"child", "parent", "v_child"}));
  EXPECT_TRUE(info->builtinFunctions.empty());

  const TableInfo *child = Table(*info, "child");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->type, "r");
  EXPECT_EQ(child->schemaOid, catalogDB_);
  // tableOid is the database name and the table name joined by '/'.
  EXPECT_EQ(child->tableOid, std::string(catalogDB_) + "/child");
  EXPECT_TRUE(child->triggers.empty());

  const ColumnInfo *id = Column(*child, "id");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->type, "INT");
  EXPECT_EQ(id->columnType, kColumnRolePrimaryKey);
  EXPECT_EQ(id->attnum, 1);
  EXPECT_EQ(id->isIdentity, true);
  EXPECT_EQ(id->hasDefault, false);
  EXPECT_EQ(id->isForeign, false);
  EXPECT_FALSE(id->foreignKeys);
  EXPECT_EQ(id->nullable, false);

  // In the primary key and in the foreign key at once.
  const ColumnInfo *a = Column(*child, "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->columnType, kColumnRolePrimaryKey);
  EXPECT_EQ(a->isPrimary, true);
  EXPECT_EQ(a->isForeign, true);
  ASSERT_TRUE(a->foreignKeys);
  ASSERT_EQ(a->foreignKeys->size(), 1u);
  const ColumnFKInfo &fk = (*a->foreignKeys)[0];
  EXPECT_EQ(fk.name, "fk_ab");
  EXPECT_EQ(fk.schema, catalogDB_);
  EXPECT_EQ(fk.table, "parent");
  EXPECT_EQ(fk.columns, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(fk.deleteAction, "CASCADE");
  // No ON UPDATE clause was given, and the action reads back as RESTRICT.
  EXPECT_EQ(fk.updateAction, "RESTRICT");
  const ColumnInfo *b = Column(*child, "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->columnType, kColumnRoleForeignKey);
  ASSERT_TRUE(b->foreignKeys);
  EXPECT_EQ((*b->foreignKeys)[0].columns, (std::vector<std::string>{"x", "y"}));
  const ColumnInfo *note = Column(*child, "note");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->type, "TEXT");
  EXPECT_EQ(note->columnType, kColumnRoleColumn);

  // Columns first, then the indexes in name order, the primary key left out.
  std::vector<std::string> indexes;
  bool columnsDone = false;
  for (const ColumnInfo &c : child->columns) {
    if (c.columnType == kColumnRoleIndex) {
      columnsDone = true;
      indexes.push_back(c.name);
    } else {
      EXPECT_FALSE(columnsDone) << c.name << " after an index";
    }
  }
  // The foreign key's own index fk_ab is listed, the primary key is not, and the FULLTEXT index
  // still reports type BTREE.
  EXPECT_EQ(indexes, (std::vector<std::string>{"fk_ab", "ft_note", "i_odd", "u_ba"}));
  const ColumnInfo *uba = Column(*child, "u_ba", true);
  ASSERT_TRUE(uba);
  EXPECT_EQ(uba->type, "BTREE");
  EXPECT_EQ(uba->columns, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(uba->isUnique, true);
  EXPECT_EQ(uba->nullable, false);
  EXPECT_EQ(uba->tableOid, child->tableOid);
  EXPECT_FALSE(uba->attnum);
  EXPECT_FALSE(uba->isPrimary);
  const ColumnInfo *odd = Column(*child, "i_odd", true);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->columns, (std::vector<std::string>{"odd,name"}));
  EXPECT_EQ(odd->isUnique, false);
  const ColumnInfo *ft = Column(*child, "ft_note", true);
  ASSERT_TRUE(ft);
  EXPECT_EQ(ft->type, "BTREE");

  const TableInfo *parent = Table(*info, "parent");
  ASSERT_TRUE(parent);
  struct DefaultCase {
    const char *column;
    bool nullable;
    bool hasDefault;
  };
  // A DEFAULT NULL is not counted as a default, while an empty string or the text 'NULL' is.
  const DefaultCase defaults[] = {
      {"x", false, false},       {"label", true, true}, // the empty string is a default
      {"plain", true, false},    {"null_default", true, false},
      {"null_word", true, true}, // the text NULL
  };
  for (const DefaultCase &c : defaults) {
    SCOPED_TRACE(c.column);
    const ColumnInfo *col = Column(*parent, c.column);
    ASSERT_TRUE(col);
    EXPECT_EQ(col->nullable, c.nullable);
    EXPECT_EQ(col->hasDefault, c.hasDefault);
  }
  const ColumnInfo *x = Column(*parent, "x");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->isPrimary, true);
  EXPECT_EQ(x->isForeign, false);
  // parent has only its primary key, which is left out of the index entries, so none appear.
  EXPECT_EQ(std::count_if(parent->columns.begin(), parent->columns.end(),
                          [](const ColumnInfo &c) { return c.columnType == kColumnRoleIndex; }),
            0);

  const TableInfo *view = Table(*info, "v_child");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->type, "v");
  ASSERT_EQ(view->columns.size(), 2u);
  EXPECT_EQ(view->columns[0].name, "id");
  EXPECT_EQ(view->columns[1].name, "a");
}

// Functions and procedures are both listed in builtinFunctions, sorted by name. Triggers are
// sorted by name too, so t_ai comes before t_bi although t_bi was created first.
TEST_F(MySQLCatalogTest, TriggersAndRoutines) {
  REQUIRE_MYSQL();
  auto m = Build({
      "CREATE TABLE t (a INT)",
      "CREATE TABLE audit (a INT)",
      "CREATE TRIGGER t_bi BEFORE INSERT ON t FOR EACH ROW SET NEW.a = NEW.a + 1",
      "CREATE TRIGGER t_ai AFTER INSERT ON t FOR EACH ROW INSERT INTO audit VALUES (NEW.a)",
      "CREATE PROCEDURE p_two() SELECT 2",
      "CREATE FUNCTION f_one() RETURNS INT DETERMINISTIC RETURN 1",
  });
  ASSERT_TRUE(m);
  auto info = m->GetDatabaseInfo(Context::Background());
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->builtinFunctions, (std::vector<std::string>{"f_one", "p_two"}));
  const TableInfo *t = Table(*info, "t");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->triggers.size(), 2u);
  const TriggerInfo &ai = t->triggers[0];
  EXPECT_EQ(ai.name, "t_ai");
  EXPECT_EQ(ai.events, (std::vector<std::string>{"INSERT"}));
  EXPECT_EQ(ai.timing, "AFTER");
  EXPECT_EQ(ai.orientation, "ROW");
  EXPECT_EQ(ai.definition, "INSERT INTO audit VALUES (NEW.a)");
  EXPECT_TRUE(ai.isEnabled);
  EXPECT_EQ(ai.nodeType, kNodeTrigger);
  EXPECT_TRUE(ai.functionName.empty());
  EXPECT_EQ(t->triggers[1].name, "t_bi");
  EXPECT_EQ(t->triggers[1].timing, "BEFORE");
  const TableInfo *audit = Table(*info, "audit");
  ASSERT_TRUE(audit);
  EXPECT_TRUE(audit->triggers.empty());
}

// With no database selected, one unnamed empty schema is reported.
TEST_F(MySQLCatalogTest, WithoutADatabase) {
  REQUIRE_MYSQL();
  auto m = Open("");
  ASSERT_TRUE(m);
  auto info = m->GetDatabaseInfo(Context::Background());
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->name, "");
  ASSERT_EQ(info->schemas.size(), 1u);
  EXPECT_EQ(info->schemas[0].name, "");
  EXPECT_TRUE(info->schemas[0].tables.empty());
  EXPECT_TRUE(info->builtinFunctions.empty());
}

// Once the manager is closed, reading the catalogue fails.
TEST_F(MySQLCatalogTest, ClosedManager) {
  REQUIRE_MYSQL();
  auto m = Open(db_);
  ASSERT_TRUE(m);
  m->Close();
  EXPECT_FALSE(m->GetDatabaseInfo(Context::Background()).ok());
}

} // namespace
} // namespace vex
