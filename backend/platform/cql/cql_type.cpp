/*
 * Turns type descriptions from the native protocol into Type values and back into text.
 * ReadTypeOption drives OptionReader over the binary [option] encoding, recursing into lists,
 * sets, maps, UDTs and tuples. A custom option's class name goes to TypeFromClassName, whose
 * ClassParser parses the server's marshal class syntax by recursive descent into the same Type
 * shapes. Both readers share kMaxDepth to bound recursion, and any class name the parser cannot
 * take whole falls back to a custom type carrying the name unchanged. TypeText renders a Type as
 * short text for messages.
 */
#include "backend/platform/cql/cql_type.h"

#include <array>
#include <utility>

#include "backend/platform/text.h"

namespace vex::cql {

namespace {

// Far deeper than any schema nests (frozen collections of UDTs of tuples ...),
// shallow enough that a hostile description cannot exhaust the stack.
constexpr int kMaxDepth = 64;

constexpr std::string_view kMarshalPrefix = "org.apache.cassandra.db.marshal.";

struct NativeClass {
  std::string_view name;
  TypeCode code;
};

// These are the native class names without the marshal prefix. DateType and TimestampType both
// become timestamp. EmptyType's Custom entry never matches, since parse skips Custom entries, so
// it ends as a custom type of its own name.
constexpr std::array<NativeClass, 22> kNativeClasses = {{
    {"AsciiType", TypeCode::Ascii},
    {"LongType", TypeCode::Bigint},
    {"BytesType", TypeCode::Blob},
    {"BooleanType", TypeCode::Boolean},
    {"CounterColumnType", TypeCode::Counter},
    {"DecimalType", TypeCode::Decimal},
    {"DoubleType", TypeCode::Double},
    {"FloatType", TypeCode::Float},
    {"Int32Type", TypeCode::Int},
    {"UTF8Type", TypeCode::Varchar},
    {"TimestampType", TypeCode::Timestamp},
    {"DateType", TypeCode::Timestamp},
    {"UUIDType", TypeCode::Uuid},
    {"IntegerType", TypeCode::Varint},
    {"TimeUUIDType", TypeCode::Timeuuid},
    {"InetAddressType", TypeCode::Inet},
    {"SimpleDateType", TypeCode::Date},
    {"TimeType", TypeCode::Time},
    {"ShortType", TypeCode::Smallint},
    {"ByteType", TypeCode::Tinyint},
    {"DurationType", TypeCode::Duration},
    {"EmptyType", TypeCode::Custom},
}};

std::string_view trimSpaces(std::string_view s) {
  return TrimWhere(s, [](char c) { return c == ' '; });
}

// Both the prefixed and the bare spelling are accepted, so "UTF8Type" and its full marshal name
// give the same type.
std::string_view shortName(std::string_view name) {
  if (name.starts_with(kMarshalPrefix)) {
    return name.substr(kMarshalPrefix.size());
  }
  return name;
}

// UDT and field names are hex-encoded inside class names, and each pair of digits becomes one
// byte, so four digits give two characters. An odd length or a non-hex digit fails.
bool hexToText(std::string_view hex, std::string &out) {
  if (hex.size() % 2 != 0) {
    return false;
  }
  out.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigitValue(hex[i]);
    const int lo = HexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// Recursive descent over a marshal class name such as
// "org.apache.cassandra.db.marshal.MapType(UTF8Type,Int32Type)".
class ClassParser {
public:
  explicit ClassParser(std::string_view s) : s_(s) {}

  bool parseWhole(Type &out) {
    if (!parse(out, 0)) {
      return false;
    }
    return pos_ == s_.size();
  }

private:
  bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }

  bool expect(char c) {
    if (!at(c)) {
      return false;
    }
    ++pos_;
    return true;
  }

  // Reads up to the next delimiter and trims spaces, leaving pos_ on the delimiter; for
  // "MapType(UTF8Type,Int32Type)" it returns "MapType" and stops at '('.
  std::string_view readTerm() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] != '(' && s_[pos_] != ')' && s_[pos_] != ',' &&
           s_[pos_] != ':') {
      ++pos_;
    }
    return trimSpaces(s_.substr(start, pos_ - start));
  }

  // Skips a balanced argument list of a class we do not know.
  bool skipArgs() {
    // Callers reach this only on '(', so open becomes 1 on the first step. It fails when the input
    // ends before the matching ')'.
    int open = 0;
    do {
      if (pos_ >= s_.size()) {
        return false;
      }
      if (s_[pos_] == '(') {
        ++open;
      } else if (s_[pos_] == ')') {
        --open;
      }
      ++pos_;
    } while (open > 0);
    return true;
  }

  bool parseArgs(std::vector<Type> &out, int depth) {
    if (!expect('(')) {
      return false;
    }
    // Each argument is parsed one level deeper and must be followed by ')' or ','. An empty list
    // "()" fails because parse then finds an empty name.
    for (;;) {
      Type t;
      if (!parse(t, depth + 1)) {
        return false;
      }
      out.push_back(std::move(t));
      if (expect(')')) {
        return true;
      }
      if (!expect(',')) {
        return false;
      }
    }
  }

  bool parseUserType(Type &out, int depth) {
    if (!expect('(')) {
      return false;
    }
    // The arguments are the keyspace in plain text, the type name in hex, then zero or more
    // fields, all separated by commas.
    out = Type::Of(TypeCode::UDT);
    out.keyspace = std::string(readTerm());
    if (!expect(',')) {
      return false;
    }
    if (!hexToText(readTerm(), out.name)) {
      return false;
    }
    // Each field is a hex name, then ':', then a nested type that may itself be compound.
    while (expect(',')) {
      UDTField f;
      if (!hexToText(readTerm(), f.name) || !expect(':') || !parse(f.type, depth + 1)) {
        return false;
      }
      out.fields.push_back(std::move(f));
    }
    return expect(')');
  }

  bool parseVector(Type &out, std::size_t start, int depth) {
    if (!expect('(')) {
      return false;
    }
    Type element;
    if (!parse(element, depth + 1) || !expect(',')) {
      return false;
    }
    // The dimension must be one to nine decimal digits, so n stays below 10^9 and fits an int
    // without overflow.
    const std::string_view digits = readTerm();
    if (digits.empty() || digits.size() > 9) {
      return false;
    }
    int n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') {
        return false;
      }
      n = n * 10 + (c - '0');
    }
    if (!expect(')')) {
      return false;
    }
    out = Type::VectorOf(std::move(element), n);
    // customClass keeps the source text from the name to the closing ')', with any marshal prefix
    // as written.
    out.customClass = std::string(s_.substr(start, pos_ - start));
    return true;
  }

  bool parse(Type &out, int depth) {
    if (depth > kMaxDepth) {
      return false;
    }
    // Spaces are skipped before start is taken, so kept custom text begins at the name.
    while (at(' ')) {
      ++pos_;
    }
    const std::size_t start = pos_;
    const std::string_view name = shortName(readTerm());
    if (name.empty()) {
      return false;
    }
    // A native type returns at once without consuming anything after its name; arguments after it
    // make parseWhole fail.
    for (const NativeClass &n : kNativeClasses) {
      if (n.name == name && n.code != TypeCode::Custom) {
        out = Type::Of(n.code);
        return true;
      }
    }
    std::vector<Type> args;
    if (name == "ListType" || name == "SetType" || name == "MapType" || name == "TupleType" ||
        name == "FrozenType" || name == "ReversedType") {
      if (!parseArgs(args, depth)) {
        return false;
      }
      // TupleType takes any number of arguments, including one. FrozenType and ReversedType are
      // unwrapped to their single argument, so the wrapper leaves no trace in the result.
      const std::size_t want = name == "MapType" ? 2 : 1;
      if (name == "TupleType") {
        out = Type::TupleOf(std::move(args));
        return true;
      }
      if (args.size() != want) {
        return false;
      }
      if (name == "ListType") {
        out = Type::ListOf(std::move(args[0]));
      } else if (name == "SetType") {
        out = Type::SetOf(std::move(args[0]));
      } else if (name == "MapType") {
        out = Type::MapOf(std::move(args[0]), std::move(args[1]));
      } else {
        out = std::move(args[0]);
      }
      return true;
    }
    if (name == "UserType") {
      return parseUserType(out, depth);
    }
    if (name == "VectorType") {
      return parseVector(out, start, depth);
    }
    // An unknown class keeps its whole balanced argument list in the custom text; with no list,
    // only its name is kept.
    if (at('(') && !skipArgs()) {
      return false;
    }
    out = Type::CustomOf(std::string(trimSpaces(s_.substr(start, pos_ - start))));
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

class OptionReader {
public:
  OptionReader(const std::uint8_t *data, std::size_t size, std::size_t pos)
      : data_(data), size_(size), pos_(pos) {}

  std::size_t pos() const { return pos_; }

  // Reads a 16-bit id and, for compound ids, their parts recursively. Any id not handled below,
  // including unknown ones, becomes a plain Type with that code.
  Result<Type> read(int depth) {
    if (depth > kMaxDepth) {
      return Error("type description nested too deeply");
    }
    std::uint16_t id = 0;
    if (!u16(id)) {
      return truncated();
    }
    const auto code = static_cast<TypeCode>(id);
    switch (code) {
    case TypeCode::Custom: {
      std::string cls;
      if (!str(cls)) {
        return truncated();
      }
      // A custom option's payload is a class name, parsed here as TypeFromClassName does, so a
      // vector arrives through this branch.
      return TypeFromClassName(cls);
    }
    case TypeCode::List:
    case TypeCode::Set: {
      auto e = read(depth + 1);
      if (!e.ok()) {
        return e.error();
      }
      return code == TypeCode::List ? Type::ListOf(std::move(*e)) : Type::SetOf(std::move(*e));
    }
    case TypeCode::Map: {
      auto k = read(depth + 1);
      if (!k.ok()) {
        return k.error();
      }
      auto v = read(depth + 1);
      if (!v.ok()) {
        return v.error();
      }
      return Type::MapOf(std::move(*k), std::move(*v));
    }
    case TypeCode::UDT: {
      Type t = Type::Of(TypeCode::UDT);
      std::uint16_t n = 0;
      if (!str(t.keyspace) || !str(t.name) || !u16(n)) {
        return truncated();
      }
      // No reserve: n comes from the wire; a lying count runs out of bytes.
      for (std::uint16_t i = 0; i < n; ++i) {
        UDTField f;
        if (!str(f.name)) {
          return truncated();
        }
        auto ft = read(depth + 1);
        if (!ft.ok()) {
          return ft.error();
        }
        f.type = std::move(*ft);
        t.fields.push_back(std::move(f));
      }
      return t;
    }
    case TypeCode::Tuple: {
      std::uint16_t n = 0;
      if (!u16(n)) {
        return truncated();
      }
      std::vector<Type> elements;
      for (std::uint16_t i = 0; i < n; ++i) {
        auto e = read(depth + 1);
        if (!e.ok()) {
          return e.error();
        }
        elements.push_back(std::move(*e));
      }
      return Type::TupleOf(std::move(elements));
    }
    default:
      return Type::Of(code);
    }
  }

private:
  static Error truncated() { return Error("unexpected end of a type description"); }

  bool u16(std::uint16_t &v) {
    // size_ - pos_ cannot underflow: ReadTypeOption makes sure pos_ starts within size_, and every
    // advance is checked against the bytes that remain.
    if (size_ - pos_ < 2) {
      return false;
    }
    // The two bytes are read big-endian, as the protocol sends them.
    v = static_cast<std::uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return true;
  }

  // A protocol [string] is a 16-bit length followed by that many bytes, with no terminator.
  bool str(std::string &out) {
    std::uint16_t n = 0;
    if (!u16(n) || size_ - pos_ < n) {
      return false;
    }
    out.assign(reinterpret_cast<const char *>(data_ + pos_), n);
    pos_ += n;
    return true;
  }

  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t pos_;
};

// The table is indexed by option id 0x0000 to 0x0015; entry 10 is "text" and entry 13 is
// "varchar", matching the enum.
constexpr std::array<std::string_view, 22> kNativeNames = {
    "custom", "ascii", "bigint", "blob",      "boolean", "counter", "decimal", "double",
    "float",  "int",   "text",   "timestamp", "uuid",    "varchar", "varint",  "timeuuid",
    "inet",   "date",  "time",   "smallint",  "tinyint", "duration"};

void appendTypeText(std::string &out, const Type &t) {
  // Vectors are checked first because their code is Custom; a float vector of 3 dimensions renders
  // as "vector<float, 3>".
  if (t.isVector) {
    out += "vector<";
    if (!t.elements.empty()) {
      appendTypeText(out, t.elements[0]);
    }
    out += ", " + std::to_string(t.dimensions) + ">";
    return;
  }
  const auto id = static_cast<std::uint16_t>(t.code);
  switch (t.code) {
  case TypeCode::Custom:
    out += "custom(" + t.customClass + ")";
    return;
  case TypeCode::List:
  case TypeCode::Set:
  case TypeCode::Map:
  case TypeCode::Tuple: {
    out += t.code == TypeCode::List  ? "list<"
           : t.code == TypeCode::Set ? "set<"
           : t.code == TypeCode::Map ? "map<"
                                     : "tuple<";
    for (std::size_t i = 0; i < t.elements.size(); ++i) {
      if (i > 0) {
        out += ", ";
      }
      appendTypeText(out, t.elements[i]);
    }
    out += ">";
    return;
  }
  // A UDT renders as keyspace.name; its fields are left out.
  case TypeCode::UDT:
    out += t.keyspace + "." + t.name;
    return;
  default:
    // Compound and custom codes are handled above; any other id outside the table, such as 22,
    // renders as "unknown_type_22".
    if (id < kNativeNames.size()) {
      out += kNativeNames[id];
    } else {
      out += "unknown_type_" + std::to_string(id);
    }
  }
}

} // namespace

