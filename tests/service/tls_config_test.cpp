/*
 * Tests buildTLSConfig, which turns an SSLConfig (mode, CA file, client certificate, client key)
 * into an optional TLSConfig. It also tests verifyChainOnly and the contexts and SSL objects a
 * TLSConfig makes. A test PKI and files written once for the suite feed every test. Parsing tests
 * cover mode words, file error messages and the client pair rule. Handshake tests start a
 * OneShotTLSServer on loopback, connect through HandshakeError, and then call Finish to join the
 * server and read what it saw, so the client's and the server's verdicts are compared for each
 * case. Several tests also check that OpenSSL's error queue is left empty.
 */
#include "backend/service/tls_config.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "support/test_certs.h"
#include "support/test_env.h"

namespace vex {
namespace {

using vex::testing::CertProfile;
using vex::testing::TestCert;
using vex::testing::TestPKI;

// Arguments in order: mode, CA file, client certificate, client key; an empty string means the
// file is not given.
SSLConfig Ssl(std::string mode, std::string root = {}, std::string cert = {},
              std::string key = {}) {
  return SSLConfig{std::move(mode), std::move(root), std::move(cert), std::move(key)};
}

// Owns one descriptor and closes it once on destruction; -1 from a failed socket or accept is
// never closed, and copying is deleted so no descriptor is closed twice.
struct UniqueFd {
  int fd = -1;
  explicit UniqueFd(int f) : fd(f) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

// A handshake must never hang a test run on a fault; this is no time limit
// of the code under test.
void SetSocketSafetyTimeout(int fd) {
  // Ten seconds, for both receiving and sending.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
  // Keeps any earlier value, so the destructor can restore it, or unset the variable if there was
  // none.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

private:
  // The caller's pointer is kept, not copied, so the name must outlive this object; the tests pass
  // string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// What the server side saw of one connection.
struct ServerOutcome {
  // accepted is true only when SSL_accept returned 1; sni and clientCN stay empty when the client
  // sent none.
  bool accepted = false;
  std::string sni;
  std::string clientCN;
};

// A TLS server on 127.0.0.1 that serves exactly one connection on a thread of
// its own: it presents leaf (and chain), optionally demands a client
// certificate signed by clientCA, and answers "ok" after the handshake.
class OneShotTLSServer {
public:
  OneShotTLSServer(const TestCert& leaf, const TestCert* chain, const TestCert* clientCA)
      : ctx_(SSL_CTX_new(TLS_server_method())), listener_(socket(AF_INET, SOCK_STREAM, 0)) {
    // EXPECT_EQ records a failed setup step without stopping, so the case still runs and fails
    // visibly.
    EXPECT_EQ(SSL_CTX_use_certificate(ctx_.get(), leaf.cert()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx_.get(), leaf.key()), 1);
    if (chain != nullptr) {
      // The chain certificate is sent after the leaf, as an intermediate the client may need.
      EXPECT_EQ(SSL_CTX_add1_chain_cert(ctx_.get(), chain->cert()), 1);
    }
    if (clientCA != nullptr) {
      // The handshake fails unless the client presents a certificate that chains to clientCA,
      // which is added to the store as a trust anchor.
      SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_.get()), clientCA->cert());
    }
    // The port is left zero, so bind takes a free port from the system; getsockname reads it back
    // into port_.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_.fd, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(listener_.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once port_ is known, so port() is ready as soon as the constructor returns;
    // Serve then blocks in accept.
    thread_ = std::thread([this] { Serve(); });
  }
  // Joins if Finish did not, so the thread never outlives the members it uses.
  ~OneShotTLSServer() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  int port() const { return port_; }
  // Waits for the connection to end; the client must have connected.
  ServerOutcome Finish() {
    // Call once: a second join on a thread that is no longer joinable throws std::system_error.
    thread_.join();
    return outcome_;
  }

private:
  void Serve() {
    UniqueFd conn(accept(listener_.fd, nullptr, nullptr));
    if (conn.fd < 0) {
      return;
    }
    SetSocketSafetyTimeout(conn.fd);
    SSLPtr ssl(SSL_new(ctx_.get()));
    SSL_set_fd(ssl.get(), conn.fd);
    // On any failure outcome_ keeps its defaults, with accepted false, which the tests expect
    // whenever the client rejected the server.
    if (SSL_accept(ssl.get()) == 1) {
      outcome_.accepted = true;
      // Null when the client sent no SNI, as when it connects to an IP address name.
      if (const char* sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name)) {
        outcome_.sni = sni;
      }
      // The get1 call returns a reference of its own, freed below.
      if (X509* peer = SSL_get1_peer_certificate(ssl.get())) {
        char cn[256] = "";
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
        outcome_.clientCN = cn;
        X509_free(peer);
      }
      // The two bytes that HandshakeError waits for after its handshake.
      SSL_write(ssl.get(), "ok", 2);
      SSL_shutdown(ssl.get());
    }
    // Clears this thread's OpenSSL error queue on both paths, so a failed accept leaves nothing
    // queued.
    ERR_clear_error();
  }

