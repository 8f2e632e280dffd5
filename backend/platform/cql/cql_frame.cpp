/*
 * Encodes request bodies and frame headers for protocol version 4 and decodes answer frames.
 * readHeader and readReply split a frame into its header and the start of its message.
 * decodeServerError, decodeResult and decodePrepared then read on from reply.at with a Reader
 * whose ok flag turns any short read into a "malformed … from the server" error. Rows keep a
 * shared pointer to the whole body, so ForEach can later walk the cells in place.
 */
#include "backend/platform/cql/cql_frame.h"

#include <cstring>
#include <type_traits>
#include <utility>
#include <variant>

namespace vex::cql {

namespace {

// For 0x2200, the shifts 12, 8, 4 and 0 give the digits 2, 2, 0 and 0, so the answer is "0x2200",
// the form ServerErrorCodeOf parses back.
std::string hex4(std::int32_t code) {
  static const char digits[] = "0123456789abcdef";
  std::string s = "0x";
  for (int sh = 12; sh >= 0; sh -= 4) {
    s.push_back(digits[(code >> sh) & 0xF]);
  }
  return s;
}

// <metadata> of a Rows result or of a prepared statement's result.
Status readColumns(Reader &r, std::int32_t flags, std::int32_t count,
                   std::vector<ColumnSpec> &out) {
  std::string gks, gtable;
  // Flag 0x0001 sends one keyspace and table for all columns instead of before each column.
  const bool global = (flags & 0x0001) != 0;
  if (global) {
    gks = r.str();
    gtable = r.str();
  }
  // A count larger than the whole body cannot be real, so it is rejected before reserve is asked
  // for a huge vector.
  if (count < 0 || static_cast<std::size_t>(count) > r.size()) {
    return truncated("column list");
  }
  out.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count && r.ok(); ++i) {
    ColumnSpec c;
    if (global) {
      c.keyspace = gks;
      c.table = gtable;
    } else {
      c.keyspace = r.str();
      c.table = r.str();
    }
    c.name = r.str();
    auto t = r.type();
    if (!t.ok()) {
      return t.error();
    }
    c.type = std::move(t).value();
    out.push_back(std::move(c));
  }
  if (!r.ok()) {
    return truncated("column list");
  }
  return OkStatus();
}

Status readRowsMetadata(Reader &r, Rows &rows) {
  const std::int32_t flags = r.i32();
  const std::int32_t count = r.i32();
  // Flag 0x0002 carries a paging state. Flag 0x0004 means no column specs were sent, which leaves
  // rows.columns empty.
  if ((flags & 0x0002) != 0) {
    rows.pagingState = r.bytes();
  }
  if ((flags & 0x0004) == 0) {
    if (auto s = readColumns(r, flags, count, rows.columns); !s.ok()) {
      return s;
    }
  }
  if (!r.ok()) {
    return truncated("result metadata");
  }
  return OkStatus();
}

} // namespace

