/*
 * Exposes a CSV, Parquet or XLSX file as DuckDB views by picking view names, quoting every name,
 * path and sheet, and running the CREATE OR REPLACE VIEW statements that viewStatement builds.
 * NewFileDBManager validates the path and opens a database file, or an in-memory one. It then
 * creates one view per chosen sheet or a single view for the file, runs the optional ETag step and
 * hands the pool to a DuckDBManager. addFileView adds one more view to an open pool through
 * buildFileViewSQL. Within one call, names are kept apart by ViewNameSet, which compares ASCII
 * case-insensitively, and by uniqueViewName's numeric suffixes.
 */
#include "backend/service/duckdb/file_views.h"

#include <cstdio>

#include "backend/platform/sql/sql_pool.h"
#include "backend/platform/text.h"
#include "backend/platform/utf8.h"
#include "backend/service/answer_texts.h"
#include "backend/service/duckdb/duckdb_manager.h"
#include "backend/service/quote.h"
#include "backend/service/sql_text.h"

namespace vex {
namespace {

constexpr std::string_view kDefaultViewName = "data";
// The bare name plus the suffixes _2 up to _1001 give 1001 candidates.
constexpr int kMaxViewNameSuffix = 1001;

bool asciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Length of the UTF-8 sequence that starts at s[i]; 1 for a stray byte.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  // Sizes the sequence from its lead byte, so C3 A9 ("é") gives 2. A truncated or invalid sequence
  // gives 1, so each bad byte is handled on its own.
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80           ? 1
                  : (c >> 5) == 0x6  ? 2
                  : (c >> 4) == 0xE  ? 3
                  : (c >> 3) == 0x1E ? 4
                                     : 1;
  if (i + n > s.size() || !IsValidUTF8(s.substr(i, n))) {
    return 1;
  }
  return n;
}

// A name between double quotes for a message, with the quote, the backslash
// and unprintable characters escaped, so that a name holding a NUL or a line
// break still reads as one line.
std::string quoteForMessage(std::string_view s) {
  // For example, a"b followed by a line break becomes "a\"b\n", quotes included.
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = utf8Length(s, i);
    char buf[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && n == 1)) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      // The C1 controls U+0080 to U+009F.
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(s[i + 1]));
      out += buf;
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

Error wrapped(std::string prefix, const Error &cause) { return Error::Wrap(prefix, cause); }

// The view statement of a "file" source or AddFile for one extension.
// sheetClause is empty or ", sheet = '...'" plus the range for connects.
Result<std::string> viewStatement(std::string_view ext, const std::string &name,
                                  const std::string &path, const std::string &sheetClause) {
  // name and path arrive already quoted, and ext comes lowercased from duckDBFileExtension.
  if (ext == ".csv") {
    return "CREATE OR REPLACE VIEW " + name + " AS SELECT * FROM read_csv(" + path +
           ", union_by_name=true);";
  }
  if (ext == ".parquet") {
    return "CREATE OR REPLACE VIEW " + name + " AS SELECT * FROM read_parquet(" + path +
           ", union_by_name=true);";
  }
  if (ext == ".xlsx") {
    // sheetClause goes straight after the path, inside the read_xlsx call.
    return "CREATE OR REPLACE VIEW " + name + " AS SELECT * FROM read_xlsx(" + path + sheetClause +
           ", ignore_errors=true);";
  }
  return Error("unsupported file extension: " + std::string(ext));
}

} // namespace

std::string duckDBFileExtension(std::string_view path) {
  // The extension is everything from the last dot, lowercased: "a/B.CSV" gives ".csv". A dot only
  // in a directory, as in "d.v/file", or no dot at all gives an empty string.
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) {
    return {};
  }
  return AsciiLower(path.substr(dot));
}

