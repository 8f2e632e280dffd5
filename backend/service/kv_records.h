#pragma once

// The records of the key-value actions, in both directions. Keys cross the
// process boundary as "keyRaw" (standard base64 of the raw bytes, so keys that
// are not text survive JSON) and, when reported, a display text "keyDisplay";
// values read from the server cross as a Blob of raw bytes with an encoding
// word. Values sent by the host are JSON texts.
//
// Every member carries an initializer, so that a record built with designated
// initializers naming only some fields stays -Wextra clean.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/record.h"
#include "backend/platform/utf8.h"
#include "backend/platform/value.h"

namespace vex {

using BlobEncoding = std::string;
inline constexpr char kBlobEncodingUTF8[] = "utf8";
inline constexpr char kBlobEncodingBinary[] = "binary";

using CommandResultKind = std::string;
inline constexpr char kCommandResultNil[] = "nil";
inline constexpr char kCommandResultError[] = "error";
inline constexpr char kCommandResultStatus[] = "status";
inline constexpr char kCommandResultBulk[] = "bulk";
inline constexpr char kCommandResultInteger[] = "integer";
inline constexpr char kCommandResultDouble[] = "double";
inline constexpr char kCommandResultBoolean[] = "boolean";
inline constexpr char kCommandResultArray[] = "array";

using CommandSafety = std::string;
inline constexpr char kCommandSafetyBlocked[] = "blocked";
inline constexpr char kCommandSafetyRead[] = "read";
inline constexpr char kCommandSafetyConfirm[] = "confirm";
inline constexpr char kCommandSafetyWrite[] = "write";

using RedisTopology = std::string;
inline constexpr char kRedisTopologyStandalone[] = "standalone";
inline constexpr char kRedisTopologyCluster[] = "cluster";
inline constexpr char kRedisTopologySentinel[] = "sentinel";

// Raw bytes of a value with the word that says whether they are UTF-8. Build
// it with MakeBlob so the word always matches the bytes.
struct Blob {
  Bytes data{};
  BlobEncoding encoding{};
  static constexpr auto fields() {
    using S = Blob;
    return std::make_tuple(Field("data", &S::data), Field("encoding", &S::encoding));
  }
};

// One scanned key.
struct KeyRef {
  std::string keyRaw{};
  std::string keyDisplay{};
  static constexpr auto fields() {
    using S = KeyRef;
    return std::make_tuple(Field("keyRaw", &S::keyRaw), Field("keyDisplay", &S::keyDisplay));
  }
};

Blob MakeBlob(Bytes data);
Blob MakeBlob(std::string_view data);
// The display text of a key: valid UTF-8 as it is with each backslash doubled;
// otherwise byte by byte, backslashes doubled and bytes outside 0x20..0x7E as
// "\xNN", so the display of a non-text key is pure ASCII and a literal
// backslash never reads as an escape.
std::string KeyDisplay(std::string_view key);
KeyRef MakeKeyRef(std::string_view key);

// One page of a key scan.
struct KeyScanRequest {
  std::int64_t db = 0;
  std::string cursor{}; // empty to start; else the previous page's nextCursor
  std::string match{};  // SCAN glob; blank means "*"
  std::int64_t count = 0;
  static constexpr auto fields() {
    using S = KeyScanRequest;
    return std::make_tuple(Field("db", &S::db), Field("cursor", &S::cursor),
                           Field("match", &S::match), Field("count", &S::count));
  }
};

struct KeyScanResult {
  std::vector<KeyRef> keys{}; // never absent: [] for an empty page
  std::string nextCursor{};   // empty when the scan is complete
  std::int64_t totalKeys = 0; // first page only
  bool complete = false;
  static constexpr auto fields() {
    using S = KeyScanResult;
    return std::make_tuple(Field("keys", &S::keys), Field("nextCursor", &S::nextCursor),
                           Field("totalKeys", &S::totalKeys, kOmitEmpty),
                           Field("complete", &S::complete));
  }
};

struct KeyMeta {
  std::string keyRaw{};
  std::string type{};    // the server's type word, "none", or "unknown"
  std::int64_t ttl = 0;  // -1 no expiry, -2 missing or unreadable
  std::int64_t size = 0; // memory use in bytes, 0 when unknown
  static constexpr auto fields() {
    using S = KeyMeta;
    return std::make_tuple(Field("keyRaw", &S::keyRaw), Field("type", &S::type),
                           Field("ttl", &S::ttl), Field("size", &S::size));
  }
};

// Named so that a member function KeyMeta (of KVManager) can return it.
using KeyMetaList = std::vector<KeyMeta>;

struct ValueRequest {
  std::int64_t db = 0;
  std::string keyRaw{};
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  std::uint64_t cursor = 0; // the server's SCAN cursor for sets and hashes
  bool silent = false;      // no query-log lines for this read
  static constexpr auto fields() {
    using S = ValueRequest;
    return std::make_tuple(Field("db", &S::db), Field("keyRaw", &S::keyRaw),
                           Field("offset", &S::offset), Field("limit", &S::limit),
                           Field("cursor", &S::cursor), Field("silent", &S::silent, kOmitEmpty));
  }
};

struct FieldValue {
  Blob field{};
  Blob value{};
  static constexpr auto fields() {
    using S = FieldValue;
    return std::make_tuple(Field("field", &S::field), Field("value", &S::value));
  }
};

struct ScoredMember {
  Blob member{};
  double score = 0;
  static constexpr auto fields() {
    using S = ScoredMember;
    return std::make_tuple(Field("member", &S::member), Field("score", &S::score));
  }
};

// One page of a key's value.
struct KeyValue {
  std::string type{};
  std::int64_t ttl = 0;
  std::int64_t length = 0; // of the whole value, not of this page
  std::optional<Blob> string{};
  std::vector<Blob> list{};
  std::vector<Blob> set{};
  std::vector<FieldValue> hash{};
  std::vector<ScoredMember> zset{};
  std::uint64_t nextCursor = 0;
  bool hasMore = false;
  static constexpr auto fields() {
    using S = KeyValue;
    return std::make_tuple(Field("type", &S::type), Field("ttl", &S::ttl),
                           Field("length", &S::length), Field("string", &S::string, kOmitEmpty),
                           Field("list", &S::list, kOmitEmpty), Field("set", &S::set, kOmitEmpty),
                           Field("hash", &S::hash, kOmitEmpty), Field("zset", &S::zset, kOmitEmpty),
                           Field("nextCursor", &S::nextCursor), Field("hasMore", &S::hasMore));
  }
};

// The payload of the value-editing actions; "type" selects the operation.
struct KeyWriteRequest {
  std::int64_t db = 0;
  std::string keyRaw{};
  std::string type{};
  std::string value{};
  std::string field{};
  std::string oldField{}; // empty when the field keeps its name
  std::int64_t index = 0;
  std::string member{}; // the member before the edit; empty when unchanged
  double score = 0;
  std::int64_t ttl = 0; // 0 removes the expiry
  static constexpr auto fields() {
    using S = KeyWriteRequest;
    return std::make_tuple(
        Field("db", &S::db), Field("keyRaw", &S::keyRaw), Field("type", &S::type),
        Field("value", &S::value, kOmitEmpty), Field("field", &S::field, kOmitEmpty),
        Field("oldField", &S::oldField, kOmitEmpty), Field("index", &S::index),
        Field("member", &S::member, kOmitEmpty), Field("score", &S::score, kOmitEmpty),
        Field("ttl", &S::ttl, kOmitEmpty));
  }
};

struct KeyDeleteRequest {
  std::int64_t db = 0;
  std::vector<std::string> keys{}; // each a keyRaw
  static constexpr auto fields() {
    using S = KeyDeleteRequest;
    return std::make_tuple(Field("db", &S::db), Field("keys", &S::keys));
  }
};

struct KeyRenameRequest {
  std::int64_t db = 0;
  std::string keyRaw{};
  std::string newKeyRaw{};
  static constexpr auto fields() {
    using S = KeyRenameRequest;
    return std::make_tuple(Field("db", &S::db), Field("keyRaw", &S::keyRaw),
                           Field("newKeyRaw", &S::newKeyRaw));
  }
};

struct WriteResult {
  std::int64_t affected = 0;
  static constexpr auto fields() {
    using S = WriteResult;
    return std::make_tuple(Field("affected", &S::affected));
  }
};

struct StreamRequest {
  std::int64_t db = 0;
  std::string keyRaw{};
  std::string start{}; // empty: the stream's start; "(" + id excludes that id
  std::int64_t limit = 0;
  std::string group{};
  static constexpr auto fields() {
    using S = StreamRequest;
    return std::make_tuple(Field("db", &S::db), Field("keyRaw", &S::keyRaw),
                           Field("start", &S::start), Field("limit", &S::limit),
                           Field("group", &S::group, kOmitEmpty));
  }
};

struct StreamField {
  std::string field{};
  std::string value{};
  static constexpr auto fields() {
    using S = StreamField;
    return std::make_tuple(Field("field", &S::field), Field("value", &S::value));
  }
};

struct StreamEntry {
  std::string id{};
  std::vector<StreamField> fieldList{}; // "fields" (the name fields() is taken)
  static constexpr auto fields() {
    using S = StreamEntry;
    return std::make_tuple(Field("id", &S::id), Field("fields", &S::fieldList));
  }
};

struct StreamPage {
  std::vector<StreamEntry> entries{};
  std::string nextId{}; // "(" + the last entry's id when a further page exists
  bool hasMore = false;
  std::int64_t length = 0;
  static constexpr auto fields() {
    using S = StreamPage;
    return std::make_tuple(Field("entries", &S::entries), Field("nextId", &S::nextId),
                           Field("hasMore", &S::hasMore), Field("length", &S::length));
  }
};

struct StreamGroup {
  std::string name{};
  std::int64_t consumers = 0;
  std::int64_t pending = 0;
  std::string lastDeliveredId{};
  std::int64_t entriesRead = 0;
  std::int64_t lag = 0;
  static constexpr auto fields() {
    using S = StreamGroup;
    return std::make_tuple(Field("name", &S::name), Field("consumers", &S::consumers),
                           Field("pending", &S::pending),
                           Field("lastDeliveredId", &S::lastDeliveredId),
                           Field("entriesRead", &S::entriesRead), Field("lag", &S::lag));
  }
};

struct StreamConsumer {
  std::string name{};
  std::int64_t pending = 0;
  std::int64_t idleMs = 0;
  static constexpr auto fields() {
    using S = StreamConsumer;
    return std::make_tuple(Field("name", &S::name), Field("pending", &S::pending),
                           Field("idleMs", &S::idleMs));
  }
};

struct StreamPendingEntry {
  std::string id{};
  std::string consumer{};
  std::int64_t idleMs = 0;
  std::int64_t retryCount = 0;
  static constexpr auto fields() {
    using S = StreamPendingEntry;
    return std::make_tuple(Field("id", &S::id), Field("consumer", &S::consumer),
                           Field("idleMs", &S::idleMs), Field("retryCount", &S::retryCount));
  }
};

// One console reply, recursively for arrays. Zero values are left out, so a
// reader takes a missing "integer", "double", "bool" or "elements" as zero.
struct CommandResult {
  CommandResultKind kind{};
  std::string status{}; // status text, or the error text of kind "error"
  std::int64_t integer = 0;
  double doubleValue = 0;
  bool boolValue = false;
  std::optional<Blob> bulk{};
  std::vector<CommandResult> elements{};
  // Set only by a successful SELECT, and then written even when 0.
  std::optional<std::int64_t> selectedDb{};
  std::int64_t durationMs = 0;
  static constexpr auto fields() {
    using S = CommandResult;
    return std::make_tuple(
        Field("kind", &S::kind), Field("status", &S::status, kOmitEmpty),
        Field("integer", &S::integer, kOmitEmpty), Field("double", &S::doubleValue, kOmitEmpty),
        Field("bool", &S::boolValue, kOmitEmpty), Field("bulk", &S::bulk, kOmitEmpty),
        Field("elements", &S::elements, kOmitEmpty),
        Field("selectedDb", &S::selectedDb, kOmitEmpty), Field("durationMs", &S::durationMs));
  }
};

} // namespace vex
