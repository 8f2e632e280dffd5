/*
 * Builds and runs the Cassandra and ScyllaDB data source. Connection parameters become
 * cassandraOptions, those become a cluster configuration with optional TLS and a peer check, and a
 * session is opened on a worker within a deadline, then tested with a read of system.local and of
 * the configured datacenter. CassandraManager keeps the current session, its keyspace and a holder
 * count under mu_; each request takes a Held from acquire, and a USE swaps in a freshly opened
 * session while the old one is closed by the swap or by its last holder, whichever comes later.
 * Single statements go through execute, which reads a whole result or one page through a
 * cqlSessionSource and marks conditional statements that were not applied. Statement lists run as
 * one batch when there are two or more and all are data changes, otherwise one by one, with a
 * message saying which statements had already applied; transactions are refused outright.
 */
#include "backend/service/cassandra/cassandra_manager.h"

#include <arpa/inet.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "backend/platform/json.h"
#include "backend/platform/text.h"
#include "backend/platform/worker_threads.h"
#include "backend/service/cassandra/cql_bind.h"
#include "backend/service/cassandra/cql_classify.h"
#include "backend/service/cassandra/cql_values.h"
#include "backend/service/result_rows.h"

namespace vex {

namespace {

// Appended to a no-host-available failure, both when the session opens and when its first read
// runs.
constexpr char kUnreachableHint[] =
    "The node answered at the address given, but no connection could be made to the address it "
    "gives clients. A node in Docker or behind NAT needs broadcast_rpc_address set to an address "
    "this computer can reach (CASSANDRA_BROADCAST_RPC_ADDRESS in the cassandra image).";

std::string_view cqlTrimmed(std::string_view s) { return TrimWhere(s, cqlIsSpace); }

std::string trimmed(std::string_view s) { return std::string(cqlTrimmed(s)); }

// The failure of a statement whose context ended is its cancel, whatever the
// connection made of it.
Error cqlFailure(const ContextPtr &ctx, const Error &err) {
  // A context that has ended wins over whatever error the connection reported, so a timeout caused
  // by the cancel still reads as the cancel.
  if ((ctx && ctx->Done()) || err.Is(ErrorKind::kCancelled)) {
    return cqlCanceled();
  }
  return err;
}

std::string lower(std::string_view s) { return AsciiLower(s); }
std::string upper(std::string_view s) { return AsciiUpper(s); }

std::string cqlOptionText(const ConnectParams &p, std::string_view key) {
  const JsonNode *n = DriverOption(p, key);
  // An option given as a number, a boolean or anything else that is not a string reads as unset,
  // and so does a missing one.
  if (n == nullptr || n->kind != JsonNode::Kind::String) {
    return {};
  }
  return trimmed(n->text);
}

std::int64_t cqlOptionPositive(const ConnectParams &p, std::string_view key, std::int64_t def) {
  const JsonNode *n = DriverOption(p, key);
  if (n == nullptr) {
    return def;
  }
  if (n->kind == JsonNode::Kind::Number) {
    char *end = nullptr;
    const double d = std::strtod(n->text.c_str(), &end);
    // Accepts only a finite whole number from 1 to 2147483647: 15 passes, while 1.5, 0 and 3e9
    // fall back to def.
    if (end == nullptr || *end != '\0' || !std::isfinite(d) || d != std::floor(d) || d < 1 ||
        d > 2147483647.0) {
      return def;
    }
    return static_cast<std::int64_t>(d);
  }
  if (n->kind == JsonNode::Kind::String) {
    std::string t = trimmed(n->text);
    std::string_view digits = t;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      digits.remove_prefix(1);
    }
    // At most 12 digits after an optional sign keeps std::stoll from overflowing; "-5" passes this
    // test and is then rejected by the range check, and " 30 " becomes 30 after trimming.
    if (digits.empty() || digits.size() > 12 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return def;
    }
    const std::int64_t v = std::stoll(t);
    return v >= 1 && v <= 2147483647 ? v : def;
  }
  return def;
}

bool cqlOptionFlag(const ConnectParams &p, std::string_view key, bool def) {
  const JsonNode *n = DriverOption(p, key);
  if (n == nullptr) {
    return def;
  }
  if (n->kind == JsonNode::Kind::Bool) {
    return n->boolean;
  }
  if (n->kind == JsonNode::Kind::String) {
    const std::string t = trimmed(n->text);
    // Only these exact spellings count, so "yes" or "TRUE " with inner text left after trimming
    // fall back to def, as does a JSON number.
    for (const char *w : {"1", "t", "T", "TRUE", "true", "True"}) {
      if (t == w) {
        return true;
      }
    }
    for (const char *w : {"0", "f", "F", "FALSE", "false", "False"}) {
      if (t == w) {
        return false;
      }
    }
  }
  return def;
}

Result<int> cqlValidPort(const std::string &port, const std::string &token) {
  const Error bad("invalid port in contact point: " + token);
  // Five digits at most keeps std::stoi in range; "0" and "70000" still fail the range check
  // below.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return bad;
  }
  const int v = std::stoi(port);
  if (v < 1 || v > 65535) {
    return bad;
  }
  return v;
}

// Whether the "ssl" mode of a request asks for TLS, so that a plain
// connection must not carry its password. No mode, "disable", and the modes
// that take a plain connection when TLS is not to be had ("allow",
// "prefer") do not; every other word, compared exactly as the other engines
// compare it, demands TLS.
bool cqlSSLModeDemandsTLS(std::string_view mode) {
  // For example "require" and "verify-full" demand TLS, while "prefer" does not.
  return !(mode.empty() || mode == "disable" || mode == "allow" || mode == "prefer");
}

} // namespace

// ------------------------------------------------------------ options