// The [value] of one bound value, by the protocol's encoding of its type.
void writeValue(Writer &w, const BoundValue &v) {
  std::visit(
      [&](const auto &x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          // A length of -1 is the protocol's null.
          w.i32(-1);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.longStr(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          w.i32(8);
          w.i64(x);
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          w.i32(4);
          w.i32(x);
        } else if constexpr (std::is_same_v<T, std::int16_t>) {
          w.i32(2);
          w.u16(static_cast<std::uint16_t>(x));
        } else if constexpr (std::is_same_v<T, std::int8_t>) {
          w.i32(1);
          w.byte(static_cast<std::uint8_t>(x));
        } else if constexpr (std::is_same_v<T, bool>) {
          w.i32(1);
          w.byte(x ? 1 : 0);
        } else if constexpr (std::is_same_v<T, double>) {
          // The IEEE bits are copied out with memcpy and written big-endian.
          std::uint64_t u;
          std::memcpy(&u, &x, 8);
          w.i32(8);
          w.i64(static_cast<std::int64_t>(u));
        } else if constexpr (std::is_same_v<T, float>) {
          std::uint32_t u;
          std::memcpy(&u, &x, 4);
          w.i32(4);
          w.i32(static_cast<std::int32_t>(u));
        } else if constexpr (std::is_same_v<T, Varint>) {
          w.bytes(x.twos);
        } else if constexpr (std::is_same_v<T, Decimal>) {
          // The length covers the 4-byte scale plus the unscaled bytes: 2 unscaled bytes give a
          // length of 6.
          w.i32(static_cast<std::int32_t>(4 + x.unscaled.twos.size()));
          w.i32(x.scale);
          w.raw(x.unscaled.twos.data(), x.unscaled.twos.size());
        } else if constexpr (std::is_same_v<T, Blob>) {
          w.bytes(x.bytes);
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          w.i32(8);
          w.i64(x.millis);
        } else if constexpr (std::is_same_v<T, Date>) {
          w.i32(4);
          // Dates are unsigned days with the epoch at 2^31: day 0 becomes 0x80000000 and day -1
          // becomes 0x7FFFFFFF.
          w.i32(static_cast<std::int32_t>(static_cast<std::uint32_t>(x.days + (1LL << 31))));
        } else if constexpr (std::is_same_v<T, Time>) {
          w.i32(8);
          w.i64(x.nanos);
        } else if constexpr (std::is_same_v<T, Uuid>) {
          w.i32(16);
          w.raw(x.bytes.data(), 16);
        } else if constexpr (std::is_same_v<T, Inet>) {
          w.bytes(x.address);
        }
      },
      v);
}

// <consistency><flags>[...] of QUERY and EXECUTE. Metadata is never skipped:
// every page is decoded on its own.
void writeQueryParams(Writer &w, std::uint16_t consistency, const QueryParams &p) {
  w.u16(consistency);
  std::uint8_t flags = 0;
  if (!p.values.empty()) {
    flags |= 0x01;
  }
  if (p.pageSize > 0) {
    flags |= 0x04;
  }
  if (!p.pagingState.empty()) {
    flags |= 0x08;
  }
  // The optional fields must follow the flags in this order: values, then page size, then paging
  // state.
  w.byte(flags);
  if (!p.values.empty()) {
    w.u16(static_cast<std::uint16_t>(p.values.size()));
    for (const BoundValue &v : p.values) {
      writeValue(w, v);
    }
  }
  if (p.pageSize > 0) {
    w.i32(p.pageSize);
  }
  if (!p.pagingState.empty()) {
    w.bytes(p.pagingState);
  }
}
std::string requestHeader(std::int16_t stream, std::uint8_t opcode, std::size_t bodySize) {
  std::string head;
  Writer w(head);
  w.byte(kRequestVersion);
  // The flags byte is 0, so no compression or tracing is asked for. The kHeaderSize bytes are
  // version, flags, a 2-byte stream, the opcode and a 4-byte length.
  w.byte(0);
  w.u16(static_cast<std::uint16_t>(stream));
  w.byte(opcode);
  w.i32(static_cast<std::int32_t>(bodySize));
  return head;
}

FrameHeader readHeader(const std::uint8_t *h) {
  FrameHeader head;
  head.version = h[0];
  head.flags = h[1];
  // The stream is read unsigned and then cast, so ids from 0x8000 upward come out negative.
  head.stream = static_cast<std::int16_t>(std::uint16_t(h[2] << 8 | h[3]));
  head.opcode = h[4];
  head.length =
      std::uint32_t(h[5]) << 24 | std::uint32_t(h[6]) << 16 | std::uint32_t(h[7]) << 8 | h[8];
  return head;
}