Type Type::Of(TypeCode code) {
  Type t;
  t.code = code;
  return t;
}

Type Type::ListOf(Type element) {
  Type t = Of(TypeCode::List);
  t.elements.push_back(std::move(element));
  return t;
}

Type Type::SetOf(Type element) {
  Type t = Of(TypeCode::Set);
  t.elements.push_back(std::move(element));
  return t;
}

Type Type::MapOf(Type key, Type value) {
  Type t = Of(TypeCode::Map);
  t.elements.push_back(std::move(key));
  t.elements.push_back(std::move(value));
  return t;
}

Type Type::TupleOf(std::vector<Type> elements) {
  Type t = Of(TypeCode::Tuple);
  t.elements = std::move(elements);
  return t;
}

Type Type::UDTOf(std::string keyspace, std::string name, std::vector<UDTField> fields) {
  Type t = Of(TypeCode::UDT);
  t.keyspace = std::move(keyspace);
  t.name = std::move(name);
  t.fields = std::move(fields);
  return t;
}

// A vector carries the Custom code with isVector set and its element in elements[0]; parseVector
// then fills customClass.
Type Type::VectorOf(Type element, int dimensions) {
  Type t = Of(TypeCode::Custom);
  t.isVector = true;
  t.dimensions = dimensions;
  t.elements.push_back(std::move(element));
  return t;
}

Type Type::CustomOf(std::string className) {
  Type t = Of(TypeCode::Custom);
  t.customClass = std::move(className);
  return t;
}

Result<Type> ReadTypeOption(const std::uint8_t *data, std::size_t size, std::size_t &pos) {
  // Refusing a pos beyond size here keeps the reader's remaining-byte arithmetic from wrapping.
  if (pos > size) {
    return Error("unexpected end of a type description");
  }
  OptionReader r(data, size, pos);
  auto t = r.read(0);
  // pos moves only on success, so a failed read leaves the caller's position unchanged.
  if (t.ok()) {
    pos = r.pos();
  }
  return t;
}

Type TypeFromClassName(std::string_view className) {
  Type t;
  ClassParser p(className);
  // The parse fails when the text is malformed or something follows the first type, as in
  // "ListType(Int32Type)x"; such names become custom types.
  if (p.parseWhole(t)) {
    return t;
  }
  return Type::CustomOf(std::string(className));
}

std::string TypeText(const Type &t) {
  std::string out;
  appendTypeText(out, t);
  return out;
}

} // namespace vex::cql
