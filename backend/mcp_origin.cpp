#include "backend/mcp_origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "backend/platform/text.h"

namespace vex {

namespace {

// ------------------------------------------------------------ host names

bool HasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool ValidPercentEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%')
      continue;
    if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0)
      return false;
    i += 2;
  }
  return true;
}

// ":" followed by digits, or nothing.
bool ValidOptionalPort(std::string_view colonPort) {
  if (colonPort.empty())
    return true;
  if (colonPort[0] != ':')
    return false;
  return std::all_of(colonPort.begin() + 1, colonPort.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidUserinfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kAllowed.find(c) != std::string_view::npos;
  });
}

// The host name of a URL such as an Origin header's value, without port or
// brackets; empty for a URL without an authority ("null", "file:..."). An
// unparsable URL gives nullopt.
std::optional<std::string> UrlHostname(std::string_view raw) {
  if (HasControlByte(raw))
    return std::nullopt;
  if (auto hash = raw.find('#'); hash != std::string_view::npos) {
    if (!ValidPercentEscapes(raw.substr(hash + 1)))
      return std::nullopt;
    raw = raw.substr(0, hash);
  }
  // A scheme is a letter followed by letters, digits, "+", "-" or "."; any
  // other character before the first ":" makes the whole text a path.
  std::string_view rest = raw;
  bool hasScheme = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter || (other && i > 0))
      continue;
    if (c == ':') {
      if (i == 0)
        return std::nullopt;
      rest = raw.substr(i + 1);
      hasScheme = true;
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos)
    rest = rest.substr(0, q);
  if (!hasScheme || rest.substr(0, 2) != "//")
    return ValidPercentEscapes(rest) ? std::optional<std::string>(std::string()) : std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view path = rest.substr(authority.size());
  if (!ValidPercentEscapes(path))
    return std::nullopt;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (!ValidUserinfo(authority.substr(0, at)))
      return std::nullopt;
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  if (!host.empty() && host[0] == '[') {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos || !ValidOptionalPort(host.substr(close + 1)))
      return std::nullopt;
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon)))
      return std::nullopt;
    host = host.substr(0, colon);
  }
  // Escapes in a host are left as they are: they only ever spell bytes
  // outside ASCII or an IPv6 zone, and neither names this machine.
  if (!ValidPercentEscapes(host))
    return std::nullopt;
  return std::string(host);
}

// The host part of "host:port"; the whole text when it holds no port in a
// form that can be split off.
std::string_view HostWithoutPort(std::string_view hostport) {
  const auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos)
    return hostport;
  std::string_view host;
  std::size_t afterHost = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 != colon)
      return hostport;
    host = hostport.substr(1, close - 1);
    afterHost = close + 1;
    if (hostport.substr(1).find('[') != std::string_view::npos)
      return hostport;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos)
      return hostport;
    if (hostport.find('[') != std::string_view::npos)
      return hostport;
  }
  if (hostport.substr(afterHost).find(']') != std::string_view::npos)
    return hostport;
  return host;
}

std::string_view TrimBrackets(std::string_view s) {
  return TrimWhere(s, [](char c) { return c == '[' || c == ']'; });
}

} // namespace

bool isLoopbackHostname(std::string_view host) {
  const std::string h = AsciiLower(host);
  if (h == "localhost")
    return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1)
    return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6))
      return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool isLoopbackRequest(const McpHttpRequest &req) {
  if (!isLoopbackHostname(TrimBrackets(HostWithoutPort(req.host))))
    return false;
  const std::string_view origin = req.header("Origin");
  if (origin.empty())
    return true;
  const auto host = UrlHostname(origin);
  return host && isLoopbackHostname(*host);
}

} // namespace vex