Result<Reply> readReply(const FrameHeader &head, std::shared_ptr<const Bytes> body) {
  if ((head.flags & kFlagCompression) != 0) {
    return Error("the node sent a compressed frame, which was not asked for");
  }
  Reader r(body->data(), body->size());
  Reply reply;
  reply.opcode = head.opcode;
  // The flag-driven prefixes come in this order: a 16-byte tracing id, the warnings, then the
  // custom payload, which is skipped.
  if ((head.flags & kFlagTracing) != 0) {
    r.skip(16);
  }
  if ((head.flags & kFlagWarning) != 0) {
    reply.warnings = r.strList();
  }
  if ((head.flags & kFlagCustomPayload) != 0) {
    r.skipBytesMap();
  }
  if (!r.ok()) {
    return truncated("frame");
  }
  // at marks where the message starts; later decoders open their own Reader there over the same
  // shared body.
  reply.at = r.pos();
  reply.body = std::move(body);
  return reply;
}

Error truncated(std::string_view what) {
  return Error(std::string("malformed ") + std::string(what) + " from the server");
}

// The ERROR message, with its extras read so that a short body is caught.
Error decodeServerError(Reader &r) {
  const std::int32_t code = r.i32();
  std::string message = r.str();
  // The extras are read only to check that the body is long enough, and their values are dropped.
  // Codes that are not listed carry nothing after the message.
  switch (code) {
  case kUnavailable:
    r.u16();
    r.i32();
    r.i32();
    break;
  case kWriteTimeout:
    r.u16();
    r.i32();
    r.i32();
    r.str();
    break;
  case kReadTimeout:
    r.u16();
    r.i32();
    r.i32();
    r.byte();
    break;
  case kReadFailure:
    r.u16();
    r.i32();
    r.i32();
    r.i32();
    r.byte();
    break;
  case kFunctionFailure:
    r.str();
    r.str();
    r.strList();
    break;
  case kWriteFailure:
    r.u16();
    r.i32();
    r.i32();
    r.i32();
    r.str();
    break;
  case kAlreadyExists:
    r.str();
    r.str();
    break;
  case kUnprepared:
    r.shortBytes();
    break;
  default:
    break;
  }
  if (!r.ok()) {
    return truncated("error message");
  }
  return Error(ErrorKind::kEngine, std::move(message), hex4(code));
}

Result<QueryResult> decodeResult(std::shared_ptr<const Bytes> body, std::size_t at,
                                 std::vector<std::string> warnings) {
  Reader r(body->data(), body->size(), at);
  QueryResult q;
  q.warnings = std::move(warnings);
  q.kind = static_cast<ResultKind>(r.i32());
  switch (q.kind) {
  case ResultKind::Void:
    break;
  case ResultKind::Rows: {
    if (auto s = readRowsMetadata(r, q.rows); !s.ok()) {
      return s.error();
    }
    // rowsAt records where the cells start, so ForEach can decode them later from the shared body.
    q.rows.count = r.i32();
    if (!r.ok() || q.rows.count < 0) {
      return truncated("rows result");
    }
    q.rows.rowsAt = r.pos();
    q.rows.body = std::move(body);
    break;
  }
  case ResultKind::SetKeyspace:
    q.keyspace = r.str();
    break;
  case ResultKind::SchemaChange: {
    q.change = r.str();
    q.target = r.str();
    // Names are the keyspace, then, for any target but KEYSPACE, the object's name, then, for
    // FUNCTION and AGGREGATE, the argument types. A TABLE change gives {keyspace, table}.
    q.names.push_back(r.str());
    if (q.target != "KEYSPACE") {
      q.names.push_back(r.str());
    }
    if (q.target == "FUNCTION" || q.target == "AGGREGATE") {
      for (auto &s : r.strList()) {
        q.names.push_back(std::move(s));
      }
    }
    break;
  }
  case ResultKind::Prepared:
    break;
  default:
    return Error("unknown result kind " + std::to_string(static_cast<int>(q.kind)));
  }
  if (!r.ok()) {
    return truncated("result");
  }
  return q;
}

