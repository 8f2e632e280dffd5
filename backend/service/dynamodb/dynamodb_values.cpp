/*
 * Turns PartiQL text and DynamoDB's typed attribute values into what the service shows and sends.
 * The statement helpers first pass text through ddbStatement, which drops leading comments and
 * trailing semicolons; classifyPartiQL then reads the first word, and ddbTableOf finds the name
 * after FROM. ddbTableColumns builds schema columns from a DescribeTable object, with key
 * attributes first. ddbRows walks the items twice: once to settle each attribute's type and the
 * column order, then to fill rows through ddbCell, which falls back to the recursive Plain JSON
 * rendering for lists, maps and sets. ddbParameters goes the other way, wrapping argument Values
 * as typed attributes.
 */
#include "backend/service/dynamodb/dynamodb_values.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

#include <re2/re2.h>

#include "backend/platform/base64.h"
#include "backend/platform/text.h"

namespace vex {
namespace {

const RE2 &TablePattern() {
  // Case-insensitive match of FROM followed either by a double-quoted name (group 1, where ""
  // stands for one quote) or by a bare run of letters, digits, '_', '.' and '-' (group 2), so a
  // dotted name such as Orders.ByDate is captured whole; the static compiles the pattern once.
  static const RE2 re(R"re((?is)\bfrom\s+(?:"((?:[^"]|"")+)"|([A-Za-z0-9_.\-]+)))re");
  return re;
}

const RE2 &NumberPattern() {
  // Looser than IsJsonNumber: a leading '+', ".5" and "5." all match, each with an optional
  // exponent; ddbParameters uses it to decide which text arguments become N attributes.
  static const RE2 re(R"(^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$)");
  return re;
}

// Only these four ASCII blanks count, so a form feed or vertical tab ends the skipping in
// ddbSkipTrivia.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The type letter and value of an attribute, or nullptr for a malformed one.
const std::pair<std::string, JsonNode> *Typed(const JsonNode &attr) {
  // Only the first member is read and any after it are ignored; a non-object or an empty object
  // gives nullptr, which callers treat as null.
  if (attr.kind != JsonNode::Kind::Object || attr.members.empty()) {
    return nullptr;
  }
  return &attr.members.front();
}

std::string BytesText(const std::string &b64) {
  // An undecodable value still renders as the bare prefix "0x" instead of failing the cell; for
  // example, "AQI=" decodes to bytes 01 02 and becomes "0x0102".
  auto bytes = Base64Decode(b64);
  if (!bytes.ok()) {
    return "0x";
  }
  return "0x" + HexEncode(*bytes);
}

// A JSON number as DynamoDB spells it is a valid JSON number only in the
// stricter JSON grammar: no leading '+', no bare '.', digits on both sides.
bool IsJsonNumber(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    ++i;
  }
  if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) {
    return false;
  }
  // A leading zero stands alone, so "012" stops at i=1 and fails the final length check.
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      ++i;
    }
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    // A '.' must be followed by a digit, so "1." and "1.e5" are rejected.
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      ++i;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      ++i;
    }
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      ++i;
    }
  }
  // Leftover characters make it false, as in "1x"; "-0.5E+3" walks to the end and passes.
  return i == s.size();
}

void PlainNumber(const std::string &n, std::string &out) {
  // A number the service sent that JSON cannot carry bare travels as a
  // string rather than blanking the whole cell.
  if (IsJsonNumber(n)) {
    out += n;
  } else {
    AppendJsonString(out, n);
  }
}

