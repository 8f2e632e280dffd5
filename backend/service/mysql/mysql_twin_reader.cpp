#include "backend/service/mysql/mysql_twin_reader.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "backend/platform/text.h"

namespace vex {
namespace {

using Kind = MySQLToken::Kind;

// The server's white space (my_isspace of its character sets).
bool isSpace(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// A word the server reads as a number: digits, 0x and 0b literals, and the
// mantissa of a float ("1e" of "1e+5"). Any other word is a name, even one
// that starts with digits.
bool isNumberWord(std::string_view w) {
  if (w.empty() || !isDigit(static_cast<unsigned char>(w[0]))) {
    return false;
  }
  if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'b')) {
    const std::string_view digits = w.substr(2);
    return std::all_of(digits.begin(), digits.end(), [&](char c) {
      return w[1] == 'b' ? (c == '0' || c == '1') : HexDigitValue(c) >= 0;
    });
  }
  std::size_t k = 0;
  while (k < w.size() && isDigit(static_cast<unsigned char>(w[k]))) {
    ++k;
  }
  if (k < w.size() && (w[k] == 'e' || w[k] == 'E')) {
    ++k;
    while (k < w.size() && isDigit(static_cast<unsigned char>(w[k]))) {
      ++k;
    }
  }
  return k == w.size();
}

std::string refusal(std::string_view what) { return fmt::format("{}{}", kTwinRefuses, what); }

// ------------------------------------------------------------ allowlists

const std::set<std::string, std::less<>> &builtinFunctions() {
  // Built-in functions that compute on their arguments, the session's own
  // identity or the clock. Missing on purpose: LOAD_FILE, the lock, sleep and
  // wait functions, BENCHMARK, sequence functions, replication positions and
  // everything else that reads or changes server state.
  static const std::set<std::string, std::less<>> kNames = {
      "ABS", "ACOS", "ADDDATE", "ADDTIME", "AES_DECRYPT", "AES_ENCRYPT", "ANY_VALUE", "ASCII",
      "ASIN", "ATAN", "ATAN2", "AVG", "BIN", "BIT_AND", "BIT_COUNT", "BIT_LENGTH", "BIT_OR",
      "BIT_XOR", "CASE", "CAST", "CEIL", "CEILING", "CHAR", "CHARACTER_LENGTH", "CHARSET",
      "CHAR_LENGTH", "CHR", "COALESCE", "COERCIBILITY", "COLLATION", "COLUMN_CHECK",
      "COLUMN_CREATE", "COLUMN_EXISTS", "COLUMN_GET", "COLUMN_JSON", "COLUMN_LIST", "COMPRESS",
      "CONCAT", "CONCAT_WS", "CONV", "CONVERT", "CONVERT_TZ", "COS", "COT", "COUNT", "CRC32",
      "CRC32C", "CUME_DIST", "CURDATE", "CURRENT_DATE", "CURRENT_ROLE", "CURRENT_TIME",
      "CURRENT_TIMESTAMP", "CURRENT_USER", "CURTIME", "DATABASE", "DATE", "DATEDIFF", "DATE_ADD",
      "DATE_FORMAT", "DATE_SUB", "DAY", "DAYNAME", "DAYOFMONTH", "DAYOFWEEK", "DAYOFYEAR", "DECODE",
      "DEFAULT", "DEGREES", "DENSE_RANK", "ELT", "ENCODE", "EXP", "EXPORT_SET", "EXTRACT",
      "EXTRACTVALUE", "FIELD", "FIND_IN_SET", "FIRST_VALUE", "FLOOR", "FORMAT", "FORMAT_BYTES",
      "FORMAT_PICO_TIME", "FOUND_ROWS", "FROM_BASE64", "FROM_DAYS", "FROM_UNIXTIME", "GET_FORMAT",
      "GREATEST", "GROUPING", "GROUP_CONCAT", "HEX", "HOUR", "IF", "IFNULL", "INET6_ATON",
      "INET6_NTOA", "INET_ATON", "INET_NTOA", "INSERT", "INSTR", "INTERVAL", "ISNULL", "IS_IPV4",
      "IS_IPV4_COMPAT", "IS_IPV4_MAPPED", "IS_IPV6", "IS_UUID", "JSON_ARRAY", "JSON_ARRAYAGG",
      "JSON_ARRAY_APPEND", "JSON_ARRAY_INSERT", "JSON_ARRAY_INTERSECT", "JSON_COMPACT",
      "JSON_CONTAINS", "JSON_CONTAINS_PATH", "JSON_DEPTH", "JSON_DETAILED", "JSON_EQUALS",
      "JSON_EXISTS", "JSON_EXTRACT", "JSON_INSERT", "JSON_KEYS", "JSON_LENGTH", "JSON_LOOSE",
      "JSON_MERGE", "JSON_MERGE_PATCH", "JSON_MERGE_PRESERVE", "JSON_NORMALIZE", "JSON_OBJECT",
      "JSON_OBJECTAGG", "JSON_OBJECT_FILTER_KEYS", "JSON_OBJECT_TO_ARRAY", "JSON_OVERLAPS",
      "JSON_PRETTY", "JSON_QUERY", "JSON_QUOTE", "JSON_REMOVE", "JSON_REPLACE", "JSON_SCHEMA_VALID",
      "JSON_SEARCH", "JSON_SET", "JSON_STORAGE_FREE", "JSON_STORAGE_SIZE", "JSON_TABLE",
      "JSON_TYPE", "JSON_UNQUOTE", "JSON_VALID", "JSON_VALUE", "LAG", "LAST_DAY", "LAST_INSERT_ID",
      "LAST_VALUE", "LCASE", "LEAD", "LEAST", "LEFT", "LENGTH", "LENGTHB", "LN", "LOCALTIME",
      "LOCALTIMESTAMP", "LOCATE", "LOG", "LOG10", "LOG2", "LOWER", "LPAD", "LTRIM", "MAKEDATE",
      "MAKETIME", "MAKE_SET", "MATCH", "MAX", "MD5", "MEDIAN", "MICROSECOND", "MID", "MIN",
      "MINUTE", "MOD", "MONTH", "MONTHNAME", "NATURAL_SORT_KEY", "NOW", "NTH_VALUE", "NTILE",
      "NULLIF", "NVL", "NVL2", "OCT", "OCTET_LENGTH", "ORD", "PERCENTILE_CONT", "PERCENTILE_DISC",
      "PERCENT_RANK", "PERIOD_ADD", "PERIOD_DIFF", "PI", "POSITION", "POW", "POWER", "QUARTER",
      "QUOTE", "RADIANS", "RAND", "RANDOM_BYTES", "RANK", "REGEXP_INSTR", "REGEXP_LIKE",
      "REGEXP_REPLACE", "REGEXP_SUBSTR", "REPEAT", "REPLACE", "REVERSE", "RIGHT", "ROUND",
      "ROW_COUNT", "ROW_NUMBER", "RPAD", "RTRIM", "SCHEMA", "SECOND", "SEC_TO_TIME", "SESSION_USER",
      "SFORMAT", "SHA", "SHA1", "SHA2", "SIGN", "SIN", "SOUNDEX", "SPACE", "SQRT", "STD", "STDDEV",
      "STDDEV_POP", "STDDEV_SAMP", "STRCMP", "STR_TO_DATE", "SUBDATE", "SUBSTR", "SUBSTRING",
      "SUBSTRING_INDEX", "SUBTIME", "SUM", "SYSDATE", "SYSTEM_USER", "SYS_GUID", "TAN", "TIME",
      "TIMEDIFF", "TIMESTAMP", "TIMESTAMPADD", "TIMESTAMPDIFF", "TIME_FORMAT", "TIME_TO_SEC",
      "TO_BASE64", "TO_CHAR", "TO_DAYS", "TO_SECONDS", "TRIM", "TRIM_ORACLE", "TRUNCATE", "UCASE",
      "UNCOMPRESS", "UNCOMPRESSED_LENGTH", "UNHEX", "UNIX_TIMESTAMP", "UPDATEXML", "UPPER", "USER",
      "UTC_DATE", "UTC_TIME", "UTC_TIMESTAMP", "UUID", "UUID_SHORT", "UUID_TO_BIN", "BIN_TO_UUID",
      "VALUES", "VARIANCE", "VAR_POP", "VAR_SAMP", "VERSION", "WEEK", "WEEKDAY", "WEEKOFYEAR",
      "WEIGHT_STRING", "YEAR", "YEARWEEK",
      // Geometry constructors and accessors; the ST_ and MBR families are
      // admitted by prefix below.
      "AREA", "ASBINARY", "ASTEXT", "ASWKB", "ASWKT", "BOUNDARY", "BUFFER", "CENTROID", "CONTAINS",
      "CONVEXHULL", "CROSSES", "DIMENSION", "DISJOINT", "ENDPOINT", "ENVELOPE", "EQUALS",
      "EXTERIORRING", "GEOMCOLLFROMTEXT", "GEOMCOLLFROMWKB", "GEOMETRYCOLLECTION", "GEOMETRYN",
      "GEOMETRYTYPE", "GEOMFROMTEXT", "GEOMFROMWKB", "GLENGTH", "INTERIORRINGN", "INTERSECTS",
      "ISCLOSED", "ISEMPTY", "ISRING", "ISSIMPLE", "LINEFROMTEXT", "LINEFROMWKB", "LINESTRING",
      "MLINEFROMTEXT", "MPOINTFROMTEXT", "MPOLYFROMTEXT", "MULTILINESTRING", "MULTIPOINT",
      "MULTIPOLYGON", "NUMGEOMETRIES", "NUMINTERIORRINGS", "NUMPOINTS", "OVERLAPS", "POINT",
      "POINTFROMTEXT", "POINTFROMWKB", "POINTN", "POLYFROMTEXT", "POLYFROMWKB", "POLYGON", "SRID",
      "STARTPOINT", "TOUCHES", "WITHIN", "X", "Y"};
  return kNames;
}

// Words of the grammar that a parenthesis may follow without making a call.
const std::set<std::string, std::less<>> &keywordsBeforeParen() {
  static const std::set<std::string, std::less<>> kWords = {
      "AGAINST",   "ALL",     "AND",     "ANY",       "AS",        "BETWEEN",   "BINARY",
      "BY",        "CASE",    "COLUMNS", "DEC",       "DECIMAL",   "DATETIME",  "DISTINCT",
      "DIV",       "DOUBLE",  "ELSE",    "ESCAPE",    "EXCEPT",    "EXISTS",    "FLOAT",
      "FROM",      "GROUP",   "HAVING",  "IN",        "INDEX",     "INTERSECT", "IS",
      "JOIN",      "KEY",     "LATERAL", "LIKE",      "LIMIT",     "MINUS",     "NCHAR",
      "NOT",       "NUMERIC", "OF",      "OFFSET",    "ON",        "OR",        "OVER",
      "PARTITION", "REGEXP",  "RLIKE",   "ROW",       "SELECT",    "SOME",      "STRAIGHT_JOIN",
      "THEN",      "UNION",   "USING",   "VALUE",     "VARBINARY", "VARCHAR",   "WHEN",
      "WHERE",     "WITH",    "XOR",     "RETURNING", "PATH",      "ORDER",     "RECURSIVE"};
  return kWords;
}

// information_schema views that describe the catalogue's structure. Not
// other sessions or the server's internals, and not the views that carry the
// code of routines, views and triggers, which other databases' rows would
// show (the twin's own are there through SHOW CREATE).
const std::set<std::string, std::less<>> &schemaViews() {
  static const std::set<std::string, std::less<>> kViews = {
      "CHARACTER_SETS",   "CHECK_CONSTRAINTS",
      "COLLATIONS",       "COLLATION_CHARACTER_SET_APPLICABILITY",
      "COLUMNS",          "ENGINES",
      "GEOMETRY_COLUMNS", "KEYWORDS",
      "KEY_COLUMN_USAGE", "PARAMETERS",
      "PARTITIONS",       "REFERENTIAL_CONSTRAINTS",
      "SCHEMATA",         "SPATIAL_REF_SYS",
      "SQL_FUNCTIONS",    "STATISTICS",
      "TABLES",           "TABLE_CONSTRAINTS"};
  return kViews;
}

// What SHOW may show: the catalogue of the twin's database and the server's
// character sets, collations and engines; the words after SHOW (and FULL or
// EXTENDED).
bool showAdmitted(std::string_view first, std::string_view second) {
  static const std::set<std::string, std::less<>> kAlone = {
      "TABLES",    "COLUMNS", "FIELDS",   "INDEX",  "INDEXES",   "KEYS",    "TRIGGERS", "CHARSET",
      "COLLATION", "ENGINES", "WARNINGS", "ERRORS", "DATABASES", "SCHEMAS", "TABLE" /* STATUS */};
  static const std::set<std::string, std::less<>> kCreate = {
      "TABLE", "VIEW", "TRIGGER", "PROCEDURE", "FUNCTION", "DATABASE", "SCHEMA"};
  const std::string a = AsciiUpper(first);
  const std::string b = AsciiUpper(second);
  if (a == "TABLE") {
    return b == "STATUS";
  }
  if (kAlone.contains(a)) {
    return true;
  }
  if (a == "CREATE") {
    return kCreate.contains(b);
  }
  if (a == "PROCEDURE" || a == "FUNCTION") {
    return b == "STATUS";
  }
  return (a == "CHARACTER" && b == "SET") || (a == "STORAGE" && b == "ENGINES");
}

// ------------------------------------------------------------ second line

// Names known to reach beyond the data, refused with their own reasons
// before the default rules, which would refuse them too.
std::optional<std::string> knownDangers(const std::vector<MySQLToken> &t) {
  struct Named {
    std::string_view upper;
    std::string_view reason;
  };
  static constexpr Named kWords[] = {
      {"LOAD_FILE", "it reads the server's files"},
      {"GET_LOCK", "its locks outlive the statement"},
      {"RELEASE_LOCK", "its locks outlive the statement"},
      {"RELEASE_ALL_LOCKS", "its locks outlive the statement"},
      {"IS_FREE_LOCK", "its locks outlive the statement"},
      {"IS_USED_LOCK", "its locks outlive the statement"},
      {"PROCESSLIST", "it reveals other sessions' statements"},
  };
  static constexpr Named kSchemas[] = {
      {"MYSQL", "it holds the server's credentials"},
      {"PERFORMANCE_SCHEMA", "it reveals other sessions' statements"},
      {"SYS", "it reveals other sessions' statements"},
  };
  static constexpr Named kShows[] = {
      {"GRANTS", "it reveals credentials"},
      {"PROCESSLIST", "it reveals other sessions' statements"},
      {"ENGINE", "it reveals other sessions' statements"},
      {"BINLOG", "it reveals other sessions' statements"},
      {"RELAYLOG", "it reveals other sessions' statements"},
      {"EXPLAIN", "it reveals other sessions' statements"},
      {"ANALYZE", "it reveals other sessions' statements"},
  };
  auto nameAt = [&](std::size_t k) -> std::string_view {
    return k < t.size() && (t[k].kind == Kind::kName || t[k].kind == Kind::kQuotedName)
               ? std::string_view(t[k].text)
               : std::string_view();
  };
  auto punctAt = [&](std::size_t k, char c) {
    return k < t.size() && t[k].kind == Kind::kPunct && t[k].text[0] == c;
  };
  for (std::size_t k = 0; k < t.size(); ++k) {
    const std::string_view w = nameAt(k);
    if (w.empty()) {
      continue;
    }
    for (const Named &n : kWords) {
      if (AsciiEqualFold(w, n.upper)) {
        return refusal(fmt::format("{}: {}", n.upper, n.reason));
      }
    }
    if (punctAt(k + 1, '.')) {
      for (const Named &n : kSchemas) {
        if (AsciiEqualFold(w, n.upper)) {
          return refusal(fmt::format("the {} schema: {}", AsciiLower(n.upper), n.reason));
        }
      }
    }
    if (AsciiEqualFold(w, "SHOW")) {
      std::size_t next = k + 1;
      if (AsciiEqualFold(nameAt(next), "FULL")) {
        ++next;
      }
      for (const Named &n : kShows) {
        if (AsciiEqualFold(nameAt(next), n.upper)) {
          return refusal(fmt::format("SHOW {}: {}", n.upper, n.reason));
        }
      }
      if (AsciiEqualFold(nameAt(next), "CREATE") && (AsciiEqualFold(nameAt(next + 1), "USER") ||
                                                     AsciiEqualFold(nameAt(next + 1), "SERVER"))) {
        return refusal(
            fmt::format("SHOW CREATE {}: it reveals credentials", AsciiUpper(nameAt(next + 1))));
      }
    }
    if (AsciiEqualFold(w, "INTO") &&
        (AsciiEqualFold(nameAt(k + 1), "OUTFILE") || AsciiEqualFold(nameAt(k + 1), "DUMPFILE"))) {
      return refusal(
          fmt::format("INTO {}: it writes a file on the server", AsciiUpper(nameAt(k + 1))));
    }
  }
  return std::nullopt;
}

// ------------------------------------------------------------ default rules

class TwinRules {
public:
  TwinRules(const std::vector<MySQLToken> &t, const MySQLTwinScope &scope) : t_(t), scope_(scope) {}