Result<std::pair<std::string, std::string>> cqlContactPoint(const std::string &token,
                                                            int defaultPort) {
  std::string host;
  std::string port;
  // A bracketed host is IPv6: "[::1]:9043" gives host "::1", and "[::1]" alone takes the default
  // port; any text after the bracket other than ":port" is refused.
  if (!token.empty() && token[0] == '[') {
    const auto close = token.find(']');
    if (close == std::string::npos) {
      return Error("invalid contact point: " + token);
    }
    host = token.substr(1, close - 1);
    const std::string rest = token.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') {
        return Error("invalid contact point: " + token);
      }
      port = rest.substr(1);
      if (port.empty()) {
        return Error("invalid port in contact point: " + token);
      }
    }
  } else {
    // With exactly one colon the text after it is the port ("db1:9043"); with none, or with
    // several as in a bare IPv6 address "fe80::1", the whole token is the host.
    const auto colons = std::count(token.begin(), token.end(), ':');
    if (colons == 1) {
      const auto at = token.find(':');
      host = token.substr(0, at);
      port = token.substr(at + 1);
      if (port.empty()) {
        return Error("invalid port in contact point: " + token);
      }
    } else {
      host = token;
    }
  }
  int p = defaultPort;
  if (!port.empty()) {
    auto v = cqlValidPort(port, token);
    if (!v.ok()) {
      return v.error();
    }
    p = *v;
  }
  // The dial text brackets any host containing a colon, so "fe80::1" with the default port dials
  // "[fe80::1]:9042", while the bare host is kept for the TLS name check.
  std::string dial = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  dial += ":" + std::to_string(p);
  return std::make_pair(host, dial);
}

std::string cqlKeyspaceName(const std::string &text) {
  const std::string t = trimmed(text);
  // A quoted name keeps its case ("\"MyKs\"" gives MyKs); an unquoted one is lower-cased, so MyKs
  // gives myks.
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
    return cqlUnquoteName(t);
  }
  return lower(t);
}

std::string cqlUnquoteName(std::string_view quoted) {
  std::string out;
  // Drops the first and last characters without checking them and collapses each doubled quote
  // inside, so "\"a\"\"b\"" gives a"b.
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    out.push_back(quoted[i]);
    if (quoted[i] == '"' && i + 2 < quoted.size() && quoted[i + 1] == '"') {
      ++i;
    }
  }
  return out;
}

Result<std::uint16_t> cqlConsistency(const ConnectParams &params) {
  // Upper-casing lets "quorum" match; an empty option or LOCAL_ONE gives the default, and an
  // unknown name is refused in its upper-cased form.
  const std::string name = upper(cqlOptionText(params, "consistency"));
  if (name.empty() || name == "LOCAL_ONE") {
    return static_cast<std::uint16_t>(cql::kLocalOne);
  }
  static const std::pair<const char *, std::uint16_t> kNames[] = {
      {"ONE", cql::kOne},
      {"QUORUM", cql::kQuorum},
      {"ALL", cql::kAll},
      {"LOCAL_QUORUM", cql::kLocalQuorum},
      {"EACH_QUORUM", cql::kEachQuorum},
  };
  for (const auto &[n, code] : kNames) {
    if (name == n) {
      return code;
    }
  }
  return Error("unsupported consistency level: " + name);
}

Result<cassandraOptions> cassandraOptionsFromParams(const ConnectParams &params) {
  cassandraOptions o;
  if (params.port > 65535 || params.port < 0) {
    return Error("invalid port: " + std::to_string(params.port));
  }
  // A port of 0 means none was given; a contact point with its own port overrides this default.
  const int defaultPort = params.port == 0 ? 9042 : static_cast<int>(params.port);
  std::vector<std::string> hosts;
  std::string token;
  auto flush = [&]() -> Status {
    if (token.empty()) {
      return OkStatus();
    }
    auto cp = cqlContactPoint(token, defaultPort);
    token.clear();
    if (!cp.ok()) {
      return cp.error();
    }
    hosts.push_back(cp->first);
    o.nodes.push_back(cp->second);
    return OkStatus();
  };
  // Hosts are separated by spaces, tabs, line breaks or commas; flush skips empty tokens, so
  // "a,,b" yields two contact points.
  for (char c : params.host) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',') {
      if (auto s = flush(); !s.ok()) {
        return s.error();
      }
    } else {
      token.push_back(c);
    }
  }
  if (auto s = flush(); !s.ok()) {
    return s.error();
  }
  if (o.nodes.empty()) {
    return Error("at least one contact point is required");
  }
  auto consistency = cqlConsistency(params);
  if (!consistency.ok()) {
    return consistency.error();
  }
  o.consistency = *consistency;
  o.keyspace = cqlKeyspaceName(params.db);
  o.localDatacenter = cqlOptionText(params, "localDatacenter");
  // Defaults are 15 seconds to connect, 11 seconds per request and 500 rows per fetch when an
  // option is missing or invalid.
  o.connectTimeout = std::chrono::seconds(cqlOptionPositive(params, "connectTimeoutSecs", 15));
  o.requestTimeout = std::chrono::seconds(cqlOptionPositive(params, "requestTimeoutSecs", 11));
  o.user = params.user;
  o.password = params.pass;
  o.fetchSize = cqlOptionPositive(params, "fetchSize", 500);
  if (cqlOptionFlag(params, "tls", false)) {
    cqlTLSOptions t;
    t.caCertPath = cqlOptionText(params, "caCertPath");
    t.clientCertPath = cqlOptionText(params, "clientCertPath");
    t.clientKeyPath = cqlOptionText(params, "clientKeyPath");
    t.verifyHostname = cqlOptionFlag(params, "hostnameVerification", true);
    // The bare host names, without ports, are kept so the peer's certificate can be checked
    // against the names the user typed.
    t.contactHosts = hosts;
    o.tls = std::move(t);
  } else if (params.ssl && cqlSSLModeDemandsTLS(params.ssl->mode)) {
    // The password must never go out in clear to a server the user meant
    // to reach over TLS.
    return Error("The connection's SSL settings ask for TLS, but TLS for Cassandra and ScyllaDB "
                 "is set by the \"tls\" driver option, which is off. Turn it on, or set SSL to "
                 "disable.");
  }
  return o;
}