// Renders an attribute as plain JSON with the type letters dropped: {"S":"x"} becomes "x", and
// {"L":[{"N":"1"}]} becomes [1]. Unknown or malformed types become null.
void Plain(const JsonNode &attr, std::string &out) {
  const auto *t = Typed(attr);
  if (t == nullptr) {
    out += "null";
    return;
  }
  const std::string &type = t->first;
  const JsonNode &v = t->second;
  if (type == "S") {
    AppendJsonString(out, v.text);
  } else if (type == "N") {
    PlainNumber(v.text, out);
  } else if (type == "B") {
    AppendJsonString(out, BytesText(v.text));
  } else if (type == "BOOL") {
    out += v.boolean ? "true" : "false";
  } else if (type == "NULL") {
    out += "null";
  } else if (type == "SS" || type == "NS" || type == "BS" || type == "L") {
    out += '[';
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      if (i > 0) {
        out += ',';
      }
      if (type == "SS") {
        AppendJsonString(out, v.items[i].text);
      } else if (type == "NS") {
        PlainNumber(v.items[i].text, out);
      } else if (type == "BS") {
        AppendJsonString(out, BytesText(v.items[i].text));
      } else {
        Plain(v.items[i], out);
      }
    }
    out += ']';
  } else if (type == "M") {
    std::vector<const std::pair<std::string, JsonNode> *> members;
    for (const auto &m : v.members) {
      members.push_back(&m);
    }
    // Map keys are sorted in byte order so that equal maps render alike, and stable_sort keeps any
    // duplicate keys in their arrival order.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto *a, const auto *b) { return a->first < b->first; });
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) {
        out += ',';
      }
      AppendJsonString(out, members[i]->first);
      out += ':';
      Plain(members[i]->second, out);
    }
    out += '}';
  } else {
    out += "null";
  }
}

// Maps a type letter to a column category; "mixed", "NULL" and any unknown letter fall to
// kColumnTypeOther.
VexmarinColumnType KindOf(const std::string &type) {
  if (type == "S") {
    return kColumnTypeText;
  }
  if (type == "N") {
    return kColumnTypeDecimal;
  }
  if (type == "B") {
    return kColumnTypeBinary;
  }
  if (type == "BOOL") {
    return kColumnTypeBoolean;
  }
  if (type == "L" || type == "M" || type == "SS" || type == "NS" || type == "BS") {
    return kColumnTypeJSON;
  }
  return kColumnTypeOther;
}

} // namespace

std::string ddbSkipTrivia(std::string_view text) {
  for (;;) {
    while (!text.empty() && IsBlank(text.front())) {
      text.remove_prefix(1);
    }
    if (text.substr(0, 2) == "--") {
      const auto lf = text.find('\n');
      if (lf == std::string_view::npos) {
        return {};
      }
      text.remove_prefix(lf + 1);
    } else if (text.substr(0, 2) == "/*") {
      const auto end = text.find("*/", 2);
      if (end == std::string_view::npos) {
        return {};
      }
      text.remove_prefix(end + 2);
    } else {
      return std::string(text);
    }
  }
}

std::string ddbStatement(std::string_view text) {
  const std::string skipped = ddbSkipTrivia(text);
  std::string_view s = TrimAsciiSpace(skipped);
  // Removes any run of trailing semicolons, then trims again, so "SELECT 1 ;;" ends as "SELECT 1".
  while (!s.empty() && s.back() == ';') {
    s.remove_suffix(1);
  }
  return std::string(TrimAsciiSpace(s));
}

PartiQLStatementKind classifyPartiQL(std::string_view text) {
  const std::string stmt = ddbStatement(text);
  std::string word;
  // The first word is the leading run of ASCII letters, digits and '_', upper-cased. Bytes at or
  // above 0x80 end it even where the locale counts them as alphanumeric, and an empty statement or
  // a leading symbol gives an empty word and Other.
  for (char c : stmt) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_') ||
        static_cast<unsigned char>(c) >= 0x80) {
      break;
    }
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (word == "SELECT") {
    return PartiQLStatementKind::Read;
  }
  if (word == "INSERT" || word == "UPDATE" || word == "DELETE") {
    return PartiQLStatementKind::Write;
  }
  return PartiQLStatementKind::Other;
}

std::string ddbTableOf(std::string_view text) {
  const std::string stmt = ddbStatement(text);
  std::string quoted, bare;
  // PartialMatch takes the first FROM in the statement, and only one of the two captures is
  // filled; no match gives an empty name.
  if (!RE2::PartialMatch(stmt, TablePattern(), &quoted, &bare)) {
    return {};
  }
  if (!quoted.empty()) {
    std::string out;
    // Undoes the doubling: a captured a""b becomes a"b.
    for (std::size_t i = 0; i < quoted.size(); ++i) {
      out += quoted[i];
      if (quoted[i] == '"' && i + 1 < quoted.size() && quoted[i + 1] == '"') {
        ++i;
      }
    }
    return out;
  }
  return bare;
}