  std::optional<std::string> Check() {
    if (auto r = statementKind()) {
      return r;
    }
    for (std::size_t k = 0; k < t_.size(); ++k) {
      if (auto r = at(k)) {
        return r;
      }
    }
    return std::nullopt;
  }

private:
  bool isName(std::size_t k) const {
    return k < t_.size() && (t_[k].kind == Kind::kName || t_[k].kind == Kind::kQuotedName);
  }
  bool isWord(std::size_t k, std::string_view upper) const {
    return k < t_.size() && t_[k].kind == Kind::kName && AsciiEqualFold(t_[k].text, upper);
  }
  bool isPunct(std::size_t k, char c) const {
    return k < t_.size() && t_[k].kind == Kind::kPunct && t_[k].text[0] == c;
  }
  std::string_view word(std::size_t k) const {
    return k < t_.size() && t_[k].kind == Kind::kName ? std::string_view(t_[k].text)
                                                      : std::string_view();
  }

  // A visible database other than the twin's own that the name may mean.
  bool namesOtherDatabase(std::string_view name) const {
    // A server whose names ignore case folds letters beyond ASCII too, which
    // this comparison cannot follow: such a name is taken for another
    // database unless it is the twin's own, byte for byte.
    if (name != scope_.database &&
        std::any_of(name.begin(), name.end(), [](char c) { return (c & 0x80) != 0; })) {
      return true;
    }
    return std::any_of(scope_.databases.begin(), scope_.databases.end(), [&](const std::string &d) {
      return d != scope_.database && AsciiEqualFold(d, name);
    });
  }
  bool isOwnDatabase(std::string_view name) const {
    return !scope_.database.empty() && AsciiEqualFold(name, scope_.database) &&
           !namesOtherDatabase(name);
  }
  bool isOwnFunction(std::string_view name) const {
    return std::any_of(scope_.functions.begin(), scope_.functions.end(),
                       [&](const std::string &f) { return AsciiEqualFold(f, name); });
  }

