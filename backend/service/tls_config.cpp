#include "backend/service/tls_config.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace vex {

void SSLCtxDeleter::operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
void SSLDeleter::operator()(SSL* p) const { SSL_free(p); }
void X509Deleter::operator()(X509* p) const { X509_free(p); }
void EVPKeyDeleter::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }

namespace {

struct BIODeleter {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct X509StoreDeleter {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct X509StoreCtxDeleter {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct X509StackDeleter {
  // The stack borrows its certificates.
  void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
};
struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using BIOPtr = std::unique_ptr<BIO, BIODeleter>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreDeleter>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, X509StoreCtxDeleter>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackDeleter>;

constexpr const char* kNoServerCertificate = "server sent no certificate";

// The reason of the oldest queued OpenSSL error, or fallback; the queue is
// emptied either way, so stale errors never reach a later, unrelated call.
std::string takeOpenSSLError(std::string_view fallback) {
  unsigned long first = ERR_get_error();
  while (ERR_get_error() != 0) {
  }
  if (first == 0) {
    return std::string(fallback);
  }
  if (const char* reason = ERR_reason_error_string(first)) {
    return reason;
  }
  char buf[256];
  ERR_error_string_n(first, buf, sizeof buf);
  return buf;
}

Error systemError(int err) { return Error(std::system_category().message(err)); }

// Reads the whole file at path; the error is the system's text. Reads straight
// into the result, sized up front from the file, so that a key file leaves no
// stray copies behind in freed memory.
Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return systemError(errno);
  }
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  struct stat st {};
  std::size_t chunk = 16384;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    chunk = static_cast<std::size_t>(st.st_size) + 1;
  }
  std::string out;
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      out.resize(used + chunk);
    }
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      int err = errno;
      OPENSSL_cleanse(out.data(), out.size());
      return systemError(err);
    }
    if (n == 0) {
      break;
    }
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

// Wipes a buffer that held key material when it goes out of scope.
struct CleansedString {
  std::string bytes;
  ~CleansedString() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Every well-formed "CERTIFICATE" block of pem, in file order. Text between
// blocks, blocks of other kinds and blocks that do not decode are skipped, so
// a bundle with comments or a stray key still yields its certificates.
std::vector<X509Ptr> parsePEMCertificates(std::string_view pem) {
  std::vector<X509Ptr> certs;
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) {
    return certs;
  }
  BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) {
    ERR_clear_error();
    return certs;
  }
  for (;;) {
    char* rawName = nullptr;
    char* rawHeader = nullptr;
    unsigned char* rawData = nullptr;
    long len = 0;
    int ok = PEM_read_bio(bio.get(), &rawName, &rawHeader, &rawData, &len);
    std::unique_ptr<char, OpenSSLFree> name(rawName);
    std::unique_ptr<char, OpenSSLFree> header(rawHeader);
    std::unique_ptr<unsigned char, OpenSSLFree> data(rawData);
    if (ok != 1) {
      // PEM_read_bio consumes at least one line per call, so a malformed
      // block is passed over and the end of the input always comes.
      unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        break;
      }
      if (BIO_eof(bio.get())) {
        break;
      }
      continue;
    }
    if (std::strcmp(name.get(), PEM_STRING_X509) != 0 || (header && header.get()[0] != '\0')) {
      continue;
    }
    const unsigned char* p = data.get();
    X509Ptr cert(d2i_X509(nullptr, &p, len));
    if (!cert || p != data.get() + len) {
      ERR_clear_error();
      continue;
    }
    certs.push_back(std::move(cert));
  }
  return certs;
}

// Whether pem has a block whose label names a private key ("PRIVATE KEY",
// "EC PRIVATE KEY", "ENCRYPTED PRIVATE KEY", ...). OpenSSL's decoders answer
// a file without one only with "unsupported", which helps nobody.
bool hasPrivateKeyBlock(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kLabelEnd = "PRIVATE KEY-----";
  for (std::size_t at = pem.find(kBegin); at != std::string_view::npos;
       at = pem.find(kBegin, at + 1)) {
    std::size_t eol = pem.find('\n', at);
    std::string_view line = pem.substr(at, eol == std::string_view::npos ? eol : eol - at);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.size() >= kBegin.size() + kLabelEnd.size() &&
        line.substr(line.size() - kLabelEnd.size()) == kLabelEnd) {
      return true;
    }
  }
  return false;
}