  SSLCtxPtr ctx_;
  UniqueFd listener_;
  int port_ = 0;
  // Written only by the server thread and read by Finish after the join, so it needs no lock.
  ServerOutcome outcome_;
  std::thread thread_;
};

// Connects to 127.0.0.1:port with cfg, as an engine on its own socket does;
// dialHost is the host the engine believes it dialled. Empty answer: the
// handshake succeeded and the server's "ok" arrived.
std::optional<std::string> HandshakeError(const TLSConfig& cfg, int port,
                                          std::string_view dialHost) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return "connect failed";
  }
  SetSocketSafetyTimeout(fd.fd);
  // The context is made only after connect succeeds; if it fails, the server's handshake fails too
  // and Finish reports accepted false.
  auto ctx = cfg.NewSSLContext();
  if (!ctx) {
    return ctx.error().message();
  }
  // dialHost is what the SSL object checks and sends when the config has no server name.
  auto ssl = cfg.NewSSL(ctx->get(), dialHost);
  if (!ssl) {
    return ssl.error().message();
  }
  SSL_set_fd(ssl->get(), fd.fd);
  int ret = SSL_connect(ssl->get());
  if (ret != 1) {
    // Turns SSL_connect's failure into a message such as "hostname mismatch", which the cases
    // compare exactly.
    return tlsHandshakeError(ssl->get(), ret).message();
  }
  char buf[2];
  // Exactly two bytes reading "ok" count as an answer; anything else clears the queue so the
  // tests' final queue check is not disturbed.
  if (SSL_read(ssl->get(), buf, sizeof buf) != 2 || std::string_view(buf, 2) != "ok") {
    ERR_clear_error();
    return "no answer after the handshake";
  }
  SSL_shutdown(ssl->get());
  return std::nullopt;
}

class TLSConfigTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // A peer that hangs up mid-handshake must not end the test run.
    signal(SIGPIPE, SIG_IGN);
    // Built once for the suite and held by pointer in a static, so every test signs and verifies
    // against the same authorities.
    pki_ = new TestPKI(TestPKI::Generate());
    dir_ = vex::testing::MakeTempDir("vex-tls-");
    files_ = pki_->WriteFiles(dir_);
    notPem_ = dir_ + "/not-pem.txt";
    // Plain text with no PEM block at all.
    vex::testing::WriteTextFile(notPem_, "this file holds text\nbut no PEM block\n");
    keyOnly_ = dir_ + "/key-only.pem";
    // A valid PEM block that holds a key and not a certificate.
    vex::testing::WriteTextFile(keyOnly_, pki_->server.KeyPEM());
    // Certificate armor around base64 content that the cases expect to fail to parse as a
    // certificate.
    brokenBlock_ =
        "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
    brokenCert_ = dir_ + "/broken.pem";
    vex::testing::WriteTextFile(brokenCert_, brokenBlock_);
    emptyDir_ = dir_ + "/empty";
    // Used as SSL_CERT_DIR so that only SSL_CERT_FILE supplies the system roots.
    std::filesystem::create_directory(emptyDir_);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(dir_);
    delete pki_;
    pki_ = nullptr;
  }

  static std::shared_ptr<const TLSTrustedRoots> Roots(const std::string& path) {
    auto r = loadTrustedRoots(path);
    EXPECT_TRUE(r.ok()) << r.error().message();
    // On failure the error is recorded and nullptr returned, so a case can still run and fail.
    return r.ok() ? *r : nullptr;
  }

  // Demands both success and a value, that is a config with TLS on; otherwise it records the
  // failure and returns a default TLSConfig.
  static TLSConfig MustBuild(const SSLConfig& ssl, std::string_view serverName) {
    auto r = buildTLSConfig(ssl, serverName);
    EXPECT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r.ok() && r->has_value());
    return r.ok() && r->has_value() ? **r : TLSConfig{};
  }

  static inline TestPKI* pki_ = nullptr;
  static inline std::string dir_;
  static inline vex::testing::TestCertFiles files_;
  static inline std::string notPem_, keyOnly_, brokenBlock_, brokenCert_, emptyDir_;
};