// ------------------------------------------------------------ TLS

Result<cqlTLSSettings> cqlTLSConfig(const cqlTLSOptions &options) {
  cqlTLSSettings out;
  if (!options.caCertPath.empty()) {
    // The whole CA file is read and every PEM certificate in it is taken until the first one that
    // fails to parse.
    std::ifstream in(options.caCertPath, std::ios::binary);
    if (!in) {
      return Error("failed to read CA cert " + options.caCertPath + ": " + std::strerror(errno));
    }
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string pem = ss.str();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::vector<X509Ptr> certs;
    while (X509 *c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      certs.emplace_back(c);
    }
    // The last, failing read leaves an error on OpenSSL's thread error queue, which is cleared so
    // it is not reported by a later, unrelated call.
    ERR_clear_error();
    if (certs.empty()) {
      return Error("failed to parse CA cert " + options.caCertPath +
                   ": no valid PEM certificates found");
    }
    // Without a CA path out.roots stays null and only the context is set.
    out.roots = std::make_shared<TLSTrustedRoots>(std::move(certs));
  }
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) {
    return Error("TLS set-up failed");
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Giving only one of the client certificate and key is refused before either file is read.
  if (options.clientCertPath.empty() != options.clientKeyPath.empty()) {
    return Error("both client cert and client key must be provided together");
  }
  if (!options.clientCertPath.empty()) {
    auto pair = loadClientKeyPair(options.clientCertPath, options.clientKeyPath);
    if (!pair.ok()) {
      return Error::Wrap("failed to load client cert/key (" + options.clientCertPath + ", " +
                             options.clientKeyPath + "): ",
                         pair.error());
    }
    if (auto s = (*pair)->UseIn(ctx.get()); !s.ok()) {
      return Error::Wrap("failed to load client cert/key (" + options.clientCertPath + ", " +
                             options.clientKeyPath + "): ",
                         s.error());
    }
  }
  out.context = std::move(ctx);
  return out;
}

Status cqlVerifyPeer(const cqlTLSOptions &options, const TLSTrustedRoots *roots,
                     const std::string &nodeAddress, const std::vector<std::string> &derChain) {
  if (derChain.empty()) {
    return Error("the node sent no certificate");
  }
  // The chain is checked first; the name check below runs only when hostname verification is on.
  if (auto s = verifyChainOnly(derChain, roots); !s.ok()) {
    return s;
  }
  if (!options.verifyHostname) {
    return OkStatus();
  }
  const auto *p = reinterpret_cast<const unsigned char *>(derChain[0].data());
  X509Ptr leaf(d2i_X509(nullptr, &p, static_cast<long>(derChain[0].size())));
  if (!leaf) {
    return Error("the node's certificate cannot be read");
  }
  // The address the driver connected to is tried first, then each contact host; the first name the
  // leaf certificate matches accepts it, and the failure lists every name tried.
  std::vector<std::string> tried{nodeAddress};
  tried.insert(tried.end(), options.contactHosts.begin(), options.contactHosts.end());
  for (const std::string &name : tried) {
    unsigned char buf[16];
    // IP literals are matched against the certificate's IP entries and anything else against its
    // DNS names, since X509_check_host does not match addresses.
    const bool ip =
        inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
    const int ok = ip ? X509_check_ip_asc(leaf.get(), name.c_str(), 0)
                      : X509_check_host(leaf.get(), name.data(), name.size(), 0, nullptr);
    if (ok == 1) {
      return OkStatus();
    }
  }
  std::string names;
  for (const std::string &n : tried) {
    names += (names.empty() ? "" : ", ") + n;
  }
  return Error("the node's certificate is not valid for " + names);
}

// ------------------------------------------------------------ sessions

Result<cql::ClusterConfig> cqlClusterConfig(const cassandraOptions &options,
                                            const std::string &keyspace) {
  cql::ClusterConfig c;
  c.contactPoints = options.nodes;
  // Each quote in the keyspace is doubled again, the reverse of cqlUnquoteName's collapsing,
  // without adding surrounding quotes.
  for (char ch : keyspace) {
    c.keyspace.push_back(ch);
    if (ch == '"') {
      c.keyspace.push_back('"');
    }
  }
  c.consistency = options.consistency;
  c.connectTimeout = options.connectTimeout;
  c.requestTimeout = options.requestTimeout;
  c.user = options.user;
  c.password = options.password;
  c.localDatacenter = options.localDatacenter;
  if (options.tls) {
    auto t = cqlTLSConfig(*options.tls);
    if (!t.ok()) {
      return t.error();
    }
    auto tls = std::make_shared<cql::TLSOptions>();
    tls->context = t->context;
    // The callback captures its own copy of the TLS options and shares ownership of the trusted
    // roots, so both outlive this function.
    tls->verify = [opts = *options.tls, roots = t->roots](const std::string &node,
                                                          const std::vector<std::string> &der) {
      return cqlVerifyPeer(opts, roots.get(), node, der);
    };
    c.tls = std::move(tls);
  }
  return c;
}

