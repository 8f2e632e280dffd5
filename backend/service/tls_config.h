#pragma once

// TLS client settings of the PostgreSQL, MySQL and Redis engines, built from
// the SSLConfig of a connection request.
//
// The mode word alone decides how the server's certificate is checked, and it
// is compared exactly:
//   "disable" or empty                       no TLS
//   "allow", "prefer", "require", "required" TLS, any server certificate accepted
//   "verify-ca"                              chain checked, host name not compared
//   any other word ("Disable", "preferred")  chain and host name checked
// Which words an engine hands over, and its fall-backs, are the engine's own.
//
// Engines whose client library takes file names (libpq, MariaDB Connector/C)
// read `check` and the paths; an engine that runs TLS over its own socket
// builds one SSL_CTX with NewSSLContext and one SSL per connection with NewSSL.
//
// Private keys are never decrypted. OpenSSL's default passphrase callback
// prompts on the terminal, or on standard input when there is none, and our
// standard input carries the host's requests; so every key is read with
// refusePassphrase, and an encrypted key fails to load instead.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "backend/platform/result.h"
#include "backend/service/records.h"

namespace vex {

struct SSLCtxDeleter {
  void operator()(SSL_CTX* p) const;
};
struct SSLDeleter {
  void operator()(SSL* p) const;
};
struct X509Deleter {
  void operator()(X509* p) const;
};
struct EVPKeyDeleter {
  void operator()(EVP_PKEY* p) const;
};
using SSLCtxPtr = std::unique_ptr<SSL_CTX, SSLCtxDeleter>;
using SSLPtr = std::unique_ptr<SSL, SSLDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using EVPKeyPtr = std::unique_ptr<EVP_PKEY, EVPKeyDeleter>;

// The certificates of a CA file. Each one is a trust anchor, self-signed or
// not, so a file that holds only an intermediate authority trusts what that
// authority signed. Never changed once loaded: one set serves any number of
// concurrent handshakes.
class TLSTrustedRoots {
public:
  explicit TLSTrustedRoots(std::vector<X509Ptr> certs) : certs_(std::move(certs)) {}
  const std::vector<X509Ptr>& certificates() const { return certs_; }
  // Adds every certificate to store; the store takes references of its own.
  Status AddTo(X509_STORE* store) const;

private:
  std::vector<X509Ptr> certs_;
};

// A client certificate, the chain that followed it in its file, and its key.
class TLSClientIdentity {
public:
  TLSClientIdentity(X509Ptr cert, std::vector<X509Ptr> chain, EVPKeyPtr key)
      : cert_(std::move(cert)), chain_(std::move(chain)), key_(std::move(key)) {}
  X509* certificate() const { return cert_.get(); }
  const std::vector<X509Ptr>& chain() const { return chain_; }
  EVP_PKEY* key() const { return key_.get(); }
  // Makes ctx present this identity.
  Status UseIn(SSL_CTX* ctx) const;

private:
  X509Ptr cert_;
  std::vector<X509Ptr> chain_;
  EVPKeyPtr key_;
};

enum class TLSCheck {
  kNone,         // any server certificate is accepted
  kChainOnly,    // the chain must lead to a trusted root; names are not compared
  kChainAndHost, // the TLS layer's own chain and host-name checks
};

// TLS client settings. A value: copies share the loaded certificates and key,
// which are never changed.
struct TLSConfig {
  TLSCheck check = TLSCheck::kChainAndHost;
  // Sent as the server name indication and, for kChainAndHost, compared with
  // the certificate's names. Empty: the host being dialled takes its place.
  std::string serverName;
  // The CA file as given and its certificates; empty and null when the
  // system's trusted roots apply.
  std::string rootCertPath;
  std::shared_ptr<const TLSTrustedRoots> roots;
  // The client pair as given and as loaded; empty and null when none.
  std::string clientCertPath;
  std::string clientKeyPath;
  std::shared_ptr<const TLSClientIdentity> clientIdentity;

  // A client context that makes exactly these checks and presents the client
  // certificate; protocol versions and ciphers stay at OpenSSL's defaults.
  // One context serves many connections, from any thread.
  Result<SSLCtxPtr> NewSSLContext() const;
  // A connection on ctx (made by this config's NewSSLContext) to dialHost, a
  // bare host name or IP address: the server name indication (never for an
  // IP address) and, for kChainAndHost, the name the certificate must carry.
  // The caller attaches the socket and runs SSL_connect.
  Result<SSLPtr> NewSSL(SSL_CTX* ctx, std::string_view dialHost) const;
};

// TLS settings from ssl: none (with no error) means connect without TLS.
// PostgreSQL and MySQL pass the connection's host as serverName, Redis an
// empty text. The CA file is read in every TLS mode, also those that check
// nothing, and before the client pair.
Result<std::optional<TLSConfig>> buildTLSConfig(const std::optional<SSLConfig>& ssl,
                                                std::string_view serverName);

// Checks the chain a server sent (DER, its own certificate first, the rest in
// any order) for server authentication at the current time, against roots
// (the system's trusted roots when null), comparing no host name.
Status verifyChainOnly(std::span<const std::string> rawCertificates, const TLSTrustedRoots* roots);

// The certificates of the PEM file at path, with this file's error texts;
// shared by every engine that takes a CA file.
Result<std::shared_ptr<const TLSTrustedRoots>> loadTrustedRoots(const std::string& path);

// The PEM key pair of two files (the certificate file may hold a chain after
// the certificate). An encrypted key is refused, never decrypted.
Result<std::shared_ptr<const TLSClientIdentity>> loadClientKeyPair(const std::string& certPath,
                                                                   const std::string& keyPath);

// A passphrase callback (pem_password_cb, SSL_CTX_set_default_passwd_cb) that
// refuses: the key then fails to load instead of prompting. When userdata is
// not null it points to a bool, set to true when a passphrase was asked for.
int refusePassphrase(char* buf, int size, int rwflag, void* userdata);

// The error of a failed SSL_connect on a connection made by NewSSL (ret is
// SSL_connect's answer): the chain check's own error when a certificate was
// refused, otherwise OpenSSL's reason. Empties the thread's OpenSSL error queue.
Error tlsHandshakeError(SSL* ssl, int ret);

} // namespace vex