TEST_F(TLSConfigTest, ModeWordsAreComparedExactly) {
  struct Case {
    const char* mode;
    bool tls;
    TLSCheck check;
  };
  // Only "" and "disable" turn TLS off; allow, prefer, require and required check nothing;
  // verify-ca checks the chain; any other word, including "Disable", "preferred" or a trailing
  // space, gets the strictest check.
  const Case cases[] = {
      {"", false, {}},
      {"disable", false, {}},
      {"allow", true, TLSCheck::kNone},
      {"prefer", true, TLSCheck::kNone},
      {"require", true, TLSCheck::kNone},
      {"required", true, TLSCheck::kNone},
      {"verify-ca", true, TLSCheck::kChainOnly},
      {"verify-full", true, TLSCheck::kChainAndHost},
      {"verify-identity", true, TLSCheck::kChainAndHost},
      {"preferred", true, TLSCheck::kChainAndHost},
      {"Disable", true, TLSCheck::kChainAndHost},
      {"DISABLE", true, TLSCheck::kChainAndHost},
      {"Prefer", true, TLSCheck::kChainAndHost},
      {"REQUIRE", true, TLSCheck::kChainAndHost},
      {"Verify-CA", true, TLSCheck::kChainAndHost},
      {" disable", true, TLSCheck::kChainAndHost},
      {"disable ", true, TLSCheck::kChainAndHost},
      {"verify-ca ", true, TLSCheck::kChainAndHost},
      {"tls", true, TLSCheck::kChainAndHost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("mode \"") + c.mode + "\"");
    if (!c.tls) {
      // No file is read without TLS: neither a missing CA file nor a lone
      // key makes an error.
      auto r = buildTLSConfig(Ssl(c.mode, dir_ + "/missing.pem", "", files_.clientKey), "db");
      ASSERT_TRUE(r.ok()) << r.error().message();
      // No value means no TLS, and not an error.
      EXPECT_FALSE(r->has_value());
      continue;
    }
    TLSConfig cfg = MustBuild(Ssl(c.mode), "db.example");
    EXPECT_EQ(cfg.check, c.check);
    EXPECT_EQ(cfg.serverName, "db.example");
    // With TLS on and no files named, no roots or client identity are loaded.
    EXPECT_EQ(cfg.roots, nullptr);
    EXPECT_EQ(cfg.clientIdentity, nullptr);
  }

  auto none = buildTLSConfig(std::nullopt, "db.example");
  ASSERT_TRUE(none.ok());
  // With no SSLConfig at all the answer is the same as for "disable": success without a config.
  EXPECT_FALSE(none->has_value());
}