bool isIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The chain check of verifyChainOnly against an existing store. code receives
// the verifier's error code, for the TLS alert.
Status checkChainAgainst(std::span<const std::string> rawCertificates, X509_STORE* store,
                         int* code) {
  *code = X509_V_ERR_APPLICATION_VERIFICATION;
  if (rawCertificates.empty()) {
    return Error(kNoServerCertificate);
  }
  std::vector<X509Ptr> certs;
  certs.reserve(rawCertificates.size());
  for (const std::string& der : rawCertificates) {
    const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* p = begin;
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) {
      return Error::Wrap("failed to parse server certificate: ",
                         Error(takeOpenSSLError("malformed certificate")));
    }
    if (p != begin + der.size()) {
      return Error::Wrap("failed to parse server certificate: ",
                         Error("trailing data after certificate"));
    }
    certs.push_back(std::move(cert));
  }

  X509StackPtr intermediates(sk_X509_new_null());
  X509StoreCtxPtr vctx(X509_STORE_CTX_new());
  if (!intermediates || !vctx) {
    return Error(takeOpenSSLError("out of memory"));
  }
  for (std::size_t i = 1; i < certs.size(); ++i) {
    if (sk_X509_push(intermediates.get(), certs[i].get()) <= 0) {
      return Error(takeOpenSSLError("out of memory"));
    }
  }
  if (X509_STORE_CTX_init(vctx.get(), store, certs[0].get(), intermediates.get()) != 1 ||
      X509_STORE_CTX_set_purpose(vctx.get(), X509_PURPOSE_SSL_SERVER) != 1) {
    return Error(takeOpenSSLError("failed to start certificate verification"));
  }
  // Any certificate of the store is an anchor, not only self-signed roots.
  X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(vctx.get()), X509_V_FLAG_PARTIAL_CHAIN);
  int ok = X509_verify_cert(vctx.get());
  int err = X509_STORE_CTX_get_error(vctx.get());
  ERR_clear_error();
  if (ok == 1) {
    *code = X509_V_OK;
    return OkStatus();
  }
  if (err != X509_V_OK) {
    *code = err;
  }
  return Error(X509_verify_cert_error_string(*code));
}

// The text of a refused chain, kept on the SSL object so that
// tlsHandshakeError can report it after SSL_connect has failed.
void freeFailureText(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(ptr);
}

int failureTextIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeFailureText);
  return index;
}

void recordFailureText(SSL* ssl, const std::string& text) {
  int index = failureTextIndex();
  if (ssl == nullptr || index < 0) {
    return;
  }
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, index));
  SSL_set_ex_data(ssl, index, new std::string(text));
}

// Replaces OpenSSL's own chain building for "verify-ca". The context's
// untrusted list is the chain exactly as the server sent it, and its store is
// the SSL_CTX's, which holds this config's trusted roots.
Status chainOnlyCheck(X509_STORE_CTX* xctx, int* code) {
  std::vector<std::string> raw;
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(xctx)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) {
      unsigned char* der = nullptr;
      int len = i2d_X509(sk_X509_value(sent, i), &der);
      // Dropping a certificate would shift the chain and have the wrong one
      // checked as the server's own.
      if (len < 0) {
        *code = X509_V_ERR_APPLICATION_VERIFICATION;
        return Error::Wrap("failed to parse server certificate: ",
                           Error(takeOpenSSLError("cannot encode certificate")));
      }
      std::unique_ptr<unsigned char, OpenSSLFree> owned(der);
      raw.emplace_back(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
    }
  }
  return checkChainAgainst(raw, X509_STORE_CTX_get0_store(xctx), code);
}

int chainOnlyVerify(X509_STORE_CTX* xctx, void*) {
  int code = X509_V_ERR_APPLICATION_VERIFICATION;
  try {
    Status st = chainOnlyCheck(xctx, &code);
    if (st.ok()) {
      X509_STORE_CTX_set_error(xctx, X509_V_OK);
      return 1;
    }
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(xctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    recordFailureText(ssl, st.error().message());
  } catch (...) {
    // Nothing may unwind into OpenSSL; the handshake fails instead.
    ERR_clear_error();
  }
  X509_STORE_CTX_set_error(xctx, code);
  return 0;
}

TLSCheck checkForMode(std::string_view mode) {
  if (mode == "allow" || mode == "prefer" || mode == "require" || mode == "required") {
    return TLSCheck::kNone;
  }
  if (mode == "verify-ca") {
    return TLSCheck::kChainOnly;
  }
  return TLSCheck::kChainAndHost;
}

} // namespace

int refusePassphrase(char* buf, int size, int, void* userdata) {
  if (buf != nullptr && size > 0) {
    buf[0] = '\0';
  }
  if (userdata != nullptr) {
    *static_cast<bool*>(userdata) = true;
  }
  return -1;
}

