/*
 * Scans SQL text with the server's lexical rules to refuse, before the server sees it, statements
 * whose leading key word is not a read or a data write and any name on the kRefused list. Scanner
 * keeps the text and one read position, shared by Next and its skip helpers. Run first reads the
 * leading word through leadingRefusal, then rewinds and pulls tokens from Next, checking each
 * plain or quoted name. pgTwinNames reuses Next to gather every token and then picks out the
 * leading key word, operators, calls with their schemas, and names after a field dot.
 */
#include "backend/service/postgres/pg_twin_guard.h"

#include <array>
#include <cstddef>

#include <fmt/format.h>

#include "backend/platform/text.h"
#include "backend/service/sql_text.h"

namespace vex {
namespace {

// One list entry, matched against a lower-cased name either exactly or, with prefix, as a leading
// part; entries must be written in lower case or they never match.
struct Refused {
  std::string_view name; // lower case
  bool prefix;           // every name that starts with it
  std::string_view reason;
};

constexpr char kFiles[] = "it reaches the server's files";
constexpr char kLargeObjects[] = "it reaches large objects";
constexpr char kSessions[] = "it reaches other sessions";
constexpr char kLocks[] = "its locks outlive the statement";
constexpr char kReplication[] = "it drives replication";
constexpr char kAdmin[] = "it administers the server";
constexpr char kCredentials[] = "it reveals credentials";
constexpr char kSettings[] = "it changes the session's role or settings";
constexpr char kFromText[] = "it runs statements given as text";
constexpr char kOutside[] = "it reaches outside the database";

// The first matching entry gives the reason, so order decides it: "pg_file_settings" hits the
// "pg_file_" prefix and is refused for reaching files.
constexpr std::array kRefused{
    Refused{"pg_read_", true, kFiles}, // pg_read_file, pg_read_binary_file
    Refused{"pg_ls_", true, kFiles},
    Refused{"pg_stat_file", false, kFiles},
    Refused{"pg_file_", true, kFiles}, // adminpack's writers; pg_file_settings
    Refused{"pg_logdir_ls", false, kFiles},
    Refused{"pg_current_logfile", false, kFiles},
    Refused{"pg_hba_file_rules", false, kFiles},
    Refused{"pg_ident_file_mappings", false, kFiles},
    Refused{"pg_get_wal", true, kFiles}, // pg_walinspect
    Refused{"pg_show_all_file_settings", false, kFiles},
    Refused{"lo_", true, kLargeObjects},
    Refused{"loread", false, kLargeObjects},
    Refused{"lowrite", false, kLargeObjects},
    Refused{"pg_terminate_backend", false, kSessions},
    Refused{"pg_cancel_backend", false, kSessions},
    Refused{"pg_stat_activity", false, kSessions},
    Refused{"pg_stat_get_activity", false, kSessions},
    Refused{"pg_stat_get_backend_", true, kSessions},
    Refused{"pg_stat_statements", true, kSessions},
    Refused{"pg_notify", false, kSessions},
    Refused{"pg_export_snapshot", false, kSessions},
    Refused{"pg_advisory_", true, kLocks},
    Refused{"pg_try_advisory_", true, kLocks},
    Refused{"pg_replication_", true, kReplication},
    Refused{"pg_logical_", true, kReplication},
    Refused{"pg_create_", true, kReplication}, // slots, restore points
    Refused{"pg_drop_replication_slot", false, kReplication},
    Refused{"pg_copy_", true, kReplication}, // slot copies
    Refused{"pg_sync_replication_slots", false, kReplication},
    Refused{"pg_show_replication_origin_status", false, kReplication},
    Refused{"pg_subscription", true, kCredentials},
    Refused{"pg_reload_conf", false, kAdmin},
    Refused{"pg_rotate_logfile", false, kAdmin},
    Refused{"pg_stat_reset", true, kAdmin},
    Refused{"pg_switch_", true, kAdmin},
    Refused{"pg_wal_", true, kAdmin},
    Refused{"pg_xlog_", true, kAdmin},
    Refused{"pg_backup_", true, kAdmin},
    Refused{"pg_start_backup", false, kAdmin},
    Refused{"pg_stop_backup", false, kAdmin},
    Refused{"pg_promote", false, kAdmin},
    Refused{"pg_import_system_collations", false, kAdmin},
    Refused{"pg_log_", true, kAdmin},
    Refused{"pg_config", false, kAdmin},
    Refused{"pg_authid", false, kCredentials},
    Refused{"pg_shadow", false, kCredentials},
    Refused{"pg_user_mapping", true, kCredentials},
    Refused{"set_config", false, kSettings},
    Refused{"query_to_xml", true, kFromText},
    Refused{"table_to_xml", true, kFromText},
    Refused{"cursor_to_xml", true, kFromText},
    Refused{"schema_to_xml", true, kFromText},
    Refused{"database_to_xml", true, kFromText},
    Refused{"ts_stat", false, kFromText},
    Refused{"ts_rewrite", false, kFromText},
    Refused{"dblink", true, kOutside},
    // Statements in a worker of their own, outside the twin's transaction.
    Refused{"pg_background", true, kOutside},
};

// Bytes from 0x80 up count as letters, so a multibyte UTF-8 letter stays inside a name instead of
// splitting it into pieces that could miss the list.
bool isIdentStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}

// Digits and "$" only continue a name, so "lo_import2" stays one name and still hits the "lo_"
// prefix.
bool isIdentByte(unsigned char c) { return isIdentStart(c) || (c >= '0' && c <= '9') || c == '$'; }

// Folds the whole name, so "PG_READ_FILE" and the quoted "Pg_Read_File" are both refused even
// though the server keeps the case of the quoted one.
std::optional<std::string> refusalOfName(std::string_view name) {
  const std::string lower = AsciiLower(name);
  for (const Refused &r : kRefused) {
    const bool hit = r.prefix ? lower.starts_with(r.name) : lower == r.name;
    if (hit) {
      return fmt::format("read-only AI connection refuses {}: {}", lower, r.reason);
    }
  }
  return std::nullopt;
}

// One token of a statement, as the server's lexer cuts it; comments, string
// constants, numbers and parameters come out as Other.
struct Token {
  // End is the default, so the empty Token {} that Next returns at the end of the text ends every
  // loop over tokens.
  enum class Kind { Name, QuotedName, UnicodeName, Operator, Punct, Other, End };
  Kind kind = Kind::End;
  std::string text; // Name: as written; QuotedName: the name inside; Operator, Punct: itself
};

bool isOperatorByte(char c) {
  return std::string_view("+-*/<>=~!@#%^&|`?").find(c) != std::string_view::npos;
}

// A forward scan with the server's own lexical rules (standard-conforming
// strings, which the twin's session pins).
class Scanner {
public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // The leading key word is checked before any name, so "DO $$...$$" is refused for its kind of
  // statement even when its body holds no listed name.
  std::optional<std::string> Run() {
    if (auto r = leadingRefusal()) {
      return r;
    }
    // leadingRefusal moved the position past the first word; rewinding lets the name scan see that
    // word as well.
    i_ = 0;
    for (Token t = Next(); t.kind != Token::Kind::End; t = Next()) {
      if (t.kind == Token::Kind::UnicodeName) {
        return std::string("read-only AI connection refuses names written with Unicode escapes");
      }
      if (t.kind == Token::Kind::Name || t.kind == Token::Kind::QuotedName) {
        if (auto r = refusalOfName(t.text)) {
          return r;
        }
      }
    }
    return std::nullopt;
  }