TEST_F(TLSConfigTest, CAFileFailuresNameTheFile) {
  const std::string missing = dir_ + "/missing.pem";
  struct Case {
    const char* name;
    SSLConfig ssl;
    std::string want;
    const char* cause; // the wrapped system error, when one is kept
  };
  // Read failures name the path and keep the system error as cause. Parse failures report "no
  // valid PEM certificates found". The CA file is read even in modes that check nothing, and its
  // error comes before a lone client key's.
  const Case cases[] = {
      {"missing file, in a mode that checks nothing", Ssl("require", missing),
       "failed to read CA cert " + missing + ": No such file or directory",
       "No such file or directory"},
      {"a folder cannot be read", Ssl("verify-full", dir_),
       "failed to read CA cert " + dir_ + ": Is a directory", "Is a directory"},
      {"text without PEM", Ssl("allow", notPem_),
       "failed to parse CA cert " + notPem_ + ": no valid PEM certificates found", nullptr},
      {"a key is no certificate", Ssl("verify-ca", keyOnly_),
       "failed to parse CA cert " + keyOnly_ + ": no valid PEM certificates found", nullptr},
      {"a certificate block that does not decode", Ssl("verify-ca", brokenCert_),
       "failed to parse CA cert " + brokenCert_ + ": no valid PEM certificates found", nullptr},
      {"the CA file is reported before the client pair", Ssl("require", missing, "", "k.pem"),
       "failed to read CA cert " + missing + ": No such file or directory",
       "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = buildTLSConfig(c.ssl, "db");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    if (c.cause != nullptr) {
      ASSERT_NE(r.error().cause(), nullptr);
      EXPECT_EQ(r.error().cause()->message(), c.cause);
    }
  }
}

TEST_F(TLSConfigTest, CAFileYieldsEveryCertificateAmongOtherText) {
  const std::string bundle = dir_ + "/bundle.pem";
  // Only the two certificate blocks count: the comment, the undecodable block, the key and the
  // note are skipped, leaving otherCa and ca.
  vex::testing::WriteTextFile(bundle, "# trusted authorities\n" + brokenBlock_ +
                                          pki_->server.KeyPEM() + pki_->otherCa.CertPEM() +
                                          "\nsome note\n" + pki_->ca.CertPEM());
  TLSConfig cfg = MustBuild(Ssl("verify-ca", bundle), "db");
  ASSERT_NE(cfg.roots, nullptr);
  EXPECT_EQ(cfg.roots->certificates().size(), 2u);
  EXPECT_EQ(cfg.rootCertPath, bundle);
  // Each leaf chains to one of the two roots, so both loaded certificates act as anchors.
  for (const TestCert* leaf : {&pki_->server, &pki_->otherServer}) {
    std::vector<std::string> chain{leaf->CertDER()};
    Status st = verifyChainOnly(chain, cfg.roots.get());
    EXPECT_TRUE(st.ok()) << st.error().message();
  }
}

TEST_F(TLSConfigTest, ClientCertAndKeyComeTogether) {
  // The pair rule holds in every mode that turns TLS on, "Disable" included, for a certificate
  // without a key and for a key without a certificate.
  for (const char* mode : {"allow", "require", "verify-ca", "verify-full", "Disable"}) {
    SCOPED_TRACE(mode);
    for (const SSLConfig& ssl :
         {Ssl(mode, "", files_.clientCert, ""), Ssl(mode, files_.caCert, "", files_.clientKey)}) {
      auto r = buildTLSConfig(ssl, "db");
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "both client cert and client key must be provided together");
    }
  }

  TLSConfig cfg =
      MustBuild(Ssl("verify-full", files_.caCert, files_.clientCert, files_.clientKey), "db");
  ASSERT_NE(cfg.clientIdentity, nullptr);
  EXPECT_EQ(cfg.clientCertPath, files_.clientCert);
  EXPECT_EQ(cfg.clientKeyPath, files_.clientKey);
  // A certificate file with a single certificate gives an empty chain; the chained file below
  // gives one certificate after the leaf.
  EXPECT_TRUE(cfg.clientIdentity->chain().empty());

  // The certificate file may carry its chain after the certificate.
  TLSConfig chained =
      MustBuild(Ssl("require", "", files_.chainedServerCert, files_.chainedServerKey), "db");
  ASSERT_NE(chained.clientIdentity, nullptr);
  EXPECT_EQ(chained.clientIdentity->chain().size(), 1u);
}