Result<std::shared_ptr<cql::Session>> cqlOpenSession(const cql::ClusterConfig &config,
                                                     std::chrono::milliseconds deadline) {
  using Opened = Result<std::shared_ptr<cql::Session>>;
  const auto until = std::chrono::steady_clock::now() + deadline;
  // The opener sees the deadline too, so it gives up on silent peers in time
  // to hand the session over without them.
  auto ctx = Context::WithTimeout(Context::Background(), deadline);
  auto slot = std::make_shared<WorkSlot<Opened>>();
  // The open runs on a worker where one is free, posting its result into a slot shared with this
  // waiter.
  startOrRunHere([slot, config, ctx]() mutable {
    slot->post(cql::Session::Open(config, ctx));
    // When nobody waits any more, a session that came after the deadline
    // goes with the slot, here, and its destructor closes it.
    slot.reset();
  });
  const auto tooLate = [&] {
    return Error(
        "Could not connect within " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()) +
        " seconds");
  };
  // Waits no longer than the deadline; with the default connect timeout of 15 seconds, doubled by
  // openSession, that is 30 seconds and the message reads "Could not connect within 30 seconds".
  std::optional<Opened> opened = slot->waitUntil(until);
  // Dropping this reference before returning leaves the worker's copy as the slot's last owner
  // when the open finishes late.
  slot.reset();
  if (!opened) {
    // Cancelling tells the opener to give up, since nobody will take the session it is still
    // making.
    ctx->Cancel();
    return tooLate();
  }
  Opened r = std::move(*opened);
  // The opener's own deadline may fire a moment before this wait's: the open
  // failed by the same limit all the same.
  if (auto ended = ctx->Err(); !r.ok() && ended && ended->Is(ErrorKind::kDeadline)) {
    return tooLate();
  }
  if (!r.ok() && cql::IsNoHostAvailable(r.error())) {
    // The failure keeps its kind and gets the hint about the node's advertised address appended.
    return Error(r.error().kind(), r.error().message() + ". " + kUnreachableHint);
  }
  return r;
}

Status cqlScanAll(const ContextPtr &ctx, cql::Session &session, const std::string &query,
                  const std::function<bool(const std::vector<cql::ColumnSpec> &,
                                           const std::vector<cql::CellRef> &)> &row,
                  bool onControlNode) {
  cql::QueryParams p;
  // Reads at consistency ONE in pages of 1000 rows, following the paging state until the callback
  // answers false or the server sends no further state.
  p.consistency = cql::kOne;
  p.pageSize = 1000;
  p.onControlNode = onControlNode;
  for (;;) {
    auto r = session.Query(ctx, query, p);
    if (!r.ok()) {
      return r.error();
    }
    // A result that carries no rows ends the scan successfully.
    if (r->kind != cql::ResultKind::Rows) {
      return OkStatus();
    }
    bool more = true;
    auto s = r->rows.ForEach([&](const std::vector<cql::CellRef> &cells) {
      more = row(r->rows.columns, cells);
      return more;
    });
    if (!s.ok()) {
      return s;
    }
    if (!more || r->rows.pagingState.empty()) {
      return OkStatus();
    }
    p.pagingState = r->rows.pagingState;
  }
}

namespace {

std::string textCell(const cql::CellRef &c) {
  // A negative length is a null cell and reads as empty text.
  return c.length < 0 ? std::string()
                      : std::string(reinterpret_cast<const char *>(c.data),
                                    static_cast<std::size_t>(c.length));
}

// The first text of a one-row read at consistency ONE; empty when the read
// answers no row.
Result<std::string> firstText(const ContextPtr &ctx, cql::Session &s, const std::string &q,
                              bool onControlNode = false) {
  cql::QueryParams p;
  p.consistency = cql::kOne;
  p.onControlNode = onControlNode;
  auto r = s.Query(ctx, q, p);
  if (!r.ok()) {
    return r.error();
  }
  std::string out;
  if (r->kind == cql::ResultKind::Rows) {
    (void)r->rows.ForEach([&](const std::vector<cql::CellRef> &cells) {
      if (!cells.empty()) {
        out = textCell(cells[0]);
      }
      // Returning false stops after the first row.
      return false;
    });
  }
  return out;
}

Status cqlCheckQueriesRun(const ContextPtr &ctx, cql::Session &s) {
  // An opened session does not prove that queries can run, so one small read is made and a no-host
  // failure gets the same hint as the open.
  auto r = firstText(ctx, s, "SELECT key FROM system.local WHERE key = 'local'");
  if (!r.ok()) {
    if (cql::IsNoHostAvailable(r.error())) {
      return Error(r.error().message() + ". " + kUnreachableHint);
    }
    return r.error();
  }
  return OkStatus();
}

Status cqlCheckDatacenter(const ContextPtr &ctx, cql::Session &s, const std::string &dc) {
  // An empty datacenter option skips the check.
  if (dc.empty()) {
    return OkStatus();
  }
  // Each node's system tables describe it and its peers, so the two reads
  // go to one node: split by routing, they could name one node twice and
  // leave another out.
  auto local = firstText(ctx, s, "SELECT data_center FROM system.local WHERE key = 'local'", true);
  // A failed read of the local datacenter lets the connection through rather than refusing it;
  // errors while scanning the peers are ignored in the same way.
  if (!local.ok()) {
    return OkStatus();
  }
  std::vector<std::string> dcs{*local};
  (void)cqlScanAll(
      ctx, s, "SELECT data_center FROM system.peers",
      [&](const std::vector<cql::ColumnSpec> &, const std::vector<cql::CellRef> &c) {
        if (!c.empty() && c[0].length >= 0) {
          dcs.push_back(textCell(c[0]));
        }
        return true;
      },
      true);
  if (std::find(dcs.begin(), dcs.end(), dc) != dcs.end()) {
    return OkStatus();
  }
  // The list in the message is sorted and free of repeats: asking for dc2 in a cluster whose nodes
  // report dc1, dc1 and dc3 names "dc1, dc3".
  std::sort(dcs.begin(), dcs.end());
  dcs.erase(std::unique(dcs.begin(), dcs.end()), dcs.end());
  std::string list;
  for (const auto &d : dcs) {
    list += (list.empty() ? "" : ", ") + d;
  }
  return Error("local datacenter " + QuotedText(dc) +
               " is not in this cluster; its datacenters are: " + list);
}

} // namespace