  std::string otherDatabase(std::string_view name) const {
    return refusal(fmt::format("the database {}: a twin reads only its own database{}", name,
                               scope_.database.empty() ? "" : " " + scope_.database));
  }

  std::optional<std::string> statementKind() {
    if (t_.empty()) {
      return std::nullopt;
    }
    const std::string first = AsciiUpper(word(0));
    if (isPunct(0, '(') || first == "SELECT" || first == "WITH" || first == "VALUES" ||
        first == "TABLE") {
      return std::nullopt;
    }
    if (first == "SHOW") {
      catalogueStatement_ = true;
      std::size_t next = 1;
      while (isWord(next, "FULL") || isWord(next, "EXTENDED")) {
        ++next;
      }
      if (!showAdmitted(word(next), word(next + 1))) {
        return refusal(fmt::format(
            "SHOW {}{}: a twin shows only its database's catalogue and the server's character "
            "sets, collations and engines",
            AsciiUpper(word(next)),
            word(next + 1).empty() ? "" : " " + AsciiUpper(word(next + 1))));
      }
      return std::nullopt;
    }
    if (first == "EXPLAIN" || first == "DESCRIBE" || first == "DESC") {
      for (std::size_t k = 1; k + 1 < t_.size(); ++k) {
        if (isWord(k, "FOR") && isWord(k + 1, "CONNECTION")) {
          return refusal(
              fmt::format("{} FOR CONNECTION: it reveals other sessions' statements", first));
        }
      }
      catalogueStatement_ = !(isWord(1, "SELECT") || isWord(1, "WITH") || isPunct(1, '('));
      return std::nullopt;
    }
    return refusal(fmt::format("the statement {}: a twin runs only queries",
                               first.empty() ? t_[0].text : first));
  }