TEST_F(TLSConfigTest, ClientPairFailuresNameBothFiles) {
  const std::string missing = dir_ + "/missing.pem";
  struct Case {
    const char* name;
    std::string cert, key;
    const char* cause;
  };
  // The message is "failed to load client cert/key (<cert>, <key>): <cause>", with the cause also
  // kept as the wrapped error; a CA file given as the key file has no key block.
  const Case cases[] = {
      {"certificate file missing", missing, files_.clientKey, "No such file or directory"},
      {"key file missing", files_.clientCert, missing, "No such file or directory"},
      {"no certificate in the certificate file", notPem_, files_.clientKey,
       "no PEM certificate found in the certificate file"},
      {"no key in the key file", files_.clientCert, files_.caCert,
       "no PEM private key found in the key file"},
      {"key of another certificate", files_.clientCert, files_.serverKey,
       "private key does not match public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = buildTLSConfig(Ssl("verify-ca", files_.caCert, c.cert, c.key), "db");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "failed to load client cert/key (" + c.cert + ", " + c.key + "): " + c.cause);
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(), c.cause);
  }
}

// Standard input carries the host's requests: a key passphrase prompt there
// would swallow them. The pipe holds the right passphrase, so a prompt that
// read it would make the load succeed.
TEST_F(TLSConfigTest, EncryptedKeyIsRefusedWithoutReadingStandardInput) {
  // Standard input may already be closed (the run under test may close it);
  // then the pipe's read end lands on descriptor 0 by itself.
  UniqueFd savedStdin(dup(STDIN_FILENO));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd writeEnd(fds[1]);
  // When descriptor 0 was closed, pipe returns 0 as the read end, and no dup2 is needed.
  if (fds[0] != STDIN_FILENO) {
    ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
    ::close(fds[0]);
  }
  // Declared last so it is destroyed first, while savedStdin still holds the descriptor it puts
  // back; with no saved descriptor, descriptor 0 is closed again.
  struct RestoreStdin {
    int saved;
    ~RestoreStdin() {
      if (saved >= 0) {
        dup2(saved, STDIN_FILENO);
      } else {
        ::close(STDIN_FILENO);
      }
    }
  } restore{savedStdin.fd};
  const std::string line = std::string(vex::testing::kTestKeyPassphrase) + "\n";
  ASSERT_EQ(write(writeEnd.fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));

  // The pipe holds the right passphrase, so only a refusal without a prompt yields this message.
  auto r = buildTLSConfig(Ssl("require", "", files_.clientCert, files_.encryptedClientKey), "db");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to load client cert/key (" + files_.clientCert + ", " +
                                     files_.encryptedClientKey +
                                     "): the private key is encrypted; only unencrypted keys "
                                     "are supported");

  // Whatever a caller later loads through a context of ours cannot prompt
  // either.
  TLSConfig cfg = MustBuild(Ssl("require"), "db");
  auto ctx = cfg.NewSSLContext();
  ASSERT_TRUE(ctx.ok()) << ctx.error().message();
  // A context made by NewSSLContext also fails to load the encrypted key rather than prompting.
  EXPECT_NE(
      SSL_CTX_use_PrivateKey_file(ctx->get(), files_.encryptedClientKey.c_str(), SSL_FILETYPE_PEM),
      1);
  ERR_clear_error();

  // Non-blocking, so a pipe someone already emptied makes read return at once instead of hanging;
  // getting the whole line back shows nothing read it.
  ASSERT_EQ(fcntl(STDIN_FILENO, F_SETFL, O_NONBLOCK), 0);
  char buf[128];
  ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), line);
}

