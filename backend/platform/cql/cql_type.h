#pragma once

// The type of a CQL column, bind marker or element as the native protocol (v4)
// describes it: an option id and, for the compound types, their parts. The
// CQL client fills these from the metadata of prepared statements and result
// pages; the value decoders read them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/result.h"

namespace vex::cql {

// The protocol's option ids. Any other id read from the wire is kept as it is.
enum class TypeCode : std::uint16_t {
  Custom = 0x0000,
  Ascii = 0x0001,
  Bigint = 0x0002,
  Blob = 0x0003,
  Boolean = 0x0004,
  Counter = 0x0005,
  Decimal = 0x0006,
  Double = 0x0007,
  Float = 0x0008,
  Int = 0x0009,
  Text = 0x000A,
  Timestamp = 0x000B,
  Uuid = 0x000C,
  Varchar = 0x000D,
  Varint = 0x000E,
  Timeuuid = 0x000F,
  Inet = 0x0010,
  Date = 0x0011,
  Time = 0x0012,
  Smallint = 0x0013,
  Tinyint = 0x0014,
  Duration = 0x0015,
  List = 0x0020,
  Map = 0x0021,
  Set = 0x0022,
  UDT = 0x0030,
  Tuple = 0x0031,
};

struct UDTField;

struct Type {
  TypeCode code = TypeCode::Custom;
  // Custom: the server's class name. A vector keeps it too.
  std::string customClass{};
  // list and set: the element; map: key then value; tuple: the elements in
  // order; vector: the element.
  std::vector<Type> elements{};
  // UDT: where it is declared, its name and its fields in declared order.
  std::string keyspace{};
  std::string name{};
  std::vector<UDTField> fields{};
  // A vector is a custom type the client recognised by its class name.
  bool isVector = false;
  int dimensions = 0;

  static Type Of(TypeCode code);
  static Type ListOf(Type element);
  static Type SetOf(Type element);
  static Type MapOf(Type key, Type value);
  static Type TupleOf(std::vector<Type> elements);
  static Type UDTOf(std::string keyspace, std::string name, std::vector<UDTField> fields);
  static Type VectorOf(Type element, int dimensions);
  static Type CustomOf(std::string className);
};

struct UDTField {
  std::string name;
  Type type;
};

// A column of a result page or a bind marker of a prepared statement.
struct ColumnSpec {
  std::string keyspace{};
  std::string table{};
  std::string name{};
  Type type{};
};

// Reads one [option] at data[pos] and moves pos past it. Every count and
// length is checked against the bytes that remain, so a short or lying
// description is an error, never a read past the end; nesting is refused
// beyond a depth no real schema reaches.
Result<Type> ReadTypeOption(const std::uint8_t *data, std::size_t size, std::size_t &pos);

// The type a custom class name stands for: DurationType is duration,
// VectorType(element, n) a vector, the marshal classes of the native and
// compound types those types (FrozenType and ReversedType unwrapped); any
// other name stays a custom type of that class.
Type TypeFromClassName(std::string_view className);

// The client's own text for a type, as error messages show it:
// "list<int>", "custom(org.example.Point)", "unknown_type_22".
std::string TypeText(const Type &t);

} // namespace vex::cql