std::string cqlVersion(const ContextPtr &ctx, cql::Session &session,
                       const std::string &sourceType) {
  // ScyllaDB's own version table is tried first; release_version is the fallback, and an empty
  // answer or a failure gives empty text.
  if (sourceType == "scylladb") {
    auto v = firstText(ctx, session, "SELECT version FROM system.versions WHERE key = 'local'");
    if (v.ok() && !v->empty()) {
      return "ScyllaDB " + *v;
    }
  }
  auto r = firstText(ctx, session, "SELECT release_version FROM system.local WHERE key = 'local'");
  if (r.ok() && !r->empty()) {
    return (sourceType == "scylladb" ? "ScyllaDB " : "Cassandra ") + *r;
  }
  return {};
}

// ------------------------------------------------------------ the manager

namespace {

// Closing a session joins its I/O thread, so it is done off the request's
// thread where a worker can be had.
void closeSession(std::shared_ptr<cql::Session> s) {
  startOrRunHere([s = std::move(s)] { s->Close(); });
}

} // namespace

// A Held from a session that was never open has no users and does nothing; otherwise the last
// holder of a session that USE has replaced takes the parked session and closes it.
CassandraManager::Held::~Held() {
  if (!users) {
    return;
  }
  std::shared_ptr<cql::Session> last;
  {
    std::lock_guard<std::mutex> lock(users->mu);
    if (--users->n == 0) {
      last = std::move(users->retired);
    }
  }
  if (last) {
    closeSession(std::move(last));
  }
}

CassandraManager::CassandraManager(std::string uuid, std::string sourceType, bool readonly,
                                   cassandraOptions options)
    : PagedStatementPolicy(std::move(uuid), readonly), sourceType_(std::move(sourceType)),
      options_(std::move(options)) {}

CassandraManager::~CassandraManager() { Close(); }

Result<std::shared_ptr<cql::Session>> CassandraManager::openSession(const std::string &keyspace) {
  // Starts as an error only so it can be assigned inside the locked block.
  Result<cql::ClusterConfig> config = Error("");
  {
    // Close wipes the password under the write lock.
    std::shared_lock lock(mu_);
    // Only the configuration is built under the shared lock; the slow open and checks run without
    // it.
    config = cqlClusterConfig(options_, keyspace);
  }
  if (!config.ok()) {
    return config.error();
  }
  auto s = cqlOpenSession(
      *config, std::chrono::duration_cast<std::chrono::milliseconds>(2 * options_.connectTimeout));
  if (!s.ok()) {
    return s.error();
  }
  auto ctx = Context::WithTimeout(Context::Background(), options_.requestTimeout);
  Status check = cqlCheckQueriesRun(ctx, **s);
  if (check.ok()) {
    check = cqlCheckDatacenter(ctx, **s, options_.localDatacenter);
  }
  if (!check.ok()) {
    (*s)->Close();
    return check.error();
  }
  return s;
}

Status CassandraManager::open() {
  auto s = openSession(options_.keyspace);
  if (!s.ok()) {
    return s.error();
  }
  std::unique_lock lock(mu_);
  session_ = std::move(s).value();
  keyspace_ = options_.keyspace;
  // A fresh holder counter goes with each session stored.
  users_ = std::make_shared<Users>();
  return OkStatus();
}

std::unique_ptr<CassandraManager::Held> CassandraManager::acquire() {
  auto h = std::make_unique<Held>();
  // acquire answers an empty Held when there is no session; every caller checks h->session before
  // use.
  std::shared_lock lock(mu_);
  if (!session_) {
    return h;
  }
  h->session = session_;
  h->keyspace = keyspace_;
  h->users = users_;
  // The count is raised while the shared lock is held, so a USE, which swaps session and counter
  // under the exclusive lock, cannot slip in between reading the session and counting this holder.
  std::lock_guard<std::mutex> ul(users_->mu);
  ++users_->n;
  return h;
}

bool CassandraManager::IsConnected() {
  std::shared_lock lock(mu_);
  return session_ != nullptr;
}

bool CassandraManager::Close() {
  std::shared_ptr<cql::Session> s;
  {
    std::unique_lock lock(mu_);
    s = std::move(session_);
    session_.reset();
    // The password is wiped under the same exclusive lock that openSession's shared lock waits on,
    // so no configuration is built from a half-wiped password.
    options_.password.Wipe();
  }
  if (s) {
    // Requests still holding it fail from now on; their shared ownership
    // keeps the object alive until they let go.
    s->Close();
  }
  // Always reports success; closing an already closed manager finds no session and does nothing
  // more.
  return true;
}

std::string CassandraManager::GetVersion(const ContextPtr &ctx) {
  auto h = acquire();
  if (!h->session) {
    return {};
  }
  // The version read is bounded by the request timeout, on the caller's context or a background
  // one.
  auto c = Context::WithTimeout(ctx ? ctx : Context::Background(), options_.requestTimeout);
  return cqlVersion(c, *h->session, sourceType_);
}

