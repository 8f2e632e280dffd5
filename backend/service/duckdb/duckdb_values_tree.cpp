// The column tree: each column type's facts read once, its vectors bound per chunk.

#include "backend/service/duckdb/duckdb_values_detail.h"

#include <cstring>
#include <utility>

#include "backend/service/duckdb/duckdb_handles.h"

// Last: its macros route every C API call through the loaded library.
#include "backend/service/duckdb/duckdb_api.h"

namespace vex {
namespace duckdb_values_detail {

// ---------------------------------------------------------------- the column tree

using TypePtr = duckdb_detail::LogicalTypePtr;
using CharPtr = duckdb_detail::DuckString;

// Reads a logical type into a Node once: the id plus the facts that later reads need, namely the
// JSON alias, decimal scale and storage, enum names, member names and child nodes. Recursion
// follows LIST, ARRAY, MAP, STRUCT and UNION children, and the first child that fails returns its
// error. Other ids keep only the id.
Result<Node> buildNode(duckdb_logical_type t) {
  Node n;
  n.id = duckdb_get_type_id(t);
  switch (n.id) {
  case DUCKDB_TYPE_VARCHAR: {
    // Only a VARCHAR aliased exactly "JSON" is flagged; a missing alias leaves json false.
    CharPtr alias(duckdb_logical_type_get_alias(t));
    n.json = alias && std::strcmp(alias.get(), "JSON") == 0;
    break;
  }
  case DUCKDB_TYPE_DECIMAL:
    n.scale = duckdb_decimal_scale(t);
    n.internal = duckdb_decimal_internal_type(t);
    break;
  case DUCKDB_TYPE_ENUM: {
    n.internal = duckdb_enum_internal_type(t);
    const uint32_t size = duckdb_enum_dictionary_size(t);
    n.names.reserve(size);
    for (uint32_t i = 0; i < size; ++i) {
      CharPtr v(duckdb_enum_dictionary_value(t, i));
      // A null dictionary value becomes an empty name, so names keeps one entry per dictionary
      // index.
      n.names.emplace_back(v ? v.get() : "");
    }
    break;
  }
  case DUCKDB_TYPE_LIST:
  case DUCKDB_TYPE_ARRAY: {
    const bool list = n.id == DUCKDB_TYPE_LIST;
    // LIST and ARRAY both have a single child node; only ARRAY records its fixed size.
    TypePtr child(list ? duckdb_list_type_child_type(t) : duckdb_array_type_child_type(t));
    auto c = buildNode(child.get());
    if (!c.ok()) {
      return c.error();
    }
    n.children.push_back(std::move(*c));
    if (!list) {
      n.arraySize = duckdb_array_type_array_size(t);
    }
    break;
  }
  case DUCKDB_TYPE_MAP: {
    TypePtr key(duckdb_map_type_key_type(t));
    TypePtr value(duckdb_map_type_value_type(t));
    auto k = buildNode(key.get());
    if (!k.ok()) {
      return k.error();
    }
    auto v = buildNode(value.get());
    if (!v.ok()) {
      return v.error();
    }
    // children[0] is the key node and children[1] is the value node; bind relies on this order.
    n.children.push_back(std::move(*k));
    n.children.push_back(std::move(*v));
    break;
  }
  case DUCKDB_TYPE_STRUCT:
  case DUCKDB_TYPE_UNION: {
    const bool isUnion = n.id == DUCKDB_TYPE_UNION;
    const idx_t count =
        isUnion ? duckdb_union_type_member_count(t) : duckdb_struct_type_child_count(t);
    for (idx_t i = 0; i < count; ++i) {
      CharPtr name(isUnion ? duckdb_union_type_member_name(t, i)
                           : duckdb_struct_type_child_name(t, i));
      TypePtr child(isUnion ? duckdb_union_type_member_type(t, i)
                            : duckdb_struct_type_child_type(t, i));
      auto c = buildNode(child.get());
      if (!c.ok()) {
        return c.error();
      }
      // names[i] and children[i] describe the same field or member, even when the name is null.
      n.names.emplace_back(name ? name.get() : "");
      n.children.push_back(std::move(*c));
    }
    break;
  }
  default:
    break;
  }
  return n;
}

// Caches raw pointers into a VARIANT's child vectors for VariantReader. These are the per-row list
// entries for keys, children and values, the flattened key strings, the child key and value
// indices with the key validity, each value's type id and byte offset, and the per-row blob.
void bindVariant(Node &n, duckdb_vector v) {
  // Physically STRUCT(keys VARCHAR[], children STRUCT(keys_index UINTEGER,
  // values_index UINTEGER)[], values STRUCT(type_id UTINYINT, byte_offset
  // UINTEGER)[], data BLOB).
  auto &b = n.variant;
  duckdb_vector keys = duckdb_struct_vector_get_child(v, 0);
  duckdb_vector children = duckdb_struct_vector_get_child(v, 1);
  duckdb_vector values = duckdb_struct_vector_get_child(v, 2);
  duckdb_vector childEntries = duckdb_list_vector_get_child(children);
  duckdb_vector valueEntries = duckdb_list_vector_get_child(values);
  b.keys = static_cast<const duckdb_list_entry *>(duckdb_vector_get_data(keys));
  b.keyText = static_cast<const duckdb_string_t *>(
      duckdb_vector_get_data(duckdb_list_vector_get_child(keys)));
  b.children = static_cast<const duckdb_list_entry *>(duckdb_vector_get_data(children));
  duckdb_vector childKey = duckdb_struct_vector_get_child(childEntries, 0);
  b.childKey = static_cast<const std::uint32_t *>(duckdb_vector_get_data(childKey));
  b.childKeyValidity = duckdb_vector_get_validity(childKey);
  b.childValue = static_cast<const std::uint32_t *>(
      duckdb_vector_get_data(duckdb_struct_vector_get_child(childEntries, 1)));
  b.values = static_cast<const duckdb_list_entry *>(duckdb_vector_get_data(values));
  b.typeId = static_cast<const std::uint8_t *>(
      duckdb_vector_get_data(duckdb_struct_vector_get_child(valueEntries, 0)));
  b.byteOffset = static_cast<const std::uint32_t *>(
      duckdb_vector_get_data(duckdb_struct_vector_get_child(valueEntries, 1)));
  b.blob = static_cast<const duckdb_string_t *>(
      duckdb_vector_get_data(duckdb_struct_vector_get_child(v, 3)));
}

// Points a node tree built by buildNode at one chunk's vectors. The pointers come from that chunk,
// so the tree is bound again for each chunk, and the children must already match the vector's
// nesting.
void bind(Node &n, duckdb_vector v) {
  n.data = duckdb_vector_get_data(v);
  n.validity = duckdb_vector_get_validity(v);
  if (n.id == kDuckDBTypeVariant) {
    bindVariant(n, v);
    return;
  }
  switch (n.id) {
  case DUCKDB_TYPE_LIST:
    bind(n.children[0], duckdb_list_vector_get_child(v));
    break;
  case DUCKDB_TYPE_ARRAY:
    bind(n.children[0], duckdb_array_vector_get_child(v));
    break;
  case DUCKDB_TYPE_MAP: {
    duckdb_vector entries = duckdb_list_vector_get_child(v);
    // A MAP is physically a list of key/value structs, so both child nodes bind to fields of the
    // one entries vector.
    bind(n.children[0], duckdb_struct_vector_get_child(entries, 0));
    bind(n.children[1], duckdb_struct_vector_get_child(entries, 1));
    break;
  }
  case DUCKDB_TYPE_STRUCT:
    for (idx_t i = 0; i < n.children.size(); ++i) {
      bind(n.children[i], duckdb_struct_vector_get_child(v, i));
    }
    break;
  case DUCKDB_TYPE_UNION:
    // Physically a struct: the member's tag, then one vector per member.
    n.tags = static_cast<const std::uint8_t *>(
        duckdb_vector_get_data(duckdb_struct_vector_get_child(v, 0)));
    // Member i is struct child i + 1, because child 0 holds the tags.
    for (idx_t i = 0; i < n.children.size(); ++i) {
      bind(n.children[i], duckdb_struct_vector_get_child(v, i + 1));
    }
    break;
  default:
    break;
  }
}

// Rejects the four placeholder ids and any id past kDuckDBTypeVariant, then requires every child
// to pass, so one unsupported field rejects the whole column.
bool supported(const Node &n) {
  switch (n.id) {
  case DUCKDB_TYPE_INVALID:
  case DUCKDB_TYPE_ANY:
  case DUCKDB_TYPE_STRING_LITERAL:
  case DUCKDB_TYPE_INTEGER_LITERAL:
    return false;
  default:
    break;
  }
  if (n.id > kDuckDBTypeVariant) {
    return false;
  }
  for (const auto &c : n.children) {
    if (!supported(c)) {
      return false;
    }
  }
  return true;
}

} // namespace duckdb_values_detail

} // namespace vex
