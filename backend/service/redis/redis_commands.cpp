#include "backend/service/redis/redis_commands.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "backend/platform/text.h"
#include "backend/service/sql_text.h"

namespace vex {
namespace {

using NameSet = std::unordered_set<std::string_view>;

const NameSet kBlocked = {
    "SHUTDOWN",    "MONITOR",      "SYNC",         "PSYNC", "SUBSCRIBE", "PSUBSCRIBE", "SSUBSCRIBE",
    "UNSUBSCRIBE", "PUNSUBSCRIBE", "SUNSUBSCRIBE", "MULTI", "EXEC",      "DISCARD",    "WATCH",
    "UNWATCH",     "AUTH",         "HELLO",        "RESET", "QUIT",      "SLAVEOF",    "REPLICAOF",
    "FAILOVER",    "MIGRATE",      "MODULE",       "DEBUG",
};

const NameSet kReadOnly = {
    "GET",
    "MGET",
    "GETRANGE",
    "GETBIT",
    "STRLEN",
    "SUBSTR",
    "EXISTS",
    "TTL",
    "PTTL",
    "TYPE",
    "RANDOMKEY",
    "DBSIZE",
    "OBJECT",
    "MEMORY",
    "SCAN",
    "KEYS",
    "TOUCH",
    "HGET",
    "HMGET",
    "HGETALL",
    "HKEYS",
    "HVALS",
    "HLEN",
    "HEXISTS",
    "HSTRLEN",
    "HRANDFIELD",
    "HSCAN",
    "HTTL",
    "HPTTL",
    "LLEN",
    "LRANGE",
    "LINDEX",
    "LPOS",
    "SCARD",
    "SMEMBERS",
    "SISMEMBER",
    "SMISMEMBER",
    "SRANDMEMBER",
    "SDIFF",
    "SINTER",
    "SUNION",
    "SINTERCARD",
    "SSCAN",
    "ZCARD",
    "ZCOUNT",
    "ZSCORE",
    "ZMSCORE",
    "ZRANK",
    "ZREVRANK",
    "ZRANGE",
    "ZREVRANGE",
    "ZRANGEBYSCORE",
    "ZREVRANGEBYSCORE",
    "ZRANGEBYLEX",
    "ZREVRANGEBYLEX",
    "ZLEXCOUNT",
    "ZRANDMEMBER",
    "ZSCAN",
    "XLEN",
    "XRANGE",
    "XREVRANGE",
    "XINFO",
    "XPENDING",
    "PFCOUNT",
    "BITCOUNT",
    "BITPOS",
    "PING",
    "ECHO",
    "TIME",
    "INFO",
    "COMMAND",
    "LOLWUT",
    "LASTSAVE",
    "SELECT",
    "WAIT",
    "DUMP",
    "GEOPOS",
    "GEODIST",
    "GEOHASH",
    "GEOSEARCH",
    "JSON.GET",
    "JSON.TYPE",
    "JSON.STRLEN",
    "JSON.ARRLEN",
    "JSON.OBJKEYS",
};

const NameSet kConfirm = {
    "DEL",
    "UNLINK",
    "RENAME",
    "RENAMENX",
    "FLUSHDB",
    "FLUSHALL",
    "SWAPDB",
    "GETDEL",
    "HDEL",
    "LREM",
    "LTRIM",
    "SREM",
    "SDIFFSTORE",
    "SINTERSTORE",
    "SUNIONSTORE",
    "ZREM",
    "ZREMRANGEBYSCORE",
    "ZREMRANGEBYRANK",
    "ZREMRANGEBYLEX",
    "ZDIFFSTORE",
    "ZINTERSTORE",
    "ZUNIONSTORE",
    "XDEL",
    "XTRIM",
    "JSON.DEL",
    "JSON.CLEAR",
    // A script may call a command of any class, the read-only forms included
    // (they refuse writes to keys, not CLUSTER, SLOWLOG or MEMORY), so its
    // class cannot be read from its name: the user is asked.
    "EVAL",
    "EVALSHA",
    "FCALL",
    "EVAL_RO",
    "EVALSHA_RO",
    "FCALL_RO",
};

struct Family {
  NameSet readSubcommands;
  const char *otherSafety;
};

const std::unordered_map<std::string_view, Family> kFamilies = {
    {"CLIENT", {{"ID", "INFO", "LIST", "GETNAME"}, kCommandSafetyBlocked}},
    {"SLOWLOG", {{"GET", "LEN"}, kCommandSafetyBlocked}},
    {"MEMORY", {{"USAGE", "STATS", "DOCTOR", "MALLOC-STATS"}, kCommandSafetyBlocked}},
    {"CONFIG", {{"GET"}, kCommandSafetyConfirm}},
    {"CLUSTER",
     {{"INFO", "NODES", "SLOTS", "SHARDS", "MYID", "KEYSLOT", "COUNTKEYSINSLOT"},
      kCommandSafetyBlocked}},
    {"ACL", {{"WHOAMI", "LIST", "USERS", "GETUSER", "CAT"}, kCommandSafetyBlocked}},
};

const NameSet kStatusReply = {
    "PING", "SET",   "MSET",    "PSETEX",   "SETEX",  "RENAME",
    "LSET", "LTRIM", "FLUSHDB", "FLUSHALL", "SWAPDB",
};

// Redis compares command names byte by byte after an ASCII case change, so
// that is the change the tables are looked up with.
std::string upperWord(std::string_view word) { return AsciiUpper(TrimSpace(word)); }

bool wordIs(const std::string &word, std::string_view upper) { return upperWord(word) == upper; }

// CONFIG SET parameters (and SENTINEL CONFIG SET ones) whose value is a secret.
const NameSet kSecretParameters = {
    "REQUIREPASS",   "MASTERAUTH", "PRIMARYAUTH", "TLS-KEY-FILE-PASS", "TLS-CLIENT-KEY-FILE-PASS",
    "SENTINEL-PASS",
};

constexpr std::string_view kRedacted = "***REDACTED***";

// Masks the values of name/value pairs from index first on whose name is in
// secretNames.
void maskPairs(std::vector<std::string> &w, std::size_t first, const NameSet &secretNames,
               bool &masked) {
  for (std::size_t i = first; i + 1 < w.size(); i += 2) {
    if (secretNames.count(upperWord(w[i])) != 0) {
      w[i + 1] = kRedacted;
      masked = true;
    }
  }
}

void maskAt(std::vector<std::string> &w, std::size_t i, bool &masked) {
  if (i < w.size()) {
    w[i] = kRedacted;
    masked = true;
  }
}

} // namespace

CommandSafety ClassifyCommand(std::string_view name) {
  std::string n = upperWord(name);
  if (n.empty() || kBlocked.count(n) != 0) {
    return kCommandSafetyBlocked;
  }
  if (kReadOnly.count(n) != 0) {
    return kCommandSafetyRead;
  }
  if (kConfirm.count(n) != 0) {
    return kCommandSafetyConfirm;
  }
  return kCommandSafetyWrite;
}

CommandSafety ClassifyCommandArgs(const std::vector<std::string> &argv) {
  if (argv.empty()) {
    return kCommandSafetyBlocked;
  }
  auto family = kFamilies.find(upperWord(argv[0]));
  if (family != kFamilies.end()) {
    if (argv.size() < 2) {
      return kCommandSafetyBlocked;
    }
    if (family->second.readSubcommands.count(upperWord(argv[1])) != 0) {
      return kCommandSafetyRead;
    }
    return family->second.otherSafety;
  }
  return ClassifyCommand(argv[0]);
}

bool IsCommandAllowed(const std::vector<std::string> &argv) {
  return ClassifyCommandArgs(argv) != kCommandSafetyBlocked;
}

bool isStatusReplyCommand(std::string_view upperName) { return kStatusReply.count(upperName) != 0; }

namespace {

// The words with every credential replaced.
std::vector<std::string> maskedWords(const std::vector<std::string> &argv, bool &masked) {
  std::vector<std::string> w = argv;
  masked = false;
  if (!w.empty()) {
    std::string name = upperWord(w[0]);
    if (name == "CONFIG" && w.size() > 1 && wordIs(w[1], "SET")) {
      maskPairs(w, 2, kSecretParameters, masked);
    } else if (name == "AUTH") {
      // AUTH password, or AUTH username password.
      maskAt(w, w.size() == 2 ? 1 : 2, masked);
      for (std::size_t i = 3; i < w.size(); ++i) {
        maskAt(w, i, masked);
      }
    } else if (name == "HELLO" || name == "MIGRATE") {
      for (std::size_t i = 1; i < w.size(); ++i) {
        if (wordIs(w[i], "AUTH")) {
          // HELLO ... AUTH username password; MIGRATE ... AUTH password.
          maskAt(w, name == "HELLO" ? i + 2 : i + 1, masked);
        } else if (name == "MIGRATE" && wordIs(w[i], "AUTH2")) {
          maskAt(w, i + 2, masked);
        }
      }
    } else if (name == "SENTINEL" && w.size() > 1) {
      if (wordIs(w[1], "SET")) {
        maskPairs(w, 3, NameSet{"AUTH-PASS"}, masked);
      } else if (wordIs(w[1], "CONFIG") && w.size() > 2 && wordIs(w[2], "SET")) {
        maskPairs(w, 3, kSecretParameters, masked);
      }
    } else if (name == "ACL" && w.size() > 1 && wordIs(w[1], "SETUSER")) {
      // Password rules: >password and <password add and remove a password,
      // #hash and !hash its hash.
      for (std::size_t i = 3; i < w.size(); ++i) {
        if (!w[i].empty() &&
            (w[i][0] == '>' || w[i][0] == '<' || w[i][0] == '#' || w[i][0] == '!')) {
          w[i] = std::string(1, w[i][0]) + std::string(kRedacted);
          masked = true;
        }
      }
    }
  }
  return w;
}

} // namespace

ConsoleLogLine consoleLogLine(const std::vector<std::string> &argv) {
  bool masked = false;
  std::vector<std::string> w = maskedWords(argv, masked);
  ConsoleLogLine out;
  out.credentialBearing = masked;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (i > 0) {
      out.line.push_back(' ');
    }
    out.line += w[i];
  }
  return out;
}

