#pragma once

// The type catalogue of one PostgreSQL connection: what rendering needs of
// each row of pg_type, loaded by the manager once per connection.

#include <cstdint>
#include <string>
#include <unordered_map>

namespace vex {

// How a connection decodes a type's results beyond the built-in readers.
enum class PgCodec : std::uint8_t {
  Default,
  ExactJson, // JSON documents with exact numbers (registerExactJSONCodecs)
};

// What rendering needs of one row of pg_type.
struct PgTypeInfo {
  std::string name;          // typname, lower case
  std::uint32_t elemOid = 0; // category 'A': typelem; 'R': the range's subtype (pg_range)
  char category = 0;         // typcategory: 'A' array, 'E' enum, 'C' composite, 'R' range...
  char delimiter = ',';      // typdelim: separates elements of arrays of this type
  std::uint32_t baseOid = 0; // domains: typbasetype
  PgCodec codec = PgCodec::Default;
};

// The type catalogue of one connection, filled by the manager once and read
// by every rendering call afterwards; readers may run concurrently, so an
// implementation must not change its contents while results are rendered.
class PgTypeCache {
public:
  virtual ~PgTypeCache() = default;
  // nullptr when the OID is not known.
  virtual const PgTypeInfo *find(std::uint32_t oid) const = 0;
  virtual void put(std::uint32_t oid, PgTypeInfo info) = 0;
};

class PgTypeMap final : public PgTypeCache {
public:
  PgTypeMap() { types_.reserve(1000); }
  const PgTypeInfo *find(std::uint32_t oid) const override {
    auto it = types_.find(oid);
    return it == types_.end() ? nullptr : &it->second;
  }
  void put(std::uint32_t oid, PgTypeInfo info) override { types_[oid] = std::move(info); }
  std::size_t size() const { return types_.size(); }

private:
  std::unordered_map<std::uint32_t, PgTypeInfo> types_;
};

// Installs the exact JSON decoders for json (OID 114) and jsonb (OID 3802).
// Without them a JSON cell passes as the text the server sent.
void registerExactJSONCodecs(PgTypeCache &types);

} // namespace vex
