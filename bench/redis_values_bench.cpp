// The key browser's value and metadata reads through the sidecar binary,
// beside redis-cli doing the same work, in the same run against the same
// server (scripts/services.sh), in a database of their own (10):
//
// - "RedisGetValue" of a hash of 1,000,000 members in pages of 1,000, each
//   cursor handed back, against one redis-cli --no-raw session that sends
//   HSCAN ... COUNT 1000 with each cursor it printed. redis-cli reads its
//   commands line by line from a pipe, so one process serves every page; an
//   ECHO after each HSCAN marks where the page's printed reply ends.
// - 10,000 "RedisKeyMeta" calls of 100 keys each, against one redis-cli
//   --pipe of the same 3,000,000 TYPE, TTL and MEMORY USAGE commands.
//
// The sidecar's timed part includes decoding each answer in this host, since
// the host must read the cursor before it can ask for the next page.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "backend/platform/base64.h"
#include "backend/platform/redis/redis_client.h"
#include "backend/platform/redis/resp.h"
#include "bench_support.h"
#include "tools/host_client.h"

// Passed to posix_spawnp so each child inherits this process's environment, which includes the
// REDISCLI_AUTH value main sets before any redis-cli starts.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
// Fill checks HLEN against this, and both hash reads must report exactly this many members, or
// main stops.
constexpr std::int64_t kMembers = 1000000;
// 10,000 calls of 100 keys give the 1,000,000 key answers main expects from each metadata road;
// each key costs three commands, so 3,000,000 commands in all.
constexpr int kMetaCalls = 10000;
constexpr int kMetaKeys = 100;
// Used for the in-process client, for the sidecar's Connect (sent as a string) and for redis-cli
// -n, so every road reads the database that Fill wrote and FLUSHDB empties.
constexpr std::int64_t kDB = 10;
constexpr char kHash[] = "bench:hash";
// Bound on each wait for one sidecar answer line.
constexpr std::chrono::seconds kTimeout(120);