  Token Next() {
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      // A line comment runs to the line break, which the next pass then skips as white space.
      if (c == '-' && at(i_ + 1) == '-') {
        while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') {
          ++i_;
        }
      } else if (c == '/' && at(i_ + 1) == '*') {
        skipBlockComment();
      } else if (c <= ' ') {
        ++i_;
      } else {
        break;
      }
    }
    if (i_ >= s_.size()) {
      return {};
    }
    const auto c = static_cast<unsigned char>(s_[i_]);
    // Constants are passed over, so 'pg_read_file' written as a string is no name and is not
    // refused.
    if (c == '\'') {
      skipString(false);
    } else if (c == '"') {
      return {Token::Kind::QuotedName, quotedName()};
    } else if (c == '$') {
      skipDollar();
    } else if ((c == 'e' || c == 'E') && at(i_ + 1) == '\'') {
      // Steps onto the quote so the skip starts at the string's opening quote with backslash
      // escapes on.
      ++i_;
      skipString(true);
    } else if ((c == 'u' || c == 'U') && at(i_ + 1) == '&' &&
               (at(i_ + 2) == '"' || at(i_ + 2) == '\'')) {
      // Moves onto the quote; a U&'...' string is skipped like a plain constant, while a U&"..."
      // name becomes a UnicodeName that Run refuses.
      i_ += 2;
      if (s_[i_] == '"') {
        return {Token::Kind::UnicodeName, quotedName()};
      }
      skipString(false);
    } else if (isIdentStart(c)) {
      const std::size_t start = i_;
      while (i_ < s_.size() && isIdentByte(static_cast<unsigned char>(s_[i_]))) {
        ++i_;
      }
      return {Token::Kind::Name, std::string(s_.substr(start, i_ - start))};
    } else if (c >= '0' && c <= '9') {
      // Older servers read letters glued to a number as a token of their
      // own, so only the digits are passed over here.
      while (i_ < s_.size() && ((s_[i_] >= '0' && s_[i_] <= '9') || s_[i_] == '.')) {
        ++i_;
      }
    } else if (isOperatorByte(static_cast<char>(c))) {
      return {Token::Kind::Operator, operatorText()};
    } else {
      ++i_;
      // Any other single byte, such as "(", ")", ".", "[" or ",", becomes a Punct of one
      // character.
      return {Token::Kind::Punct, std::string(1, static_cast<char>(c))};
    }
    // Skipped strings, dollar strings, numbers and parameters all end here as Other with no text.
    return {Token::Kind::Other, {}};
  }

