#include "backend/platform/redis/resp.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

namespace vex::redis {

namespace {

// The most children an aggregate reserves room for before they arrive.
constexpr std::int64_t kReservedChildren = 65536;

// Flattens the tree of children into a worklist so that no destructor call
// recurses more than one level.
void releaseChildren(std::vector<Reply> &children) {
  if (children.empty()) {
    return;
  }
  std::vector<Reply> work = std::move(children);
  children.clear();
  while (!work.empty()) {
    Reply r = std::move(work.back());
    work.pop_back();
    for (auto &c : r.elements) {
      if (c.elements.empty()) {
        continue; // a leaf dies with r.elements below
      }
      work.push_back(std::move(c));
    }
    r.elements.clear();
  }
}

Error protocolError(std::string_view what) {
  return Error(fmt::format("redis: protocol error: {}", what));
}

// Strict decimal: optional minus, digits only.
std::optional<std::int64_t> parseInt(std::string_view s) {
  if (s.empty()) {
    return std::nullopt;
  }
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

std::optional<double> parseDouble(std::string_view s) {
  if (s == "inf" || s == "+inf") {
    return HUGE_VAL;
  }
  if (s == "-inf") {
    return -HUGE_VAL;
  }
  if (s == "nan" || s == "-nan") {
    return std::nan("");
  }
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

} // namespace

Reply &Reply::operator=(Reply &&o) noexcept {
  if (this != &o) {
    std::vector<Reply> old = std::move(elements);
    releaseChildren(old);
    type = o.type;
    str = std::move(o.str);
    format = std::move(o.format);
    integer = o.integer;
    dbl = o.dbl;
    boolean = o.boolean;
    elements = std::move(o.elements);
  }
  return *this;
}

Reply::~Reply() { releaseChildren(elements); }

void RespReader::Feed(const char *data, std::size_t n) {
  // Drop what was consumed once it is most of the buffer, so a long stream of
  // small replies keeps the buffer small without moving bytes on every feed.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(data, n);
}

bool RespReader::Attach(Reply v, std::optional<Reply> &out) {
  while (true) {
    if (stack_.empty()) {
      out = std::move(v);
      return true;
    }
    Frame &top = stack_.back();
    if (!top.attribute) {
      top.agg.elements.push_back(std::move(v));
    }
    if (--top.remaining > 0) {
      return false;
    }
    Frame done = std::move(stack_.back());
    stack_.pop_back();
    if (done.attribute) {
      // An attribute annotates the reply that follows it; that reply is read
      // next in the attribute's place.
      return false;
    }
    v = std::move(done.agg);
  }
}

Result<std::optional<Reply>> RespReader::Next() {
  std::optional<Reply> out;
  while (true) {
    std::string_view rest(buf_.data() + pos_, buf_.size() - pos_);
    auto eol = rest.find("\r\n");
    if (eol == std::string_view::npos) {
      // A header line is short; a server that sends megabytes without a line
      // end is not speaking the protocol.
      if (rest.size() > 64 * 1024) {
        return protocolError("line too long");
      }
      return std::optional<Reply>();
    }
    if (eol == 0) {
      return protocolError("empty line");
    }
    char tag = rest[0];
    std::string_view line = rest.substr(1, eol - 1);
    std::size_t headerLen = eol + 2;
    Reply v;
    bool aggregate = false;
    std::int64_t count = 0;
    bool attribute = false;
    switch (tag) {
    case '+':
    case '-':
      v.type = tag == '+' ? ReplyType::kStatus : ReplyType::kError;
      v.str.assign(line);
      pos_ += headerLen;
      break;
    case ':': {
      auto n = parseInt(line);
      if (!n) {
        return protocolError("bad integer");
      }
      v.type = ReplyType::kInteger;
      v.integer = *n;
      pos_ += headerLen;
      break;
    }
    case '_':
      v.type = ReplyType::kNil;
      pos_ += headerLen;
      break;
    case ',': {
      auto d = parseDouble(line);
      if (!d) {
        return protocolError("bad double");
      }
      v.type = ReplyType::kDouble;
      v.dbl = *d;
      pos_ += headerLen;
      break;
    }
    case '#':
      if (line != "t" && line != "f") {
        return protocolError("bad boolean");
      }
      v.type = ReplyType::kBoolean;
      v.boolean = line == "t";
      pos_ += headerLen;
      break;
    case '(':
      if (line.empty()) {
        return protocolError("bad big number");
      }
      v.type = ReplyType::kBigNumber;
      v.str.assign(line);
      pos_ += headerLen;
      break;
    case '$':
    case '!':
    case '=': {
      auto n = parseInt(line);
      if (!n || *n < -1) {
        return protocolError("bad bulk length");
      }
      if (*n == -1) {
        v.type = ReplyType::kNil;
        pos_ += headerLen;
        break;
      }
      if (*n > kMaxBulkBytes) {
        return Error(fmt::format("redis: bulk reply of {} bytes exceeds the limit of {} bytes", *n,
                                 kMaxBulkBytes));
      }
      auto len = static_cast<std::size_t>(*n);
      if (rest.size() < headerLen + len + 2) {
        return std::optional<Reply>(); // the header is read again with the body
      }
      if (rest.substr(headerLen + len, 2) != "\r\n") {
        return protocolError("bulk not terminated");
      }
      std::string_view body = rest.substr(headerLen, len);
      if (tag == '=') {
        if (body.size() < 4 || body[3] != ':') {
          return protocolError("bad verbatim string");
        }
        v.type = ReplyType::kVerbatim;
        v.format.assign(body.substr(0, 3));
        v.str.assign(body.substr(4));
      } else {
        v.type = tag == '$' ? ReplyType::kBulk : ReplyType::kError;
        v.str.assign(body);
      }
      pos_ += headerLen + len + 2;
      break;
    }
    case '*':
    case '%':
    case '~':
    case '>':
    case '|': {
      auto n = parseInt(line);
      if (!n || *n < -1) {
        return protocolError("bad aggregate length");
      }
      pos_ += headerLen;
      if (*n == -1) {
        v.type = ReplyType::kNil;
        break;
      }
      if ((tag == '%' || tag == '|') && *n > INT64_MAX / 2) {
        return protocolError("bad aggregate length");
      }
      v.type = tag == '*'   ? ReplyType::kArray
               : tag == '%' ? ReplyType::kMap
               : tag == '~' ? ReplyType::kSet
               : tag == '>' ? ReplyType::kPush
                            : ReplyType::kMap;
      count = (tag == '%' || tag == '|') ? *n * 2 : *n;
      attribute = tag == '|';
      aggregate = count > 0;
      break;
    }
    default:
      return protocolError(
          fmt::format("unexpected byte 0x{:02x}", static_cast<unsigned char>(tag)));
    }
    if (aggregate) {
      // The announced count is the server's word, not a size to allocate.
      // A reply or its first level (a page of a scan) gets room up front for
      // the children the bytes already read can hold (each takes at least
      // three), up to a bound; deeper ones and the rest grow as they come.
      if (!attribute && stack_.size() < 2) {
        const auto buffered = static_cast<std::int64_t>((buf_.size() - pos_) / 3);
        v.elements.reserve(
            static_cast<std::size_t>(std::min({count, buffered, kReservedChildren})));
      }
      stack_.push_back(Frame{std::move(v), count, attribute});
      continue;
    }
    if (attribute) {
      continue; // an empty attribute
    }
    if (Attach(std::move(v), out)) {
      return out;
    }
  }
}

void AppendCommand(std::string &out, const std::vector<std::string> &argv) {
  out += fmt::format("*{}\r\n", argv.size());
  for (const auto &a : argv) {
    out += fmt::format("${}\r\n", a.size());
    out += a;
    out += "\r\n";
  }
}

std::string EncodeCommand(const std::vector<std::string> &argv) {
  std::string out;
  AppendCommand(out, argv);
  return out;
}

std::optional<std::int64_t> ReplyInt(const Reply &r) {
  if (r.type == ReplyType::kInteger) {
    return r.integer;
  }
  if (r.IsText()) {
    return parseInt(r.str);
  }
  return std::nullopt;
}

} // namespace vex::redis