double seconds(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string metaKey(int i) { return "bench:meta:" + std::to_string(i); }

// Empties the database, then writes the hash in HSET commands of 1,000 field/value pairs, 50
// commands per pipeline: 20 pipelines of 50,000 members. Then it writes the 100 metadata keys, and
// succeeds only if HLEN equals kMembers.
bool Fill(vex::redis::Client &c) {
  auto ctx = vex::Context::Background();
  if (!c.Cmd(ctx, {"FLUSHDB"}).ok()) {
    return false;
  }
  std::vector<vex::redis::Argv> batch;
  vex::redis::Argv hset = {"HSET", kHash};
  for (std::int64_t i = 0; i < kMembers; ++i) {
    hset.push_back("field:" + std::to_string(i));
    hset.push_back("value:" + std::to_string(i));
    // Two words for HSET and the key plus 2,000 for 1,000 pairs; the last member also closes a
    // short final command.
    if (hset.size() == 2 + 2000 || i + 1 == kMembers) {
      batch.push_back(std::move(hset));
      hset = {"HSET", kHash};
    }
    // The final member's HSET was pushed just above, so this last flush includes it.
    if (batch.size() == 50 || i + 1 == kMembers) {
      if (!c.Pipeline(ctx, batch).ok()) {
        return false;
      }
      batch.clear();
    }
  }
  // The batch is empty here because the final iteration cleared it.
  for (int i = 0; i < kMetaKeys; ++i) {
    // The expiry gives TTL a count of seconds to answer for every key.
    batch.push_back({"SET", metaKey(i), "v", "EX", "100000"});
  }
  if (!c.Pipeline(ctx, batch).ok()) {
    return false;
  }
  auto n = c.Cmd(ctx, {"HLEN", kHash});
  return n.ok() && n->integer == kMembers;
}

// A sidecar with one connected "redis" source; calls answer their data.
struct Sidecar {
  // Null until start succeeds; the destructor sends Quit only when it is set.
  std::unique_ptr<vex::host::HostClient> c;
  int calls = 0;

  // Handshake must succeed before Connect is sent. std::stoll throws if the port is not numeric.
  // The password travels base64-encoded.
  bool start(const std::string &port, const std::string &password) {
    auto started = vex::host::HostClient::Start(VEX_SIDECAR_BIN);
    if (!started.ok() || !(*started)->Handshake().ok()) {
      std::fprintf(stderr, "cannot start the sidecar\n");
      return false;
    }
    c = std::move(started).value();
    return call("Connect", {{"type", "redis"},
                            {"host", "127.0.0.1"},
                            {"port", std::stoll(port)},
                            {"db", std::to_string(kDB)},
                            {"pass", vex::Base64Encode(password)}})
        .has_value();
  }
  // Request ids run r1, r2, … per Sidecar. One answer line is read per request. nullopt covers a
  // failed send, a timeout, an undecodable line, or an answer whose success is not true.
  std::optional<json> call(const std::string &action, const json &data) {
    std::string id = "r";
    id += std::to_string(++calls);
    if (!c->Send({{"action", action}, {"uuid", "bench"}, {"requestId", id}, {"data", data}})
             .ok()) {
      return std::nullopt;
    }
    auto line = c->ReadLine(kTimeout);
    if (!line.ok()) {
      return std::nullopt;
    }
    auto a = vex::host::DecodeAnswerLine(*line);
    if (!a.ok() || (*a)["success"] != true) {
      std::fprintf(stderr, "%s failed: %s\n", action.c_str(), a.ok() ? a->dump().c_str() : "");
      return std::nullopt;
    }
    return (*a)["data"];
  }
  // Reads the running sidecar's peak through its pid, so it must be called before the destructor
  // sends Quit.
  long peakKb() const { return vex::bench::processPeakKb(c->pid()); }
  // Sends Quit without waiting for the child to exit.
  ~Sidecar() {
    if (c) {
      (void)c->Send({{"action", "Quit"}, {"uuid", ""}, {"requestId", "q"}});
    }
  }
};

// Every member of the hash through "RedisGetValue"; the members seen.
std::int64_t sidecarHash(Sidecar &s, double &secs) {
  // On any failed call this returns -1 and leaves secs untouched.
  std::int64_t members = 0;
  std::uint64_t cursor = 0;
  auto t0 = Clock::now();
  while (true) {
    auto d = s.call("RedisGetValue", {{"db", kDB},
                                      {"keyRaw", vex::Base64Encode(std::string(kHash))},
                                      {"limit", 1000},
                                      {"cursor", cursor}});
    if (!d) {
      return -1;
    }
    members += static_cast<std::int64_t>((*d)["hash"].size());
    // The loop ends when hasMore is anything but true; otherwise nextCursor is sent back in the
    // next request.
    if ((*d)["hasMore"] != true) {
      break;
    }
    cursor = (*d)["nextCursor"].get<std::uint64_t>();
  }
  secs = seconds(t0);
  return members;
}

std::int64_t sidecarMeta(Sidecar &s, double &secs) {
  // The keys are encoded once, and the same request is reused for all 10,000 calls.
  json keys = json::array();
  for (int i = 0; i < kMetaKeys; ++i) {
    keys.push_back(vex::Base64Encode(metaKey(i)));
  }
  const json data = {{"db", kDB}, {"keys", keys}};
  std::int64_t seen = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < kMetaCalls; ++i) {
    auto d = s.call("RedisKeyMeta", data);
    // The last key's type must be "string", as every key Fill wrote is; this checks that the
    // answer reached the end of the list.
    if (!d || (*d)[kMetaKeys - 1]["type"] != "string") {
      return -1;
    }
    seen += static_cast<std::int64_t>(d->size());
  }
  secs = seconds(t0);
  return seen;
}