Status CassandraManager::use(const std::string &statement) {
  const std::string_view s = statement;
  // The first word skipped is the USE keyword; trivia (spaces and comments) is skipped before and
  // after it.
  CQLPos p = cqlSkipTrivia(s, 0);
  if (p < 0) {
    return Error("USE needs a keyspace name");
  }
  p = cqlWordAt(s, p);
  p = cqlSkipTrivia(s, p);
  if (p < 0 || static_cast<std::size_t>(p) >= s.size()) {
    return Error("USE needs a keyspace name");
  }
  std::string name;
  CQLPos after;
  // A quoted name keeps its case and may not be empty; an unquoted one is lower-cased, so USE
  // Sales gives sales and USE "Sales" gives Sales.
  if (s[p] == '"') {
    const CQLPos end = cqlQuotedEnd(s, p);
    if (end < 0) {
      return Error("USE needs a keyspace name");
    }
    name = cqlUnquoteName(s.substr(p, end - p));
    after = end;
    if (name.empty()) {
      return Error("USE takes one keyspace name");
    }
  } else {
    after = cqlWordAt(s, p);
    name = lower(std::string(s.substr(p, after - p)));
  }
  if (name.empty() || !cqlIsSingleStatement(s.substr(p))) {
    return Error("USE takes one keyspace name");
  }
  // Only spaces and semicolons may follow the name, so "USE a;" passes and "USE a b" is refused.
  for (std::size_t i = after; i < s.size(); ++i) {
    if (!cqlIsSpace(s[i]) && s[i] != ';') {
      return Error("USE takes one keyspace name");
    }
  }
  // A new session is opened on the named keyspace instead of sending USE on the current one, since
  // USE would move only the connection it ran on.
  auto opened = openSession(name);
  if (!opened.ok()) {
    // When the open fails because the manager was closed meanwhile, that is what the caller hears.
    if (!IsConnected()) {
      return Error(kNotConnected);
    }
    return opened.error();
  }
  std::shared_ptr<cql::Session> old;
  std::shared_ptr<Users> oldUsers;
  {
    std::unique_lock lock(mu_);
    // The swap happens only while a session is still stored; if Close ran during the open, the new
    // session is closed below and the call fails as not connected.
    if (session_) {
      old = std::exchange(session_, std::move(opened).value());
      keyspace_ = name;
      oldUsers = std::exchange(users_, std::make_shared<Users>());
    }
  }
  if (!old) {
    (*opened)->Close();
    return Error(kNotConnected);
  }
  // The replaced session closes once its last holder lets go of it.
  {
    std::lock_guard<std::mutex> lock(oldUsers->mu);
    // With holders left, the old session is parked for the last of them and old becomes empty;
    // with none, it is closed here off the request thread.
    if (oldUsers->n > 0) {
      oldUsers->retired = std::move(old);
    }
  }
  if (old) {
    closeSession(std::move(old));
  }
  return OkStatus();
}

Result<std::shared_ptr<ManagedTransaction>> CassandraManager::beginTransaction(const ContextPtr &) {
  return Error("Cassandra and ScyllaDB have no transactions, so this statement cannot be held "
               "for commit or rollback.");
}

bool CassandraManager::IsReadOnly(const std::string &sql) {
  // USE counts as read-only, so a read-only connection may still switch keyspace.
  return IsCQLReadOnly(sql) || classifyCQL(sql) == CQLStatementKind::UseKeyspace;
}

Result<StatementOutcome> CassandraManager::runStatement(StatementRun &run) {
  return execute(run, false, 0, 0);
}

Result<StatementOutcome> CassandraManager::runPage(StatementRun &run, std::int64_t pageSize,
                                                   std::int64_t offset) {
  return execute(run, true, pageSize, offset);
}

// ------------------------------------------------------------ statements

bool cqlRefusedByServer(const Error &err) {
  // These server codes are taken as the server refusing the statement without applying it; any
  // other code answers false, and runInOrder then warns that the statement may still apply.
  switch (cql::ServerErrorCodeOf(err)) {
  case cql::kUnavailable:
  case cql::kSyntaxError:
  case cql::kUnauthorized:
  case cql::kInvalid:
  case cql::kConfigError:
  case cql::kAlreadyExists:
    return true;
  default:
    return false;
  }
}

std::string cqlErrorText(const ContextPtr &ctx, const Error &err) {
  return cqlFailure(ctx, err).message();
}

// Comments before BEGIN are skipped as the classifier skips them, so a
// commented batch is never nested inside another; text whose comments cannot
// be read counts as a batch, which refuses it.
bool cqlIsBatch(const std::string &statement) {
  // A statement whose first word after comments is BEGIN counts as a batch.
  const std::string_view s = statement;
  const CQLPos p = cqlSkipTrivia(s, 0);
  if (p < 0) {
    return true;
  }
  const std::string_view rest = s.substr(static_cast<std::size_t>(p));
  return rest.size() >= 5 && cqlIsWord(rest.substr(0, 5), "BEGIN");
}

namespace {

// The page source over a live session.
class cqlSessionSource : public cqlPageSource {
public:
  cqlSessionSource(std::shared_ptr<cql::Session> s, std::string query, std::vector<Value> args,
                   std::int64_t resumeCap)
      : session_(std::move(s)), query_(std::move(query)), args_(std::move(args)),
        resumeCap_(resumeCap) {}