Status TLSTrustedRoots::AddTo(X509_STORE* store) const {
  for (const X509Ptr& cert : certs_) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      return Error(takeOpenSSLError("failed to add a trusted certificate"));
    }
  }
  return OkStatus();
}

Status TLSClientIdentity::UseIn(SSL_CTX* ctx) const {
  bool ok = SSL_CTX_use_certificate(ctx, cert_.get()) == 1;
  for (std::size_t i = 0; ok && i < chain_.size(); ++i) {
    ok = SSL_CTX_add1_chain_cert(ctx, chain_[i].get()) == 1;
  }
  ok = ok && SSL_CTX_use_PrivateKey(ctx, key_.get()) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  if (!ok) {
    return Error::Wrap("failed to use client certificate: ",
                       Error(takeOpenSSLError("unknown error")));
  }
  return OkStatus();
}

Result<std::shared_ptr<const TLSTrustedRoots>> loadTrustedRoots(const std::string& path) {
  Result<std::string> pem = readWholeFile(path);
  if (!pem) {
    return Error::Wrap(fmt::format("failed to read CA cert {}: ", path), pem.error());
  }
  std::vector<X509Ptr> certs = parsePEMCertificates(*pem);
  if (certs.empty()) {
    return Error(fmt::format("failed to parse CA cert {}: no valid PEM certificates found", path));
  }
  // OpenSSL fills a certificate's extension cache on first use, and
  // concurrent handshakes that share these roots would fill it at once, one
  // thread reading what another is still writing. Fill it now, while the
  // roots belong to this thread alone.
  for (const X509Ptr& cert : certs) {
    (void)X509_check_purpose(cert.get(), -1, 0);
  }
  return std::shared_ptr<const TLSTrustedRoots>(
      std::make_shared<TLSTrustedRoots>(std::move(certs)));
}

Result<std::shared_ptr<const TLSClientIdentity>> loadClientKeyPair(const std::string& certPath,
                                                                   const std::string& keyPath) {
  auto fail = [&](const Error& cause) -> Error {
    return Error::Wrap(fmt::format("failed to load client cert/key ({}, {}): ", certPath, keyPath),
                       cause);
  };

  Result<std::string> certPEM = readWholeFile(certPath);
  if (!certPEM) {
    return fail(certPEM.error());
  }
  std::vector<X509Ptr> certs = parsePEMCertificates(*certPEM);
  if (certs.empty()) {
    return fail(Error("no PEM certificate found in the certificate file"));
  }

  Result<std::string> keyRead = readWholeFile(keyPath);
  if (!keyRead) {
    return fail(keyRead.error());
  }
  CleansedString keyPEM{std::move(keyRead).value()};
  if (!hasPrivateKeyBlock(keyPEM.bytes) ||
      keyPEM.bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return fail(Error("no PEM private key found in the key file"));
  }
  BIOPtr bio(BIO_new_mem_buf(keyPEM.bytes.data(), static_cast<int>(keyPEM.bytes.size())));
  if (!bio) {
    return fail(Error(takeOpenSSLError("out of memory")));
  }
  bool askedForPassphrase = false;
  EVPKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, &askedForPassphrase));
  if (!key) {
    std::string reason = takeOpenSSLError("malformed private key");
    if (askedForPassphrase) {
      return fail(Error("the private key is encrypted; only unencrypted keys are supported"));
    }
    return fail(Error(reason));
  }
  if (X509_check_private_key(certs[0].get(), key.get()) != 1) {
    ERR_clear_error();
    return fail(Error("private key does not match public key"));
  }

  X509Ptr leaf = std::move(certs[0]);
  certs.erase(certs.begin());
  return std::shared_ptr<const TLSClientIdentity>(
      std::make_shared<TLSClientIdentity>(std::move(leaf), std::move(certs), std::move(key)));
}

Result<std::optional<TLSConfig>> buildTLSConfig(const std::optional<SSLConfig>& ssl,
                                                std::string_view serverName) {
  if (!ssl || ssl->mode.empty() || ssl->mode == "disable") {
    return std::optional<TLSConfig>();
  }
  TLSConfig config;
  config.serverName = std::string(serverName);
  config.check = checkForMode(ssl->mode);

  if (!ssl->rootCertPath.empty()) {
    auto roots = loadTrustedRoots(ssl->rootCertPath);
    if (!roots) {
      return roots.error();
    }
    config.rootCertPath = ssl->rootCertPath;
    config.roots = std::move(roots).value();
  }

  if (ssl->clientCertPath.empty() && ssl->clientKeyPath.empty()) {
    return std::optional<TLSConfig>(std::move(config));
  }
  if (ssl->clientCertPath.empty() || ssl->clientKeyPath.empty()) {
    return Error("both client cert and client key must be provided together");
  }
  auto identity = loadClientKeyPair(ssl->clientCertPath, ssl->clientKeyPath);
  if (!identity) {
    return identity.error();
  }
  config.clientCertPath = ssl->clientCertPath;
  config.clientKeyPath = ssl->clientKeyPath;
  config.clientIdentity = std::move(identity).value();
  return std::optional<TLSConfig>(std::move(config));
}