std::vector<ColumnInfo> ddbTableColumns(const JsonNode &table) {
  // Maps each attribute name to its declared type letter. A definition without AttributeType keeps
  // an empty type, and a later duplicate name overwrites an earlier one.
  std::map<std::string, std::string> types;
  if (const JsonNode *defs = table.find("AttributeDefinitions")) {
    for (const auto &d : defs->items) {
      const JsonNode *n = d.find("AttributeName");
      const JsonNode *t = d.find("AttributeType");
      if (n != nullptr) {
        types[n->text] = t != nullptr ? t->text : std::string();
      }
    }
  }
  std::vector<ColumnInfo> out;
  std::vector<std::pair<std::string, std::string>> keys; // name, HASH or RANGE
  if (const JsonNode *ks = table.find("KeySchema")) {
    for (const auto &k : ks->items) {
      const JsonNode *n = k.find("AttributeName");
      const JsonNode *t = k.find("KeyType");
      keys.emplace_back(n ? n->text : std::string(), t ? t->text : std::string());
    }
  }
  // Moves HASH keys ahead of all others while keeping each group's order, so the partition key
  // column comes first; any non-HASH key is labelled "sort".
  std::stable_partition(keys.begin(), keys.end(), [](const auto &k) { return k.second == "HASH"; });
  std::vector<std::string> keyNames;
  for (const auto &[name, kind] : keys) {
    ColumnInfo c;
    c.name = name;
    // A key attribute missing from AttributeDefinitions gets an empty type.
    c.type = types.count(name) ? types[name] : std::string();
    c.columnType = kColumnRolePrimaryKey;
    c.nullable = false;
    c.isPrimary = true;
    c.keyKind = kind == "HASH" ? "partition" : "sort";
    out.push_back(std::move(c));
    keyNames.push_back(name);
  }
  // Non-key attributes follow the keys in name order, and the keyNames check keeps a key from
  // being listed twice.
  for (const auto &[name, type] : types) { // std::map: ascending byte order
    if (std::find(keyNames.begin(), keyNames.end(), name) != keyNames.end()) {
      continue;
    }
    ColumnInfo c;
    c.name = name;
    c.type = type;
    c.columnType = kColumnRoleColumn;
    c.nullable = true;
    out.push_back(std::move(c));
  }
  // Each global index, then each local one, becomes a pseudo-column typed "INDEX" whose columns
  // list its key attributes in KeySchema order.
  for (const char *list : {"GlobalSecondaryIndexes", "LocalSecondaryIndexes"}) {
    const JsonNode *idx = table.find(list);
    if (idx == nullptr) {
      continue;
    }
    for (const auto &i : idx->items) {
      ColumnInfo c;
      const JsonNode *n = i.find("IndexName");
      c.name = n ? n->text : std::string();
      c.type = "INDEX";
      c.columnType = kColumnRoleIndex;
      c.nullable = false;
      if (const JsonNode *ks = i.find("KeySchema")) {
        for (const auto &k : ks->items) {
          if (const JsonNode *an = k.find("AttributeName")) {
            c.columns.push_back(an->text);
          }
        }
      }
      out.push_back(std::move(c));
    }
  }
  return out;
}

// Scalars become native Values: NULL and malformed attributes become null, N keeps its text as
// NumberText, and B becomes its "0x" hex text. Lists, maps and sets become their Plain JSON text.
Value ddbCell(const JsonNode &attr) {
  const auto *t = Typed(attr);
  if (t == nullptr) {
    return Value();
  }
  const std::string &type = t->first;
  if (type == "NULL") {
    return Value();
  }
  if (type == "S") {
    return Value(t->second.text);
  }
  if (type == "N") {
    // Travels as the service's text; the chunk batches measure it bare.
    return Value(NumberText{t->second.text});
  }
  if (type == "B") {
    return Value(BytesText(t->second.text));
  }
  if (type == "BOOL") {
    return Value(t->second.boolean);
  }
  std::string out;
  if (!ddbPlain(attr, out)) {
    return Value();
  }
  return Value(std::move(out));
}

bool ddbPlain(const JsonNode &attr, std::string &out) {
  // Appends to out rather than replacing its contents.
  Plain(attr, out);
  return true;
}