std::string maskConsoleSecrets(std::string_view text, const std::vector<std::string> &argv) {
  bool masked = false;
  std::vector<std::string> w = maskedWords(argv, masked);
  std::string out(text);
  if (!masked) {
    return out;
  }
  std::vector<std::string> secrets;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i] == argv[i]) {
      continue;
    }
    // A password rule keeps its sign; only what follows it is secret.
    bool rule = w[i].size() > kRedacted.size() && w[i].substr(1) == kRedacted;
    std::string secret = rule ? argv[i].substr(1) : argv[i];
    if (!secret.empty()) {
      secrets.push_back(std::move(secret));
    }
  }
  // Longest first, so a secret that holds another is masked whole.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
  for (const auto &secret : secrets) {
    for (std::size_t at = out.find(secret); at != std::string::npos;
         at = out.find(secret, at + kRedacted.size())) {
      out.replace(at, secret.size(), kRedacted);
    }
  }
  // The server quotes the arguments it echoes and cuts them short at a
  // length of its own: a quoted beginning of a secret is a secret too.
  std::string result;
  std::size_t i = 0;
  while (i < out.size()) {
    auto open = out.find('\'', i);
    auto close = open == std::string::npos ? std::string::npos : out.find('\'', open + 1);
    if (close == std::string::npos) {
      result.append(out, i, std::string::npos);
      break;
    }
    std::string_view inside(out.data() + open + 1, close - open - 1);
    bool prefix =
        !inside.empty() && std::any_of(secrets.begin(), secrets.end(), [&](const std::string &sec) {
          return sec.compare(0, inside.size(), inside) == 0;
        });
    result.append(out, i, open + 1 - i);
    result.append(prefix ? std::string(kRedacted) : std::string(inside));
    result.push_back('\'');
    i = close + 1;
  }
  return result;
}

} // namespace vex