  Result<cqlFetched> fetch(const ContextPtr &ctx, const Bytes &state, std::int64_t pageSize,
                           bool scan) override {
    cql::QueryParams p;
    std::int64_t size = pageSize;
    // Only a resumed fetch is capped: with a page size of 500 and a cap of 100, the first fetch
    // asks for 500 rows and each later one for 100.
    if (!state.empty() && resumeCap_ > 0 && resumeCap_ < size) {
      size = resumeCap_;
    }
    // The size is clamped into the range of the protocol's 32-bit page size.
    p.pageSize = static_cast<std::int32_t>(std::clamp<std::int64_t>(size, 1, 2147483647));
    p.pagingState = state;
    Result<cql::QueryResult> r = Error("");
    // With arguments the statement is prepared and the values are typed by its markers; without
    // them it is sent as plain text.
    if (!args_.empty()) {
      auto prepared = session_->Prepare(ctx, query_);
      if (!prepared.ok()) {
        return prepared.error();
      }
      auto values = cqlTypedValues((*prepared)->markers, args_);
      if (!values.ok()) {
        return values.error();
      }
      p.values = std::move(values).value();
      r = session_->Execute(ctx, *prepared, p);
    } else {
      r = session_->Query(ctx, query_, p);
    }
    if (!r.ok()) {
      return r.error();
    }
    cqlFetched f;
    // A result without rows answers with isRows left false.
    if (r->kind != cql::ResultKind::Rows) {
      return f;
    }
    const cql::Rows &rows = r->rows;
    f.isRows = true;
    f.count = rows.count;
    f.next = rows.pagingState;
    f.columns = cqlColumnMetadata(rows.columns);
    // Without scan, only the columns, count and next paging state are given and no cell is
    // decoded.
    if (!scan) {
      return f;
    }
    f.rows.reserve(static_cast<std::size_t>(rows.count));
    std::optional<Error> failed;
    // One decoder per column is reused across rows, so its error and value are reset before each
    // cell.
    std::vector<cqlCell> cells(rows.columns.size());
    auto s = rows.ForEach([&](const std::vector<cql::CellRef> &refs) {
      Row row;
      row.reserve(refs.size());
      for (std::size_t i = 0; i < refs.size(); ++i) {
        cqlCell &cell = cells[i];
        cell.err.reset();
        cell.value = Value();
        cell.decode(rows.columns[i].type, refs[i].data, refs[i].length);
        if (cell.err) {
          // The first cell that fails to decode stops the walk and names its column.
          failed = Error::Wrap("column " + rows.columns[i].name + ": ", *cell.err);
          return false;
        }
        row.push_back(std::move(cell.value));
      }
      f.rows.push_back(std::move(row));
      return true;
    });
    if (failed) {
      return *failed;
    }
    if (!s.ok()) {
      return s.error();
    }
    return f;
  }

private:
  std::shared_ptr<cql::Session> session_;
  std::string query_;
  std::vector<Value> args_;
  std::int64_t resumeCap_;
};

// A conditional statement or batch whose [applied] column answered false.
bool notApplied(const cql::QueryResult &r) {
  if (r.kind != cql::ResultKind::Rows || r.rows.columns.empty() ||
      r.rows.columns[0].name != "[applied]" ||
      r.rows.columns[0].type.code != cql::TypeCode::Boolean) {
    return false;
  }
  bool applied = true;
  (void)r.rows.ForEach([&](const std::vector<cql::CellRef> &cells) {
    // Only the first row is read; a null cell, or any byte other than a single zero, counts as
    // applied.
    applied = !(cells[0].length == 1 && cells[0].data[0] == 0);
    return false;
  });
  return !applied;
}

std::string argsJSON(const std::vector<Value> &args) {
  auto t = ToJsonText(Value(Value::List(args.begin(), args.end())));
  // When the arguments cannot be turned into JSON the text is empty.
  return t.ok() ? *t : std::string();
}

} // namespace

Result<StatementOutcome> CassandraManager::execute(StatementRun &run, bool paged,
                                                   std::int64_t pageSize, std::int64_t offset) {
  const ContextPtr &ctx = run.ctx();
  const std::string &sql = run.sql();
  const std::vector<Value> &args = run.args();
  const CQLStatementKind kind = classifyCQL(sql);
  // Both refusals, read-only and not connected, return before run.Start, so a refused statement
  // never reaches it.
  if (readonly() && !IsReadOnly(sql)) {
    return Error(kReadOnlyRefusal);
  }
  auto held = acquire();
  if (!held->session) {
    return Error(kNotConnected);
  }
  run.Start();
  // A USE answers as DML once the session swap succeeds; its text is never sent to the server.
  if (kind == CQLStatementKind::UseKeyspace) {
    if (Status s = use(sql); !s.ok()) {
      return s.error();
    }
    return StatementOutcome{.statementType = kSTDML};
  }
  cqlSessionSource src(held->session, sql, args, cqlResumeCap(sql, args));
  // A whole read hands its rows over page by page, so no more than one
  // server page is ever held as cells; a conditional statement's one row
  // is read below first.
  ResultRows *sink = kind == CQLStatementKind::Query ? &run.rows() : nullptr;
  Result<cqlPage> page = paged ? cqlReadPage(ctx, src, cursors_, held->keyspace, sql,
                                             argsJSON(args), pageSize, offset, options_.fetchSize)
                               : cqlReadAll(ctx, src, options_.fetchSize, kCqlMaxUnpagedRows, sink);
  if (!page.ok()) {
    return cqlFailure(ctx, page.error());
  }
  if (!page->isRows) {
    return StatementOutcome{.statementType =
                                kind == CQLStatementKind::SchemaChange ? kSTDDL : kSTDML};
  }
  StatementOutcome out{.returnedRows = true, .columns = std::move(page->columns)};
  // A conditional statement answers one row with [applied]; false means
  // the condition failed and nothing changed.
  const auto &rows = page->rows;
  // Only a non-query answering exactly one row whose first column is a boolean [applied] set to
  // false gets the message; a SELECT that happens to return such a column does not.
  if (kind != CQLStatementKind::Query && !out.columns.empty() &&
      out.columns[0].name == "[applied]" && rows.size() == 1 && !rows[0].empty() &&
      rows[0][0].kind() == Value::Kind::Bool && !rows[0][0].asBool()) {
    out.message = "Not applied: the statement's condition was not met, so nothing changed.";
  }
  if (Status st = run.rows().AddAll(page->rows); !st.ok()) {
    return st.error();
  }
  // hasNext is reported only for a paged read.
  if (paged) {
    out.hasNext = page->hasNext;
  }
  return out;
}

Status CassandraManager::runBatch(const ContextPtr &ctx, cql::Session &s,
                                  const std::vector<std::string> &stmts, std::string &note) {
  for (const auto &st : stmts) {
    // A statement that is itself a batch is refused before anything is sent, since batches cannot
    // be nested.
    if (cqlIsBatch(st)) {
      return Error("A batch cannot be sent along with other statements. Run it on its own.");
    }
  }
  auto r = s.Batch(ctx, stmts);
  if (!r.ok()) {
    return Error(cqlErrorText(ctx, r.error()));
  }
  // The note speaks for the whole batch, which is applied or not as one.
  if (notApplied(*r)) {
    note = "The batch was not applied: its condition was not met, so none of its statements "
           "changed anything.";
  }
  return OkStatus();
}

