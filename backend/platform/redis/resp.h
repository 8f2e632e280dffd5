#pragma once

// The Redis serialisation protocol: replies of both protocol versions, an
// incremental reader, and the writer of command lines.
//
// The reader keeps its partial aggregates on an explicit stack, so a reply
// nested to any depth costs heap, never call stack: a hostile server cannot
// overflow it. A Reply's destructor is iterative for the same reason.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/result.h"

namespace vex::redis {

// The longest single bulk reply accepted: the server's own limit of a string.
inline constexpr std::int64_t kMaxBulkBytes = 512LL * 1024 * 1024;

enum class ReplyType {
  kStatus,    // +OK
  kError,     // -ERR ..., and RESP3 blob errors (!)
  kInteger,   // :1
  kBulk,      // $3 foo
  kNil,       // $-1, *-1, RESP3 _
  kArray,     // *
  kDouble,    // RESP3 ,
  kBoolean,   // RESP3 #
  kBigNumber, // RESP3 (, kept as its digits in str
  kVerbatim,  // RESP3 =, str without the "txt:" prefix, format in format
  kMap,       // RESP3 %, elements alternate key, value
  kSet,       // RESP3 ~
  kPush,      // RESP3 >
};

struct Reply {
  ReplyType type = ReplyType::kNil;
  std::string str{};    // status, error, bulk, verbatim, big number
  std::string format{}; // verbatim only
  std::int64_t integer = 0;
  double dbl = 0;
  bool boolean = false;
  std::vector<Reply> elements{}; // aggregates; a map holds 2 per pair

  Reply() = default;
  Reply(ReplyType t) : type(t) {}
  Reply(Reply &&) noexcept = default;
  Reply &operator=(Reply &&o) noexcept;
  // Deep copies recurse; the reader never copies, and callers copy only
  // replies they built themselves.
  Reply(const Reply &) = default;
  Reply &operator=(const Reply &) = default;
  ~Reply();

  bool IsError() const { return type == ReplyType::kError; }
  bool IsNil() const { return type == ReplyType::kNil; }
  bool IsAggregate() const {
    return type == ReplyType::kArray || type == ReplyType::kMap || type == ReplyType::kSet ||
           type == ReplyType::kPush;
  }
  // Status, bulk and verbatim replies carry text.
  bool IsText() const {
    return type == ReplyType::kStatus || type == ReplyType::kBulk || type == ReplyType::kVerbatim;
  }
};

// Feed bytes as they arrive; Next hands out each complete reply in order.
class RespReader {
public:
  void Feed(const char *data, std::size_t n);
  // A complete reply, none when more bytes are needed, or a protocol error
  // (after which the stream is unusable).
  Result<std::optional<Reply>> Next();
  // Bytes held that no reply has consumed yet.
  std::size_t Buffered() const { return buf_.size() - pos_; }

private:
  struct Frame {
    Reply agg;
    std::int64_t remaining; // children still to read (for a map: 2 per pair)
    bool attribute;         // RESP3 attributes are read and dropped
  };
  // Places a finished value into its parent; true when it completed the
  // outermost reply, which is then in out.
  bool Attach(Reply v, std::optional<Reply> &out);

  std::string buf_;
  std::size_t pos_ = 0;
  std::vector<Frame> stack_;
};

// The protocol form of a command line: an array of bulk strings.
void AppendCommand(std::string &out, const std::vector<std::string> &argv);
std::string EncodeCommand(const std::vector<std::string> &argv);

// The decimal integer of a reply: an integer reply, or a text that holds one.
std::optional<std::int64_t> ReplyInt(const Reply &r);

} // namespace vex::redis