  std::optional<std::string> at(std::size_t k) {
    if (isPunct(k, ';') && k + 1 < t_.size()) {
      return refusal("several statements in one text");
    }
    if (isWord(k, "NEXT") && isWord(k + 1, "VALUE") && isWord(k + 2, "FOR")) {
      return refusal("NEXT VALUE FOR: it moves a sequence");
    }
    if ((isWord(k, "FOR") && (isWord(k + 1, "UPDATE") || isWord(k + 1, "SHARE"))) ||
        (isWord(k, "LOCK") && isWord(k + 1, "IN") && isWord(k + 2, "SHARE"))) {
      return refusal("locking reads: their locks hold back the source's own writes");
    }
    if (!isName(k)) {
      return std::nullopt;
    }
    if (k > 0 && isPunct(k - 1, '.')) {
      // Inside a chain: the chain's start has checked it.
      return std::nullopt;
    }
    if (isPunct(k + 1, '.')) {
      return chain(k);
    }
    if (catalogueStatement_ && namesOtherDatabase(t_[k].text)) {
      return otherDatabase(t_[k].text);
    }
    if (isPunct(k + 1, '(')) {
      return call(k);
    }
    return std::nullopt;
  }

  // db.table, db.table.column, table.column, db.function(...).
  std::optional<std::string> chain(std::size_t k) {
    std::vector<std::string_view> parts{t_[k].text};
    std::size_t end = k;
    while (isPunct(end + 1, '.') && end + 2 < t_.size() &&
           (isName(end + 2) || t_[end + 2].kind == Kind::kNumber || isPunct(end + 2, '*'))) {
      end += 2;
      parts.push_back(t_[end].text);
    }
    const std::string_view head = parts[0];
    const bool isCall = isPunct(end + 1, '(');
    if (parts.size() >= 2 && AsciiEqualFold(parts.back(), "NEXTVAL")) {
      return refusal("NEXTVAL: it moves a sequence");
    }
    if (AsciiEqualFold(head, "information_schema") && parts.size() >= 2 && !isCall) {
      if (!schemaViews().contains(AsciiUpper(parts[1]))) {
        return refusal(fmt::format("information_schema.{}: a twin reads only the catalogue views "
                                   "of information_schema, not other sessions or the server's "
                                   "internals",
                                   parts[1]));
      }
      return std::nullopt;
    }
    if (scope_.database == head || isOwnDatabase(head)) {
      if (isCall && parts.size() == 2 && !isOwnFunction(parts[1])) {
        return refusal(fmt::format("the function {}.{}: it is no stored function of the twin's "
                                   "database that reads only",
                                   head, parts[1]));
      }
      return std::nullopt;
    }
    if (namesOtherDatabase(head) || parts.size() >= 3 || isCall) {
      return otherDatabase(head);
    }
    return std::nullopt;
  }