Status verifyChainOnly(std::span<const std::string> rawCertificates, const TLSTrustedRoots* roots) {
  if (rawCertificates.empty()) {
    return Error(kNoServerCertificate);
  }
  X509StorePtr store(X509_STORE_new());
  if (!store) {
    return Error(takeOpenSSLError("out of memory"));
  }
  if (roots != nullptr) {
    if (Status st = roots->AddTo(store.get()); !st) {
      return st;
    }
  } else if (X509_STORE_set_default_paths(store.get()) != 1) {
    return Error(takeOpenSSLError("failed to load the system's trusted certificates"));
  }
  int code = X509_V_OK;
  return checkChainAgainst(rawCertificates, store.get(), &code);
}

Result<SSLCtxPtr> TLSConfig::NewSSLContext() const {
  SSLCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    return Error::Wrap("failed to create TLS context: ", Error(takeOpenSSLError("out of memory")));
  }
  // Nothing loaded through this context may ever prompt for a passphrase.
  SSL_CTX_set_default_passwd_cb(ctx.get(), refusePassphrase);
  SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), nullptr);

  if (check == TLSCheck::kNone) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (roots) {
      if (Status st = roots->AddTo(SSL_CTX_get_cert_store(ctx.get())); !st) {
        return st.error();
      }
    } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return Error(takeOpenSSLError("failed to load the system's trusted certificates"));
    }
    if (check == TLSCheck::kChainOnly) {
      SSL_CTX_set_cert_verify_callback(ctx.get(), chainOnlyVerify, nullptr);
    } else {
      X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx.get()), X509_V_FLAG_PARTIAL_CHAIN);
    }
  }

  if (clientIdentity) {
    if (Status st = clientIdentity->UseIn(ctx.get()); !st) {
      return st.error();
    }
  }
  return ctx;
}

Result<SSLPtr> TLSConfig::NewSSL(SSL_CTX* ctx, std::string_view dialHost) const {
  std::string name(serverName.empty() ? dialHost : std::string_view(serverName));
  // A NUL would cut the name short in OpenSSL's C strings and have a
  // different name checked.
  if (name.find('\0') != std::string::npos) {
    return Error("invalid server name");
  }
  if (check == TLSCheck::kChainAndHost && name.empty()) {
    return Error("no server name to check the certificate against");
  }
  SSLPtr ssl(SSL_new(ctx));
  if (!ssl) {
    return Error::Wrap("failed to create TLS connection: ",
                       Error(takeOpenSSLError("out of memory")));
  }
  bool ip = isIPLiteral(name);
  // Server name indication carries host names only, never addresses.
  if (!name.empty() && !ip && SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1) {
    ERR_clear_error();
    return Error(fmt::format("invalid server name {}", name));
  }
  if (check == TLSCheck::kChainAndHost) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    if (ok != 1) {
      ERR_clear_error();
      return Error(fmt::format("invalid server name {}", name));
    }
  }
  return ssl;
}

Error tlsHandshakeError(SSL* ssl, int ret) {
  int savedErrno = errno;
  int kind = SSL_get_error(ssl, ret);
  if (auto* text = static_cast<std::string*>(SSL_get_ex_data(ssl, failureTextIndex()))) {
    ERR_clear_error();
    return Error(*text);
  }
  if ((SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) != 0) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return Error(X509_verify_cert_error_string(verify));
    }
  }
  switch (kind) {
  case SSL_ERROR_SSL:
    return Error::Wrap("tls handshake failed: ", Error(takeOpenSSLError("protocol error")));
  case SSL_ERROR_SYSCALL: {
    std::string reason =
        takeOpenSSLError(savedErrno != 0 ? std::system_category().message(savedErrno)
                                         : "connection closed by the server");
    return Error::Wrap("tls handshake failed: ", Error(reason));
  }
  case SSL_ERROR_ZERO_RETURN:
    ERR_clear_error();
    return Error("tls handshake failed: connection closed by the server");
  default:
    return Error::Wrap("tls handshake failed: ", Error(takeOpenSSLError("unexpected state")));
  }
}

} // namespace vex