Status ddbRows(const std::vector<JsonNode> &items, const std::vector<std::string> &keyNames,
               std::vector<ColumnMetadata> &columns, ResultRows &rows) {
  // name -> recorded type; an empty optional is "seen, only nulls so far".
  std::map<std::string, std::optional<std::string>> seen;
  // First pass: records the type letter seen for each attribute name. A name seen with two
  // different non-null types becomes "mixed", as when {"a":{"N":"1"}} is followed by
  // {"a":{"S":"x"}}; a name seen only as NULL or malformed stays empty.
  for (const auto &item : items) {
    for (const auto &[name, attr] : item.members) {
      const auto *t = Typed(attr);
      const std::string type = t ? t->first : std::string("NULL");
      auto it = seen.find(name);
      if (type == "NULL") {
        if (it == seen.end()) {
          seen.emplace(name, std::nullopt);
        }
        continue;
      }
      // A real type replaces the nulls-only placeholder, so NULL followed by S records S.
      if (it == seen.end() || !it->second) {
        seen[name] = type;
      } else if (*it->second != type) {
        it->second = "mixed";
      }
    }
  }
  // Column order is the key names that actually occur, in keyNames order without repeats, followed
  // by every other name in the map's byte order.
  std::vector<std::string> order;
  for (const auto &k : keyNames) {
    if (seen.count(k) && std::find(order.begin(), order.end(), k) == order.end()) {
      order.push_back(k);
    }
  }
  for (const auto &[name, type] : seen) {
    if (std::find(order.begin(), order.end(), name) == order.end()) {
      order.push_back(name);
    }
  }
  columns.clear();
  for (const auto &name : order) {
    const auto &type = seen[name];
    ColumnMetadata c;
    c.name = name;
    // A column that only ever held nulls is typed "NULL", and key columns are reported
    // non-nullable even when some item lacks them.
    c.sqlTypeName = type ? *type : "NULL";
    c.columnType = KindOf(c.sqlTypeName);
    c.nullable = std::find(keyNames.begin(), keyNames.end(), name) == keyNames.end();
    columns.push_back(std::move(c));
  }
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < order.size(); ++i) {
    index[order[i]] = i;
  }
  // One Row buffer is reused, and assign resets every cell to null for each item, so attributes an
  // item lacks stay null. The first failure from rows.Add stops the loop and is returned, with
  // columns already filled.
  Row row;
  for (const auto &item : items) {
    row.assign(order.size(), Value());
    for (const auto &[name, attr] : item.members) {
      // Every member name was recorded in the first pass, so index always holds it.
      row[index[name]] = ddbCell(attr);
    }
    if (Status st = rows.Add(row); !st.ok()) {
      return st;
    }
  }
  return OkStatus();
}

// Each argument becomes a one-member attribute. Null becomes {"NULL":true}. Text that fully
// matches NumberPattern after trimming becomes N with the trimmed digits, so " 42 " gives
// {"N":"42"}. Exactly "true" or "false" becomes BOOL, and other text becomes S unchanged. Any
// other kind is sent as S holding its JSON text, or an empty string when that conversion fails.
std::vector<JsonNode> ddbParameters(const std::vector<Value> &args) {
  std::vector<JsonNode> out;
  out.reserve(args.size());
  for (const auto &a : args) {
    JsonNode attr;
    attr.kind = JsonNode::Kind::Object;
    JsonNode v;
    if (a.isNull()) {
      v.kind = JsonNode::Kind::Bool;
      v.boolean = true;
      attr.members.emplace_back("NULL", std::move(v));
    } else if (a.kind() == Value::Kind::Text) {
      const std::string &s = a.asText();
      const std::string_view trimmed = TrimAsciiSpace(s);
      if (RE2::FullMatch(trimmed, NumberPattern())) {
        v.kind = JsonNode::Kind::String;
        v.text = std::string(trimmed);
        attr.members.emplace_back("N", std::move(v));
      } else if (s == "true" || s == "false") {
        v.kind = JsonNode::Kind::Bool;
        v.boolean = s == "true";
        attr.members.emplace_back("BOOL", std::move(v));
      } else {
        v.kind = JsonNode::Kind::String;
        v.text = s;
        attr.members.emplace_back("S", std::move(v));
      }
    } else {
      v.kind = JsonNode::Kind::String;
      auto text = ToJsonText(a);
      v.text = text.ok() ? *text : std::string();
      attr.members.emplace_back("S", std::move(v));
    }
    out.push_back(std::move(attr));
  }
  return out;
}

} // namespace vex