std::string sanitizeSheetToViewName(std::string_view sheet) {
  std::string out;
  for (std::size_t i = 0; i < sheet.size();) {
    auto c = static_cast<unsigned char>(sheet[i]);
    std::size_t n = utf8Length(sheet, i);
    // Each character, with a whole UTF-8 sequence counting as one, stays as it is if it is an
    // ASCII letter, digit or underscore, and otherwise becomes a single '_'.
    out += (asciiAlnum(c) || c == '_') ? static_cast<char>(c) : '_';
    i += n;
  }
  // Leading and trailing underscores are trimmed, an empty or all-underscore result becomes
  // "sheet", and a leading digit gets a '_' in front. For example, "Über 2" becomes "_ber_2" and
  // then "ber_2", and "2 Q" becomes "_2_Q".
  std::size_t b = out.find_first_not_of('_');
  if (b == std::string::npos) {
    return "sheet";
  }
  out = out.substr(b, out.find_last_not_of('_') - b + 1);
  if (out[0] >= '0' && out[0] <= '9') {
    out.insert(out.begin(), '_');
  }
  return out;
}

bool ViewNameSet::contains(std::string_view name) const {
  // ASCII case folding makes "Data" and "data" count as the same name.
  return folded_.count(AsciiLower(name)) != 0;
}

void ViewNameSet::insert(std::string_view name) { folded_.insert(AsciiLower(name)); }

Result<std::string> uniqueViewName(const std::string &name, ViewNameSet &used) {
  // Returns the first free name among name, name_2 up to name_1001, and records it in used so that
  // later calls skip it.
  for (int i = 1; i <= kMaxViewNameSuffix; ++i) {
    std::string candidate = i == 1 ? name : name + "_" + std::to_string(i);
    if (!used.contains(candidate)) {
      used.insert(candidate);
      return candidate;
    }
  }
  return Error("too many view name collisions for " + quoteForMessage(name));
}

Result<std::string> resolveSingleViewName(const std::string &tableName, ViewNameSet &used) {
  std::string name = tableName.empty() ? std::string(kDefaultViewName) : tableName;
  auto quoted = QuoteIdent(name);
  if (!quoted.ok()) {
    return wrapped("invalid table name: ", quoted.error());
  }
  // Records the unquoted name, while the caller gets the quoted one.
  used.insert(name);
  return quoted;
}

Result<std::string> buildFileViewSQL(std::string_view path, std::string_view tableName,
                                     std::string_view sheet) {
  auto quotedPath = QuoteLiteral(path);
  if (!quotedPath.ok()) {
    return wrapped("invalid file path: ", quotedPath.error());
  }
  auto quotedName = QuoteIdent(tableName.empty() ? kDefaultViewName : tableName);
  if (!quotedName.ok()) {
    return wrapped("invalid table name: ", quotedName.error());
  }
  std::string ext = duckDBFileExtension(path);
  std::string sheetClause;
  // The sheet is used only for .xlsx and ignored for other files; unlike createFileViews, no range
  // is added.
  if (ext == ".xlsx" && !sheet.empty()) {
    auto quotedSheet = QuoteLiteral(sheet);
    if (!quotedSheet.ok()) {
      return wrapped("invalid sheet name: ", quotedSheet.error());
    }
    sheetClause = ", sheet = " + *quotedSheet;
  }
  return viewStatement(ext, *quotedName, *quotedPath, sheetClause);
}

Status execFileView(const std::shared_ptr<SqlPool> &db, std::string_view statement) {
  // Runs with the background context rather than a caller's.
  auto res = db->Exec(Context::Background(), statement);
  if (!res.ok()) {
    return wrapped("failed to create view: ", res.error());
  }
  return OkStatus();
}