private:
  // Reads and the writes that a read-only transaction refuses on its own;
  // every other kind of statement (DO and CALL run code, PREPARE, LISTEN,
  // LOAD and SET change the session, EXPLAIN ANALYZE runs what it explains)
  // is refused here.
  std::optional<std::string> leadingRefusal() {
    static constexpr std::string_view kAllowed[] = {"select", "with",   "values", "table", "show",
                                                    "insert", "update", "delete", "merge"};
    for (;;) {
      // Opening parentheses are passed over, so "((SELECT 1))" reads SELECT as its leading word.
      while (i_ < s_.size() && (static_cast<unsigned char>(s_[i_]) <= ' ' || s_[i_] == '(')) {
        ++i_;
      }
      if (s_.substr(i_, 2) == "--") {
        while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') {
          ++i_;
        }
      } else if (s_.substr(i_, 2) == "/*") {
        skipBlockComment();
      } else {
        break;
      }
    }
    // Text that is empty or opens with no letter (a quoted name, a number) passes this check; the
    // name scan still runs over it.
    if (i_ >= s_.size() || !isIdentStart(static_cast<unsigned char>(s_[i_]))) {
      return std::nullopt;
    }
    const std::size_t start = i_;
    while (i_ < s_.size() && isIdentByte(static_cast<unsigned char>(s_[i_]))) {
      ++i_;
    }
    const std::string_view word = s_.substr(start, i_ - start);
    for (std::string_view allowed : kAllowed) {
      if (AsciiEqualFold(word, allowed)) {
        return std::nullopt;
      }
    }
    // For "do ..." the refusal reads "read-only AI connection refuses DO: only reads run here".
    return fmt::format("read-only AI connection refuses {}: only reads run here", AsciiUpper(word));
  }

  // Returns 0 past the end, so a look ahead never reads out of range and matches none of the
  // characters it is compared with.
  unsigned char at(std::size_t i) const {
    return i < s_.size() ? static_cast<unsigned char>(s_[i]) : 0;
  }

  // An operator ends where a comment starts, and one of several characters
  // ends in + or - only when it holds one of ~ ! @ # % ^ & | ` ?, as the
  // server reads "a=-1" as "=" and "-".
  std::string operatorText() {
    // For "a=-1" the bytes "=-" are read, the "-" is trimmed and the position reset to just after
    // "=", so "-" is read as an operator of its own; "@-" keeps its "-".
    const std::size_t start = i_;
    while (i_ < s_.size() && isOperatorByte(s_[i_]) && !(s_[i_] == '-' && at(i_ + 1) == '-') &&
           !(s_[i_] == '/' && at(i_ + 1) == '*')) {
      ++i_;
    }
    std::string_view op = s_.substr(start, i_ - start);
    // Trimming applies only to operators of two or more bytes that hold none of the listed
    // characters.
    if (op.size() > 1 && op.find_first_of("~!@#%^&|`?") == std::string_view::npos) {
      while (op.size() > 1 && (op.back() == '+' || op.back() == '-')) {
        op.remove_suffix(1);
      }
      i_ = start + op.size();
    }
    return std::string(op);
  }

  // Block comments nest on this server.
  void skipBlockComment() {
    int depth = 0;
    while (i_ < s_.size()) {
      if (s_[i_] == '/' && at(i_ + 1) == '*') {
        ++depth;
        i_ += 2;
      } else if (s_[i_] == '*' && at(i_ + 1) == '/') {
        i_ += 2;
        if (--depth == 0) {
          return;
        }
      } else {
        ++i_;
      }
    }
  }

  void skipString(bool backslash) { i_ = SkipQuoted(s_, i_, backslash); }

  // A doubled quote inside gives one quote; the closing quote is consumed, and an unclosed name
  // runs to the end. Case is kept as written.
  std::string quotedName() {
    std::string name;
    ++i_;
    while (i_ < s_.size()) {
      if (s_[i_] == '"') {
        if (at(i_ + 1) == '"') {
          name += '"';
          i_ += 2;
          continue;
        }
        ++i_;
        break;
      }
      name += s_[i_++];
    }
    return name;
  }

  // "$1" is a parameter; "$tag$" opens a string that the same tag closes.
  void skipDollar() {
    // j walks over a possible tag and stops on the first "$", so "$x$" gives j at its closing
    // dollar sign.
    std::size_t j = i_ + 1;
    if (j < s_.size() && isIdentStart(static_cast<unsigned char>(s_[j]))) {
      while (j < s_.size() && isIdentByte(static_cast<unsigned char>(s_[j])) && s_[j] != '$') {
        ++j;
      }
    }
    // No closing "$": a parameter such as "$1" or a lone "$", passed over with its digits.
    if (at(j) != '$') {
      ++i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
        ++i_;
      }
      return;
    }
    // The tag, dollar signs included ("$$" or "$x$"), is searched for after the opener; an
    // unclosed string consumes the rest of the text.
    const std::string_view tag = s_.substr(i_, j + 1 - i_);
    const std::size_t end = s_.find(tag, j + 1);
    i_ = end == std::string_view::npos ? s_.size() : end + tag.size();
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

} // namespace