  std::optional<std::string> call(std::size_t k) {
    const MySQLToken &name = t_[k];
    if (k > 0 && (isWord(k - 1, "AS") || isPunct(k - 1, ')'))) {
      return std::nullopt; // the column list of a derived table or a CTE
    }
    if (isCTEName(k)) {
      return std::nullopt;
    }
    const std::string upper = AsciiUpper(name.text);
    if (name.kind == Kind::kName && keywordsBeforeParen().contains(upper)) {
      return std::nullopt;
    }
    if (builtinFunctions().contains(upper) || upper.starts_with("ST_") ||
        upper.starts_with("MBR")) {
      return std::nullopt;
    }
    // An unqualified call reaches a built-in function before a stored one of
    // the same name, so these stay refused whatever the database defines.
    static const std::set<std::string, std::less<>> kWaits = {"BENCHMARK",
                                                              "LASTVAL",
                                                              "MASTER_GTID_WAIT",
                                                              "MASTER_POS_WAIT",
                                                              "NEXTVAL",
                                                              "SETVAL",
                                                              "SLEEP",
                                                              "SOURCE_POS_WAIT",
                                                              "WAIT_FOR_EXECUTED_GTID_SET",
                                                              "WAIT_UNTIL_SQL_THREAD_AFTER_GTIDS"};
    if (!kWaits.contains(upper) && isOwnFunction(name.text)) {
      return std::nullopt;
    }
    return refusal(fmt::format("the function {}: a twin calls only built-in functions that "
                               "compute on their arguments and the stored functions of its "
                               "database that modify no data",
                               name.text));
  }