Result<std::shared_ptr<const Prepared>> decodePrepared(const Reply &r, std::string_view cql) {
  Reader rd(r.body->data(), r.body->size(), r.at);
  if (r.opcode == kOpError) {
    return decodeServerError(rd);
  }
  // The kind is read only when the opcode is RESULT, because || stops at the first true test.
  if (r.opcode != kOpResult || rd.i32() != static_cast<std::int32_t>(ResultKind::Prepared)) {
    return Error("unexpected answer to PREPARE");
  }
  auto p = std::make_shared<Prepared>();
  p->query = std::string(cql);
  // The layout is id, flags, marker count, key-index count, the indexes, the marker specs, then
  // the result metadata.
  p->id = rd.shortBytes();
  const std::int32_t flags = rd.i32();
  const std::int32_t count = rd.i32();
  const std::int32_t pkCount = rd.i32();
  // A pkCount above the body's length is rejected here. A short read later makes readColumns fail,
  // because the Reader is no longer ok.
  if (!rd.ok() || pkCount < 0 || static_cast<std::size_t>(pkCount) > rd.size()) {
    return truncated("prepared result");
  }
  for (std::int32_t i = 0; i < pkCount; ++i) {
    p->pkIndexes.push_back(rd.u16());
  }
  if (auto s = readColumns(rd, flags, count, p->markers); !s.ok()) {
    return s.error();
  }
  Rows resultMeta;
  if (auto s = readRowsMetadata(rd, resultMeta); !s.ok()) {
    return s.error();
  }
  p->resultColumns = std::move(resultMeta.columns);
  return std::shared_ptr<const Prepared>(std::move(p));
}

// The RESULT of a request, or the server's ERROR as a typed error.
Result<QueryResult> resultOf(Result<Reply> r, const char *request) {
  if (!r.ok()) {
    return r.error();
  }
  Reader rd(r->body->data(), r->body->size(), r->at);
  if (r->opcode == kOpError) {
    return decodeServerError(rd);
  }
  if (r->opcode != kOpResult) {
    return Error(std::string("unexpected answer to ") + request);
  }
  return decodeResult(r->body, r->at, std::move(r->warnings));
}

std::int32_t ServerErrorCodeOf(const Error &err) {
  // Walks the cause chain so that a wrapped server error is still found; the engine code "0x2500"
  // parses to 0x2500.
  for (const Error *e = &err; e != nullptr; e = e->cause()) {
    const std::string &c = e->engineCode();
    if (e->kind() == ErrorKind::kEngine && c.size() == 6 && c[0] == '0' && c[1] == 'x') {
      return static_cast<std::int32_t>(std::stol(c.substr(2), nullptr, 16));
    }
  }
  return -1;
}

Status Rows::ForEach(const std::function<bool(const std::vector<CellRef> &)> &fn) const {
  if (!body) {
    return OkStatus();
  }
  const std::uint8_t *d = body->data();
  const std::size_t n = body->size();
  std::size_t pos = rowsAt;
  // One cells vector is reused for every row, so each call to fn sees it overwritten from the
  // previous row. The data pointers stay valid while body lives.
  std::vector<CellRef> cells(columns.size());
  for (std::int32_t row = 0; row < count; ++row) {
    for (auto &cell : cells) {
      // Each cell is a 4-byte signed length followed by that many bytes, and both parts are
      // bounds-checked before pos moves.
      if (n - pos < 4) {
        return truncated("row");
      }
      const auto len =
          static_cast<std::int32_t>(std::uint32_t(d[pos]) << 24 | std::uint32_t(d[pos + 1]) << 16 |
                                    std::uint32_t(d[pos + 2]) << 8 | d[pos + 3]);
      pos += 4;
      if (len >= 0 && static_cast<std::size_t>(len) > n - pos) {
        return truncated("row");
      }
      cell.data = d + pos;
      // Any negative length is a null, stored as -1; null and empty cells leave pos where it is.
      cell.length = len < 0 ? -1 : len;
      if (len > 0) {
        pos += static_cast<std::size_t>(len);
      }
    }
    // A false from fn ends the walk early, and the answer is still OK.
    if (!fn(cells)) {
      break;
    }
  }
  return OkStatus();
}

} // namespace vex::cql