TEST_F(TLSConfigTest, VerifyChainOnlyChecksTheChainNotTheName) {
  const TestCert& ca = pki_->ca;
  CertProfile elsewhere = testing::ServerProfile("elsewhere");
  // Only a DNS name that is not the server's, and no addresses, so acceptance shows that names
  // play no part.
  elsewhere.dnsNames = {"elsewhere.example"};
  elsewhere.ipAddresses.clear();
  CertProfile expired = testing::ServerProfile("expired");
  // Valid from 30 days ago until yesterday.
  expired.validFromDays = -30;
  expired.validUntilDays = -1;
  const std::string elsewhereDER = ca.Issue(elsewhere).CertDER();
  const std::string expiredDER = ca.Issue(expired).CertDER();
  const std::string selfSignedDER = TestCert::SelfSigned(testing::ServerProfile("self")).CertDER();
  const std::string server = pki_->server.CertDER();
  const std::string chained = pki_->chainedServer.CertDER();
  const std::string intermediate = pki_->intermediate.CertDER();

  auto caRoots = Roots(files_.caCert);
  // The intermediate file as roots shows that a non-self-signed certificate in the CA file still
  // serves as an anchor.
  auto intermediateRoots = Roots(files_.intermediateCert);
  struct Case {
    const char* name;
    std::vector<std::string> chain;
    const TLSTrustedRoots* roots;
    std::string want; // empty: accepted
    // For parse failures whose tail comes from the parser: the message must start with want, say
    // more after it, and keep a cause.
    bool prefixOnly = false;
  };
  const Case cases[] = {
      {"leaf of the CA", {server}, caRoots.get(), ""},
      {"host names play no part", {elsewhereDER}, caRoots.get(), ""},
      {"another authority's leaf",
       {pki_->otherServer.CertDER()},
       caRoots.get(),
       "unable to get local issuer certificate"},
      {"intermediate sent after the leaf", {chained, intermediate}, caRoots.get(), ""},
      {"order after the leaf does not matter",
       {chained, pki_->otherCa.CertDER(), intermediate},
       caRoots.get(),
       ""},
      {"intermediate not sent", {chained}, caRoots.get(), "unable to get local issuer certificate"},
      {"an intermediate in the CA file is an anchor", {chained}, intermediateRoots.get(), ""},
      {"expired", {expiredDER}, caRoots.get(), "certificate has expired"},
      {"a client certificate is not for server authentication",
       {pki_->client.CertDER()},
       caRoots.get(),
       "unsuitable certificate purpose"},
      {"self-signed", {selfSignedDER}, caRoots.get(), "self-signed certificate"},
      {"no certificate", {}, caRoots.get(), "server sent no certificate"},
      {"leaf does not decode",
       {"not a certificate"},
       caRoots.get(),
       "failed to parse server certificate: ",
       true},
      {"intermediate does not decode",
       {server, server.substr(0, 20)},
       caRoots.get(),
       "failed to parse server certificate: ",
       true},
      {"trailing bytes after the leaf",
       {server + "x"},
       caRoots.get(),
       "failed to parse server certificate: trailing data after certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = verifyChainOnly(c.chain, c.roots);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st.ok());
    if (c.prefixOnly) {
      // rfind at position 0 returns 0 only when the message starts with want.
      EXPECT_EQ(st.error().message().rfind(c.want, 0), 0u) << st.error().message();
      EXPECT_GT(st.error().message().size(), c.want.size());
      EXPECT_NE(st.error().cause(), nullptr);
    } else {
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
  // Every failure above must clear the errors it left in OpenSSL's queue.
  EXPECT_EQ(ERR_peek_error(), 0u) << "errors left in OpenSSL's queue";
}

TEST_F(TLSConfigTest, HandshakeMakesTheChecksOfTheMode) {
  const TestPKI& p = *pki_;
  struct Case {
    const char* name;
    const char* mode;
    std::string caFile;
    const TestCert* serverCert;
    const TestCert* sentChain;
    std::string serverName;
    std::string dialHost;
    std::string wantError; // empty: connected
    std::string wantSNI;
  };
  // serverName is the configured name and dialHost the name passed to NewSSL. An IP address name
  // is checked but not sent as SNI. An empty serverName falls back to dialHost. When both are
  // empty, verify-full fails while require connects.
  const Case cases[] = {
      {"verify-full, name on the certificate", "verify-full", files_.caCert, &p.server, nullptr,
       "localhost", "127.0.0.1", "", "localhost"},
      {"verify-full, address on the certificate, sent without SNI", "verify-full", files_.caCert,
       &p.server, nullptr, "127.0.0.1", "127.0.0.1", "", ""},
      {"verify-full, wrong host name", "verify-full", files_.caCert, &p.server, nullptr,
       "wrong.example", "127.0.0.1", "hostname mismatch", ""},
      {"verify-full, wrong address", "verify-full", files_.caCert, &p.server, nullptr, "127.0.0.2",
       "127.0.0.1", "IP address mismatch", ""},
      {"verify-full, another authority's server", "verify-full", files_.caCert, &p.otherServer,
       nullptr, "localhost", "127.0.0.1", "unable to get local issuer certificate", ""},
      {"verify-identity through an intermediate", "verify-identity", files_.caCert,
       &p.chainedServer, &p.intermediate, "localhost", "127.0.0.1", "", "localhost"},
      {"verify-full, intermediate in the CA file is an anchor", "verify-full",
       files_.intermediateCert, &p.chainedServer, nullptr, "localhost", "127.0.0.1", "",
       "localhost"},
      {"verify-ca ignores the host name", "verify-ca", files_.caCert, &p.server, nullptr,
       "wrong.example", "127.0.0.1", "", "wrong.example"},
      {"verify-ca with another authority's CA file", "verify-ca", files_.otherCaCert, &p.server,
       nullptr, "localhost", "127.0.0.1", "unable to get local issuer certificate", ""},
      {"verify-ca through an intermediate", "verify-ca", files_.caCert, &p.chainedServer,
       &p.intermediate, "db.internal", "127.0.0.1", "", "db.internal"},
      {"verify-ca, intermediate not sent", "verify-ca", files_.caCert, &p.chainedServer, nullptr,
       "localhost", "127.0.0.1", "unable to get local issuer certificate", ""},
      {"require accepts any certificate", "require", files_.caCert, &p.otherServer, nullptr,
       "wrong.example", "127.0.0.1", "", "wrong.example"},
      {"Disable is not disable", "Disable", files_.caCert, &p.server, nullptr, "wrong.example",
       "127.0.0.1", "hostname mismatch", ""},
      {"no server name: the dialled address is checked", "verify-full", files_.caCert, &p.server,
       nullptr, "", "127.0.0.1", "", ""},
      {"no server name: the dialled host is checked and sent", "verify-full", files_.caCert,
       &p.server, nullptr, "", "localhost", "", "localhost"},
      {"no server name: a dialled host not on the certificate", "verify-full", files_.caCert,
       &p.server, nullptr, "", "cache.example", "hostname mismatch", ""},
      {"no name at all to check", "verify-full", files_.caCert, &p.server, nullptr, "", "",
       "no server name to check the certificate against", ""},
      {"no name at all, nothing to check", "require", "", &p.server, nullptr, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server runs while HandshakeError blocks; Finish is called only after the client is done,
    // and a rejected client leaves the server with accepted false.
    TLSConfig cfg = MustBuild(Ssl(c.mode, c.caFile), c.serverName);
    OneShotTLSServer server(*c.serverCert, c.sentChain, nullptr);
    std::optional<std::string> err = HandshakeError(cfg, server.port(), c.dialHost);
    ServerOutcome seen = server.Finish();
    if (c.wantError.empty()) {
      EXPECT_EQ(err, std::nullopt);
      EXPECT_TRUE(seen.accepted);
      EXPECT_EQ(seen.sni, c.wantSNI);
    } else {
      EXPECT_EQ(err, c.wantError);
      EXPECT_FALSE(seen.accepted);
    }
  }
  EXPECT_EQ(ERR_peek_error(), 0u) << "errors left in OpenSSL's queue";
}

TEST_F(TLSConfigTest, HandshakePresentsTheClientCertificate) {
  TLSConfig withPair = MustBuild(
      Ssl("verify-full", files_.caCert, files_.clientCert, files_.clientKey), "localhost");
  {
    // This server demands a client certificate signed by the test CA and records its CN.
    OneShotTLSServer server(pki_->server, nullptr, &pki_->ca);
    EXPECT_EQ(HandshakeError(withPair, server.port(), "127.0.0.1"), std::nullopt);
    ServerOutcome seen = server.Finish();
    EXPECT_TRUE(seen.accepted);
    EXPECT_EQ(seen.clientCN, "client");
  }
  TLSConfig withoutPair = MustBuild(Ssl("verify-full", files_.caCert), "localhost");
  {
    OneShotTLSServer server(pki_->server, nullptr, &pki_->ca);
    // Without the pair the server refuses the connection; only the fact of an error is checked,
    // since which side reports it first can vary.
    EXPECT_NE(HandshakeError(withoutPair, server.port(), "127.0.0.1"), std::nullopt);
    EXPECT_FALSE(server.Finish().accepted);
  }
}

// Without a CA file the system's trusted roots apply; OpenSSL reads them from
// SSL_CERT_FILE and SSL_CERT_DIR when set, which lets the test CA stand in.
TEST_F(TLSConfigTest, SystemRootsApplyWithoutCAFile) {
  ScopedEnv file("SSL_CERT_FILE", files_.caCert);
  // An empty directory, so only the test CA in SSL_CERT_FILE is trusted.
  ScopedEnv dir("SSL_CERT_DIR", emptyDir_);

  std::vector<std::string> server{pki_->server.CertDER()};
  // nullptr roots means the system roots, which here are the test CA.
  Status st = verifyChainOnly(server, nullptr);
  EXPECT_TRUE(st.ok()) << st.error().message();
  std::vector<std::string> selfSigned{
      TestCert::SelfSigned(testing::ServerProfile("self")).CertDER()};
  st = verifyChainOnly(selfSigned, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "self-signed certificate");

  struct Case {
    const char* mode;
    const TestCert* serverCert;
    std::string serverName;
    std::optional<std::string> want;
  };
  // The same rules hold as with a CA file: verify-ca ignores the name and rejects another
  // authority, and verify-full rejects a wrong name.
  const Case cases[] = {
      {"verify-ca", &pki_->server, "wrong.example", std::nullopt},
      {"verify-ca", &pki_->otherServer, "localhost", "unable to get local issuer certificate"},
      {"verify-full", &pki_->server, "localhost", std::nullopt},
      {"verify-full", &pki_->server, "wrong.example", "hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.serverName);
    TLSConfig cfg = MustBuild(Ssl(c.mode), c.serverName);
    OneShotTLSServer srv(*c.serverCert, nullptr, nullptr);
    EXPECT_EQ(HandshakeError(cfg, srv.port(), "127.0.0.1"), c.want);
    srv.Finish();
  }
}

// One context serves the connections of a pool, from several threads; the
// chain check reads only settings that never change.
TEST_F(TLSConfigTest, OneContextServesConcurrentHandshakes) {
  TLSConfig cfg = MustBuild(Ssl("verify-ca", files_.caCert), "localhost");
  auto ctx = cfg.NewSSLContext();
  ASSERT_TRUE(ctx.ok()) << ctx.error().message();
  // Sized before the threads start, so each thread writes only its own slot and nothing is
  // reallocated.
  std::vector<std::string> results(4);
  std::vector<std::thread> clients;
  // Held by unique_ptr because each server's thread captures its this pointer, so a server must
  // not move.
  std::vector<std::unique_ptr<OneShotTLSServer>> servers;
  for (int i = 0; i < 4; ++i) {
    // Even indexes serve a leaf of the test CA and odd ones a leaf of another authority, so each
    // kind of result runs at the same time as the other.
    servers.push_back(std::make_unique<OneShotTLSServer>(
        i % 2 == 0 ? pki_->server : pki_->otherServer, nullptr, nullptr));
  }
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] {
      UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(servers[i]->port()));
      if (connect(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        results[i] = "connect failed";
        return;
      }
      SetSocketSafetyTimeout(fd.fd);
      // One SSL object per thread, all made from the one shared context.
      auto ssl = cfg.NewSSL(ctx->get(), "127.0.0.1");
      if (!ssl) {
        results[i] = ssl.error().message();
        return;
      }
      SSL_set_fd(ssl->get(), fd.fd);
      int ret = SSL_connect(ssl->get());
      results[i] = ret == 1 ? "ok" : tlsHandshakeError(ssl->get(), ret).message();
    });
  }
  // Clients are joined before the servers, so every Finish waits on a connection that has already
  // ended.
  for (auto& t : clients) {
    t.join();
  }
  for (auto& s : servers) {
    s->Finish();
  }
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i], i % 2 == 0 ? "ok" : "unable to get local issuer certificate");
  }
}

} // namespace
} // namespace vex