  // "name (columns) AS (": a common table expression with a column list.
  bool isCTEName(std::size_t k) const {
    int depth = 0;
    for (std::size_t j = k + 1; j < t_.size(); ++j) {
      if (isPunct(j, '(')) {
        ++depth;
      } else if (isPunct(j, ')') && --depth == 0) {
        return isWord(j + 1, "AS") && isPunct(j + 2, '(');
      }
    }
    return false;
  }

  const std::vector<MySQLToken> &t_;
  const MySQLTwinScope &scope_;
  // SHOW, DESCRIBE and EXPLAIN of a table may name a database without a dot.
  bool catalogueStatement_ = false;
};

} // namespace

bool mysqlOpensDashComment(unsigned char c) { return c <= 0x20 || c == 0x7F; }

bool mysqlIsWordByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c >= 0x80;
}

MySQLLexed mysqlLex(std::string_view s, MySQLReading reading) {
  MySQLLexed out;
  auto at = [&](std::size_t k) -> unsigned char {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : 0;
  };
  if (s.find('\0') != std::string_view::npos) {
    out.refusal = refusal("a NUL byte in the text: the server reads it by rules of its own");
    return out;
  }
  // A quoted string or name from the quote at i; false when it never ends.
  auto quoted = [&](std::size_t &i, char q, bool escapes, std::string &text) {
    ++i;
    while (i < s.size()) {
      const char c = s[i];
      if (escapes && c == '\\') {
        text += s.substr(i, 2);
        i += 2;
      } else if (c == q) {
        if (at(i + 1) != static_cast<unsigned char>(q)) {
          ++i;
          return true;
        }
        text += q;
        i += 2;
      } else {
        text += c;
        ++i;
      }
    }
    return false;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = at(i);
    if (isSpace(c)) {
      ++i;
    } else if (c == '#' || (c == '-' && at(i + 1) == '-' && mysqlOpensDashComment(at(i + 2)))) {
      const std::size_t end = s.find('\n', i);
      i = end == std::string_view::npos ? s.size() : end + 1;
    } else if (c == '/' && at(i + 1) == '*') {
      if (at(i + 2) == '!' || (at(i + 2) == 'M' && at(i + 3) == '!')) {
        out.refusal = refusal("versioned comments (/*! and /*M!): the server may run their text");
        return out;
      }
      if (at(i + 2) == '+') {
        out.refusal = refusal("optimizer hints (/*+): they can lift the statement's time limit");
        return out;
      }
      const std::size_t end = s.find("*/", i + 2);
      if (end == std::string_view::npos) {
        out.refusal = refusal("an unterminated comment");
        return out;
      }
      i = end + 2;
    } else if (c == '\'' || c == '"' || c == '`') {
      const bool name = c == '`' || (c == '"' && reading.ansiQuotes);
      std::string text;
      if (!quoted(i, static_cast<char>(c), !name && !reading.noBackslashEscapes, text)) {
        out.refusal = refusal(fmt::format("an unterminated {} quote", static_cast<char>(c)));
        return out;
      }
      out.tokens.push_back({name ? Kind::kQuotedName : Kind::kString, std::move(text)});
    } else if (c == '@') {
      out.tokens.push_back({Kind::kPunct, "@"});
      ++i;
      if (at(i) == '@') {
        out.tokens.push_back({Kind::kPunct, "@"});
        ++i;
      }
      const std::size_t start = i;
      while (i < s.size() && mysqlIsWordByte(at(i))) {
        ++i;
      }
      if (i > start) {
        out.tokens.push_back({Kind::kVariable, std::string(s.substr(start, i - start))});
      }
    } else if (mysqlIsWordByte(c)) {
      const std::size_t start = i;
      while (i < s.size() && mysqlIsWordByte(at(i))) {
        ++i;
      }
      std::string w(s.substr(start, i - start));
      const bool afterDot = !out.tokens.empty() && out.tokens.back().kind == Kind::kPunct &&
                            out.tokens.back().text == ".";
      out.tokens.push_back({isNumberWord(w) && !afterDot ? Kind::kNumber : Kind::kName, w});
    } else {
      out.tokens.push_back({Kind::kPunct, std::string(1, static_cast<char>(c))});
      ++i;
    }
  }
  return out;
}