Status CassandraManager::runInOrder(const ContextPtr &ctx, cql::Session &s,
                                    const std::vector<std::string> &stmts, std::string &note) {
  const std::size_t n = stmts.size();
  std::vector<std::size_t> skipped;
  for (std::size_t i = 0; i < n; ++i) {
    Error err;
    bool failed = false;
    // A context that ended between statements stops the list before the next one is sent.
    if (ctx->Done()) {
      err = cqlCanceled();
      failed = true;
    } else {
      auto r = s.Query(ctx, stmts[i], cql::QueryParams{});
      if (!r.ok()) {
        err = r.error();
        failed = true;
      } else if (notApplied(*r)) {
        // A conditional statement that was not applied is not a failure; its one-based number is
        // kept for the note.
        skipped.push_back(i + 1);
      }
    }
    if (!failed) {
      continue;
    }
    const std::size_t k = i + 1;
    std::vector<std::string> parts;
    // With n=4 and a timeout at statement 3 the message reads "Statement 3 of 4 failed: ...
    // Statements 1 to 2 were applied and cannot be undone. Statement 3 may still apply on the
    // server, so check before running it again."
    if (k == 2) {
      parts.push_back("Statement 1 was applied and cannot be undone.");
    } else if (k > 2) {
      parts.push_back("Statements 1 to " + std::to_string(k - 1) +
                      " were applied and cannot be undone.");
    }
    // A failure the server refused outright did not apply, so no warning is added for it; when
    // statement 1 fails that way the message ends "Nothing was applied."
    if (ctx->Done() || !cqlRefusedByServer(err)) {
      parts.push_back("Statement " + std::to_string(k) +
                      " may still apply on the server, so check before running it again.");
    }
    std::string joined;
    for (const auto &p : parts) {
      joined += (joined.empty() ? "" : " ") + p;
    }
    if (joined.empty()) {
      joined = "Nothing was applied.";
    }
    return Error("Statement " + std::to_string(k) + " of " + std::to_string(n) +
                 " failed: " + cqlErrorText(ctx, err) + ". " + joined);
  }
  // Not-applied notes are written only when every statement ran; a failure returns before reaching
  // them.
  for (const std::size_t k : skipped) {
    note += (note.empty() ? "" : " ") + std::string("Statement ") + std::to_string(k) +
            " was not applied: its condition was not met.";
  }
  return OkStatus();
}

std::optional<Error> CassandraManager::refuseList(const std::vector<std::string> &) {
  if (readonly()) {
    return Error(kReadOnlyRefusal);
  }
  if (!IsConnected()) {
    return Error(kNotConnected);
  }
  return std::nullopt;
}

std::string_view CassandraManager::trimInList(std::string_view statement) const {
  return cqlTrimmed(statement);
}

std::optional<std::string> CassandraManager::refuseInList(std::string_view,
                                                          const std::string &given) {
  const CQLStatementKind k = classifyCQL(given);
  if (k == CQLStatementKind::Query) {
    return "Statement: " + given + " is a query; only DML/DDL executions allowed";
  }
  if (k == CQLStatementKind::UseKeyspace) {
    // A USE would move only the connection it ran on, leaving the others
    // of the session on the old keyspace.
    return "USE cannot run inside a list of statements. Run it on its own to switch the "
           "keyspace.";
  }
  return std::nullopt;
}

Result<ListOutcome> CassandraManager::runStatementList(const ContextPtr &ctx,
                                                       const StatementList &list) {
  const std::vector<std::string> &statements = *list.given;
  auto held = acquire();
  if (!held->session) {
    return Error(kNotConnected);
  }
  // Counts the data changes: a list mixing them with other statements, for example two INSERTs and
  // a CREATE TABLE, is refused.
  const auto changes = static_cast<std::size_t>(
      std::count_if(statements.begin(), statements.end(), [](const std::string &st) {
        return classifyCQL(st) == CQLStatementKind::DataChange;
      }));
  if (changes > 0 && changes < statements.size()) {
    return Error("Data changes and schema changes cannot run together here, as nothing could "
                 "undo the first if the second failed. Run them separately.");
  }
  const StatementLog &log = statementLog();
  std::vector<StatementSpan> spans;
  spans.reserve(statements.size());
  for (const auto &st : statements) {
    // Every statement's start entry is written before any is sent.
    spans.push_back(log.Start(ctx, st));
  }
  // One time for the list: its statements go as one batch or one by one.
  const auto start = Clock::now();
  for (auto &span : spans) {
    span.start = start;
  }
  std::string note;
  // Two or more data changes go as one batch; a single statement or a list with no data changes
  // runs one by one.
  Status s = (statements.size() >= 2 && changes == statements.size())
                 ? runBatch(ctx, *held->session, statements, note)
                 : runInOrder(ctx, *held->session, statements, note);
  // Every entry gets the list's one outcome: each is marked finished with -1 and 0 on success, and
  // each gets the list's error on failure, including statements that had already applied.
  for (const auto &span : spans) {
    if (s.ok()) {
      log.Finished(span, -1, 0);
    } else {
      log.Failed(span, s.error());
    }
  }
  if (!s.ok()) {
    return s.error();
  }
  // The row count is the number of statements run.
  return ListOutcome{.rowCount = static_cast<std::int64_t>(statements.size()), .note = note};
}

Result<DatabaseInfo> CassandraManager::GetDatabaseInfo(const ContextPtr &ctx) {
  auto held = acquire();
  if (!held->session) {
    return Error(kNotConnected);
  }
  // The schema is read on the held session, under the caller's context or a background one.
  return cqlLoadSchema(ctx ? ctx : Context::Background(), *held->session);
}

Result<std::shared_ptr<CassandraManager>> NewCassandraManager(const std::string &uuid,
                                                              const ConnectParams &params) {
  auto options = cassandraOptionsFromParams(params);
  if (!options.ok()) {
    return options.error();
  }
  // The source type is lower-cased, so any spelling of scylladb selects ScyllaDB's version query.
  auto m = std::make_shared<CassandraManager>(uuid, lower(params.type), params.readonly,
                                              std::move(options).value());
  // The session is opened and checked here, so a manager is returned only once it is connected; on
  // failure it is dropped and its destructor's Close finds no session.
  if (auto s = m->open(); !s.ok()) {
    return s.error();
  }
  return m;
}

} // namespace vex