std::optional<std::string> pgTwinRefusal(std::string_view sql) { return Scanner(sql).Run(); }

std::optional<std::string> pgTwinNameRefusal(std::string_view name) { return refusalOfName(name); }

// Tokens are gathered first so that the checks below can look at neighbours by index.
PgTwinNames pgTwinNames(std::string_view sql) {
  std::vector<Token> tokens;
  Scanner scanner(sql);
  for (Token t = scanner.Next(); t.kind != Token::Kind::End; t = scanner.Next()) {
    tokens.push_back(std::move(t));
  }
  auto isName = [&](std::size_t i) {
    return tokens[i].kind == Token::Kind::Name || tokens[i].kind == Token::Kind::QuotedName ||
           tokens[i].kind == Token::Kind::UnicodeName;
  };
  auto isPunct = [&](std::size_t i, char c) {
    // Checks the index bound itself, so callers may pass i + 1 at the last token.
    return i < tokens.size() && tokens[i].kind == Token::Kind::Punct && tokens[i].text[0] == c;
  };
  // Only unquoted names are folded; quoted and Unicode-escaped names keep their text as the server
  // keeps it.
  auto folded = [&](std::size_t i) {
    return tokens[i].kind == Token::Kind::Name ? AsciiLower(tokens[i].text) : tokens[i].text;
  };
  PgTwinNames names;
  // Only opening parentheses may come before the first plain name; any other first token leaves
  // leading empty.
  for (const Token &t : tokens) {
    if (t.kind == Token::Kind::Name) {
      names.leading = AsciiLower(t.text);
      break;
    }
    if (!(t.kind == Token::Kind::Punct && t.text == "(")) {
      break;
    }
  }
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind == Token::Kind::Operator) {
      names.operators.push_back(tokens[i].text);
    } else if (isName(i) && i >= 2 && isPunct(i - 1, '.') &&
               (isPunct(i - 2, ')') || isPunct(i - 2, ']') ||
                tokens[i - 2].kind == Token::Kind::Other) &&
               !isPunct(i + 1, '(')) {
      names.attributes.push_back(PgTwinCall{.schema = {}, .name = folded(i)});
    } else if (isName(i) && isPunct(i + 1, '(')) {
      PgTwinCall call{.schema = {}, .name = folded(i)};
      // Only the part right before the dot becomes the schema: in "a.b.c(" the schema is "b".
      if (i >= 2 && isPunct(i - 1, '.') && isName(i - 2)) {
        call.schema = folded(i - 2);
      }
      names.functions.push_back(std::move(call));
    }
  }
  return names;
}

} // namespace vex