MySQLReading mysqlReadingOf(std::string_view sqlMode) {
  MySQLReading r;
  std::size_t start = 0;
  while (start <= sqlMode.size()) {
    std::size_t end = sqlMode.find(',', start);
    if (end == std::string_view::npos) {
      end = sqlMode.size();
    }
    const std::string_view m = TrimAsciiSpace(sqlMode.substr(start, end - start));
    r.ansiQuotes = r.ansiQuotes || AsciiEqualFold(m, "ANSI_QUOTES") || AsciiEqualFold(m, "ANSI");
    r.noBackslashEscapes = r.noBackslashEscapes || AsciiEqualFold(m, "NO_BACKSLASH_ESCAPES");
    start = end + 1;
  }
  return r;
}

std::optional<std::string> mysqlTwinRefusal(std::string_view sql, const MySQLTwinScope &scope) {
  for (std::string_view schema : {"mysql", "performance_schema", "sys", "information_schema"}) {
    if (AsciiEqualFold(scope.database, schema)) {
      return refusal(fmt::format("the {} schema as its database", schema));
    }
  }
  MySQLLexed lexed = mysqlLex(sql, scope.reading);
  if (lexed.refusal) {
    return lexed.refusal;
  }
  if (auto r = knownDangers(lexed.tokens)) {
    return r;
  }
  return TwinRules(lexed.tokens, scope).Check();
}

} // namespace vex