// A child with its standard input and output on pipes of ours.
struct Child {
  pid_t pid = -1;
  int in = -1;  // its stdin
  int out = -1; // its stdout
  // Bytes read from the child but not yet returned as a line.
  std::string buf;

  // With stdinFile, the child's stdin is opened from that file, no pipe is made toward it, and in
  // stays -1.
  bool spawn(const std::vector<std::string> &args, const char *stdinFile = nullptr) {
    int toChild[2] = {-1, -1};
    int fromChild[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child. The dup2 actions give the child
    // descriptors 0 and 1 without close-on-exec.
    if ((!stdinFile && ::pipe2(toChild, O_CLOEXEC) != 0) || ::pipe2(fromChild, O_CLOEXEC) != 0) {
      return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdinFile) {
      posix_spawn_file_actions_addopen(&fa, 0, stdinFile, O_RDONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
    }
    posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
    std::vector<char *> argv;
    for (const auto &a : args) {
      argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes the child's ends, so a read on out sees EOF once the child exits instead
    // of waiting on our own copy of the write end.
    if (!stdinFile) {
      ::close(toChild[0]);
      in = toChild[1];
    }
    ::close(fromChild[1]);
    out = fromChild[0];
    return rc == 0;
  }
  // Returns the next line without its '\n'. On EOF or a read error it returns false, and an
  // unterminated tail stays in buf.
  bool line(std::string &l) {
    while (true) {
      auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return true;
      }
      char chunk[65536];
      ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0) {
        return false;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // A single write; a short write counts as failure.
  bool send(const std::string &s) {
    return ::write(in, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  }
  // Everything still buffered plus all output up to EOF.
  std::string rest() {
    std::string all = buf;
    char chunk[65536];
    ssize_t n = 0;
    while ((n = ::read(out, chunk, sizeof chunk)) > 0) {
      all.append(chunk, static_cast<std::size_t>(n));
    }
    return all;
  }
  // ru_maxrss from wait4, which Linux reports in kilobytes.
  long peakKb = 0; // of this child alone, after wait
  // Closing in gives redis-cli EOF on its stdin so it exits. Returns the exit code, or -1 if the
  // child did not exit normally.
  int wait() {
    if (in >= 0) {
      ::close(in);
    }
    ::close(out);
    int status = 0;
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    peakKb = ru.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// No password flag; redis-cli takes it from REDISCLI_AUTH.
std::vector<std::string> cliArgs(const std::string &port) {
  return {"redis-cli", "-h", "127.0.0.1", "-p", port, "-n", std::to_string(kDB)};
}

// Every member through one redis-cli session; the members it printed.
std::int64_t cliHash(const std::string &port, double &secs, long &peakKb) {
  auto args = cliArgs(port);
  // Forces the quoted, numbered reply format even though stdout is a pipe; the parsing below
  // relies on that format.
  args.push_back("--no-raw");
  Child c;
  if (!c.spawn(args)) {
    return -1;
  }
  std::int64_t lines = 0;
  std::string cursor = "0";
  std::string l;
  auto t0 = Clock::now();
  do {
    // The first printed line of each HSCAN reply must be the quoted cursor, as in 1) "1234".
    if (!c.send("HSCAN " + std::string(kHash) + " " + cursor + " COUNT 1000\nECHO __end__\n") ||
        !c.line(l) || l.substr(0, 4) != "1) \"") {
      c.wait();
      return -1;
    }
    // Strips the 4-character prefix and the closing quote: 1) "1234" has 9 characters, so
    // substr(4, 4) gives 1234.
    cursor = l.substr(4, l.size() - 5);
    // Counts every line up to the echoed marker, skipping an empty page's "(empty …)" line; each
    // member prints a field line and a value line.
    while (c.line(l) && l != "\"__end__\"") {
      lines += l.find("(empty") == std::string::npos ? 1 : 0;
    }
  } while (cursor != "0");
  secs = seconds(t0);
  c.wait();
  peakKb = c.peakKb;
  return lines / 2; // a field line and a value line per member
}

// The same commands as the sidecar's KeyMeta calls in one --pipe.
std::int64_t cliMeta(const std::string &port, const std::string &file, double &secs,
                     long &peakKb) {
  auto args = cliArgs(port);
  args.push_back("--pipe");
  Child c;
  // Unlike cliHash, the timer starts before the spawn, so redis-cli's start-up is timed too.
  auto t0 = Clock::now();
  if (!c.spawn(args, file.c_str())) {
    return -1;
  }
  std::string report = c.rest();
  secs = seconds(t0);
  if (c.wait() != 0) {
    std::fprintf(stderr, "redis-cli --pipe: %s\n", report.c_str());
    return -1;
  }
  peakKb = c.peakKb;
  auto at = report.find("replies: ");
  // --pipe reports its reply count; three replies per key, so 3,000,000 replies give 1,000,000. If
  // the text is missing, the result is -1.
  return at == std::string::npos ? -1 : std::stoll(report.substr(at + 9)) / 3;
}

// The wire cost of the metadata calls without the sidecar: the same
// pipelines of 300 commands, one after another, on our client in process.
std::int64_t rawMeta(vex::redis::Client &c, double &secs) {
  // One call's 300 commands: TYPE, TTL and MEMORY USAGE for each of the 100 keys, in the same
  // order as writePipeFile.
  std::vector<vex::redis::Argv> cmds;
  for (int i = 0; i < kMetaKeys; ++i) {
    cmds.push_back({"TYPE", metaKey(i)});
    cmds.push_back({"TTL", metaKey(i)});
    cmds.push_back({"MEMORY", "USAGE", metaKey(i)});
  }
  auto ctx = vex::Context::Background();
  std::int64_t seen = 0;
  auto t0 = Clock::now();
  for (int call = 0; call < kMetaCalls; ++call) {
    auto r = c.Pipeline(ctx, cmds);
    if (!r.ok()) {
      return -1;
    }
    // 300 replies make 100 keys per pipeline.
    seen += static_cast<std::int64_t>(r->size() / 3);
  }
  secs = seconds(t0);
  return seen;
}

// Encodes the 300 commands once with AppendCommand and writes them 10,000 times. An empty result
// means failure, and main checks for it.
std::string writePipeFile() {
  std::string cmds;
  for (int i = 0; i < kMetaKeys; ++i) {
    vex::redis::AppendCommand(cmds, {"TYPE", metaKey(i)});
    vex::redis::AppendCommand(cmds, {"TTL", metaKey(i)});
    vex::redis::AppendCommand(cmds, {"MEMORY", "USAGE", metaKey(i)});
  }
  char path[] = "/tmp/vex-redis-meta-XXXXXX";
  // mkstemp replaces the X's in path, which is then returned.
  int fd = ::mkstemp(path);
  if (fd < 0) {
    return {};
  }
  for (int call = 0; call < kMetaCalls; ++call) {
    if (::write(fd, cmds.data(), cmds.size()) != static_cast<ssize_t>(cmds.size())) {
      ::close(fd);
      return {};
    }
  }
  ::close(fd);
  return path;
}

// Integer division turns kB into whole MiB. A ratio above 1 means the sidecar was slower.
void printPair(const char *what, double tool, long toolKb, double sidecar, long sidecarKb) {
  std::printf("%s: redis-cli best %.3f s (peak RSS %ld MiB), sidecar best %.3f s (peak RSS %ld "
              "MiB), ratio sidecar / redis-cli %.2fx\n",
              what, tool, toolKb / 1024, sidecar, sidecarKb / 1024, sidecar / tool);
}

} // namespace

// SIGPIPE is ignored so a write to an exited child fails through Child::send instead of killing
// the bench.
int main() {
  ::signal(SIGPIPE, SIG_IGN);
  const char *port = std::getenv("VEX_REDIS_PORT");
  const char *password = std::getenv("VEX_REDIS_PASSWORD");
  if (port == nullptr || password == nullptr) {
    std::fprintf(stderr,
                 "VEX_REDIS_PORT and VEX_REDIS_PASSWORD are needed (scripts/services.sh)\n");
    return 1;
  }
  vex::redis::ClientOptions o;
  o.addr = std::string("127.0.0.1:") + port;
  o.conn.pass = vex::SecretBytes(std::string_view(password));
  o.conn.db = kDB;
  // This client also serves rawMeta and the closing FLUSHDB.
  vex::redis::Client filler(o);
  if (!Fill(filler)) {
    std::fprintf(stderr, "cannot fill database %lld\n", static_cast<long long>(kDB));
    return 1;
  }
  const std::string pipeFile = writePipeFile();
  if (pipeFile.empty()) {
    std::fprintf(stderr, "cannot write the redis-cli pipe file\n");
    return 1;
  }
  ::setenv("REDISCLI_AUTH", password, 1);
  // Best-of-three minima start high so the first round sets them.
  double hashTool = 1e9, hashSidecar = 1e9, metaTool = 1e9, metaSidecar = 1e9, metaRaw = 1e9;
  long sidecarKb = 0, hashToolKb = 0, metaToolKb = 0;
  const std::int64_t metaWant = std::int64_t{kMetaCalls} * kMetaKeys;
  // Each round starts a new sidecar, and its destructor sends Quit at the end of the round. Times
  // keep their minimum and memory peaks their maximum.
  for (int round = 0; round < 3; ++round) {
    double t = 0, s = 0, mt = 0, ms = 0, mr = 0;
    long tk = 0, mk = 0;
    Sidecar side;
    if (!side.start(port, password)) {
      return 1;
    }
    // The || short-circuits, so a failed redis-cli read skips the sidecar read.
    if (cliHash(port, t, tk) != kMembers || sidecarHash(side, s) != kMembers) {
      std::fprintf(stderr, "a hash read did not see every member\n");
      return 1;
    }
    if (cliMeta(port, pipeFile, mt, mk) != metaWant || sidecarMeta(side, ms) != metaWant ||
        rawMeta(filler, mr) != metaWant) {
      std::fprintf(stderr, "a metadata read did not answer every key\n");
      return 1;
    }
    // Taken after both the hash and the metadata reads, so one figure covers both, and both
    // printPair lines report it.
    sidecarKb = std::max(sidecarKb, side.peakKb());
    hashToolKb = std::max(hashToolKb, tk);
    metaToolKb = std::max(metaToolKb, mk);
    hashTool = std::min(hashTool, t);
    hashSidecar = std::min(hashSidecar, s);
    metaTool = std::min(metaTool, mt);
    metaSidecar = std::min(metaSidecar, ms);
    metaRaw = std::min(metaRaw, mr);
    std::printf("round %d: hash redis-cli %.3f s, sidecar %.3f s; metadata redis-cli %.3f s, "
                "sidecar %.3f s, our client in process %.3f s\n",
                round + 1, t, s, mt, ms, mr);
  }
  printPair("RedisGetValue, hash of 1000000 members in pages of 1000", hashTool, hashToolKb,
            hashSidecar, sidecarKb);
  printPair("RedisKeyMeta, 10000 calls of 100 keys", metaTool, metaToolKb, metaSidecar,
            sidecarKb);
  std::printf("RedisKeyMeta: the same 10000 pipelines on our client in process: best %.3f s; "
              "ratio sidecar / in-process pipelines %.2fx\n",
              metaRaw, metaSidecar / metaRaw);
  ::unlink(pipeFile.c_str());
  (void)filler.Cmd(vex::Context::Background(), {"FLUSHDB"});
  return 0;
}