Status createFileViews(const std::shared_ptr<SqlPool> &db, std::string_view path,
                       const std::string &tableName, const std::vector<std::string> &sheets) {
  auto quotedPath = QuoteLiteral(path);
  if (!quotedPath.ok()) {
    return wrapped("invalid file path: ", quotedPath.error());
  }
  std::string ext = duckDBFileExtension(path);
  ViewNameSet used;
  // On an xlsx file with sheets, each nonblank sheet gets its own view. The loop stops at the
  // first failure, and views already created remain.
  if (ext == ".xlsx" && !sheets.empty()) {
    bool chosen = false;
    for (const std::string &sheet : sheets) {
      if (TrimSpace(sheet).empty()) {
        continue;
      }
      // A lone sheet takes the table name when one is given; otherwise the view is named after the
      // sanitized sheet name, made unique.
      std::string name =
          sheets.size() == 1 && !tableName.empty() ? tableName : sanitizeSheetToViewName(sheet);
      auto unique = uniqueViewName(name, used);
      if (!unique.ok()) {
        return unique.error();
      }
      chosen = true;
      auto quotedName = QuoteIdent(*unique);
      if (!quotedName.ok()) {
        return wrapped("invalid view name " + quoteForMessage(*unique) + ": ", quotedName.error());
      }
      auto quotedSheet = QuoteLiteral(sheet);
      if (!quotedSheet.ok()) {
        return wrapped("invalid sheet name: ", quotedSheet.error());
      }
      auto stmt = viewStatement(ext, *quotedName, *quotedPath,
                                ", sheet = " + *quotedSheet + ", range = 'A:Z'");
      if (auto st = execFileView(db, *stmt); !st.ok()) {
        return st;
      }
    }
    // chosen is set once any sheet gets a name, so a list of only blank sheets is an error.
    if (!chosen) {
      return Error("no valid excel sheets to import");
    }
    return OkStatus();
  }
  // An xlsx file without sheets reaches this point and becomes a single view with no sheet clause.
  if (ext != ".xlsx" && ext != ".parquet" && ext != ".csv") {
    return Error("unsupported file extension: " + ext);
  }
  auto quotedName = resolveSingleViewName(tableName, used);
  if (!quotedName.ok()) {
    return quotedName.error();
  }
  auto stmt = viewStatement(ext, *quotedName, *quotedPath, "");
  return execFileView(db, *stmt);
}

Status addFileView(const ContextPtr &ctx, const std::shared_ptr<SqlPool> &db, std::string_view path,
                   std::string_view tableName, std::string_view sheet) {
  // The path is validated and the SQL built before db is checked, so bad input reports its own
  // error even when there is no connection.
  if (auto st = ValidatePath(path); !st.ok()) {
    return wrapped("invalid file path: ", st.error());
  }
  auto stmt = buildFileViewSQL(path, tableName, sheet);
  if (!stmt.ok()) {
    return stmt.error();
  }
  if (!db) {
    return Error(kNotConnected);
  }
  auto res = db->Exec(ctx, *stmt);
  if (!res.ok()) {
    // The message uses the unquoted name, or "data" when none was given.
    std::string name(tableName.empty() ? kDefaultViewName : tableName);
    return wrapped("failed to create view '" + name + "': ", res.error());
  }
  return OkStatus();
}

DuckDBConnectSteps DefaultDuckDBConnectSteps() { return {disableDuckDBETagChecks}; }

Result<std::shared_ptr<SqlPool>> openDuckDBForViews(const std::string &dbPath) {
  // An empty dbPath opens an in-memory database.
  std::string target = ":memory:";
  if (!dbPath.empty()) {
    // The directory is the file's; settings after a "?" are not part of it.
    if (auto st = checkAndOrCreateDbDirectory(dbPath.substr(0, dbPath.find('?'))); !st.ok()) {
      return st.error();
    }
    // The full dbPath, including any "?" settings, is what openDuckDB receives.
    target = dbPath;
  }
  auto db = openDuckDB(target);
  if (!db.ok()) {
    return Error::Wrap("failed to open DuckDB: ", db.error());
  }
  return db;
}

Result<std::shared_ptr<DuckDBManager>>
NewFileDBManager(const std::string &uuid, const std::string &path, const std::string &dbPath,
                 const std::string &tableName, const std::vector<std::string> &sheets,
                 const DuckDBConnectSteps &steps) {
  if (auto st = ValidatePath(path); !st.ok()) {
    return Error::Wrap("invalid file path: ", st.error());
  }
  auto db = openDuckDBForViews(dbPath);
  if (!db.ok()) {
    return db.error();
  }
  if (auto st = createFileViews(*db, path, tableName, sheets); !st.ok()) {
    (void)(*db)->Close();
    return st.error();
  }
  // The ETag step runs only when it is set, after the views exist, and its result is ignored.
  if (steps.disableETagChecks) {
    (void)steps.disableETagChecks(*db);
  }
  return std::make_shared<DuckDBManager>(std::move(*db), uuid);
}

} // namespace vex
