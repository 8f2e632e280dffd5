/*
 * Builds throwaway X.509 certificates with OpenSSL from CertProfile settings, using P-256 keys and
 * SHA-256 signatures. makeCert serves both SelfSigned and Issue, and the key and certificate are
 * held in shared_ptrs with OpenSSL deleters. Generate assembles a root, an intermediate under it,
 * leaf certificates, and an unrelated second root. WriteFiles exports them as PEM files, with
 * private keys restricted to the owner. Every OpenSSL failure goes through check and becomes an
 * exception.
 */
#include "support/test_certs.h"

#include <cstdint>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vex::testing {
namespace {

// Takes the first queued OpenSSL error for the message and then clears the queue, so later checks
// do not report stale errors.
void check(bool ok, const char* what) {
  if (!ok) {
    char buf[256] = "unknown error";
    if (unsigned long e = ERR_get_error()) {
      ERR_error_string_n(e, buf, sizeof buf);
    }
    ERR_clear_error();
    throw std::runtime_error(std::string("test certificate: ") + what + ": " + buf);
  }
}

// The returned pointer owns the key and frees it with EVP_PKEY_free.
std::shared_ptr<EVP_PKEY> newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "generate key");
  return {key, EVP_PKEY_free};
}

void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  // ext is freed before the result is checked, so it is released whether or not adding it
  // succeeded.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  check(ext != nullptr, "make extension");
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  check(ok == 1, "add extension");
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The memory BIO still owns the data, so it is copied into a string before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Signs a certificate for profile with key; issuer null means self-signed.
std::shared_ptr<X509> makeCert(const CertProfile& profile, EVP_PKEY* key, X509* issuer,
                               EVP_PKEY* issuerKey) {
  // Owning the certificate from the start releases it if any later check throws.
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  check(cert != nullptr, "new certificate");
  X509* x = cert.get();
  check(X509_set_version(x, X509_VERSION_3) == 1, "set version");

  std::uint64_t serial = 0;
  check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1, "serial");
  // The mask keeps the serial within 63 bits, and the OR with 1 makes it odd and never zero.
  serial &= 0x7fffffffffffffffULL;
  check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial | 1) == 1, "set serial");

  // Offsets are in days from now, multiplied to seconds; for example, -1 puts the start 86400
  // seconds in the past.
  check(X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(profile.validFromDays) * 86400) !=
            nullptr,
        "not before");
  check(X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(profile.validUntilDays) * 86400) !=
            nullptr,
        "not after");

  X509_NAME* name = X509_get_subject_name(x);
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Vexmarin tests"), -1, -1,
                                   0) == 1,
        "subject O");
  check(X509_NAME_add_entry_by_txt(
            name, "CN", MBSTRING_ASC,
            reinterpret_cast<const unsigned char*>(profile.commonName.c_str()), -1, -1, 0) == 1,
        "subject CN");
  // A self-signed certificate names itself as issuer.
  check(X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer");
  check(X509_set_pubkey(x, key) == 1, "public key");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer set in the context is what the authority key identifier is taken from; for a
  // self-signed certificate that is the certificate itself.
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  // The CA flag selects both the basic constraints and the key usage.
  addExtension(x, &ctx, NID_basic_constraints,
               profile.isCA ? "critical,CA:TRUE" : "critical,CA:FALSE");
  addExtension(x, &ctx, NID_key_usage,
               profile.isCA ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  if (!profile.extKeyUsage.empty()) {
    addExtension(x, &ctx, NID_ext_key_usage, profile.extKeyUsage);
  }
  std::string san;
  for (const auto& dns : profile.dnsNames) {
    san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  }
  for (const auto& ip : profile.ipAddresses) {
    san += (san.empty() ? "IP:" : ",IP:") + ip;
  }
  if (!san.empty()) {
    addExtension(x, &ctx, NID_subject_alt_name, san);
  }
  addExtension(x, &ctx, NID_subject_key_identifier, "hash");
  addExtension(x, &ctx, NID_authority_key_identifier, "keyid");

  // Signs with the issuer's key when one is given, and otherwise with the certificate's own key.
  check(X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return cert;
}

} // namespace

TestCert TestCert::SelfSigned(const CertProfile& profile) {
  auto key = newKey();
  auto cert = makeCert(profile, key.get(), nullptr, nullptr);
  return TestCert(std::move(cert), std::move(key));
}

// The child gets a new key and is signed by this certificate's key.
TestCert TestCert::Issue(const CertProfile& profile) const {
  auto key = newKey();
  auto cert = makeCert(profile, key.get(), cert_.get(), key_.get());
  return TestCert(std::move(cert), std::move(key));
}

std::string TestCert::CertPEM() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(bio && PEM_write_bio_X509(bio.get(), cert_.get()) == 1, "write certificate");
  return bioText(bio.get());
}

std::string TestCert::CertDER() const {
  // i2d_X509 allocates the buffer when der is null; it is freed after being copied.
  unsigned char* der = nullptr;
  int n = i2d_X509(cert_.get(), &der);
  check(n > 0, "encode certificate");
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string TestCert::KeyPEM() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr,
                                        nullptr) == 1,
        "write key");
  return bioText(bio.get());
}

// Writes a PKCS#8 key encrypted with AES-256-CBC under the given passphrase.
std::string TestCert::EncryptedKeyPEM(const std::string& passphrase) const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(bio && PEM_write_bio_PKCS8PrivateKey(bio.get(), key_.get(), EVP_aes_256_cbc(),
                                             passphrase.data(), static_cast<int>(passphrase.size()),
                                             nullptr, nullptr) == 1,
        "write encrypted key");
  return bioText(bio.get());
}

// Lists localhost and both loopback addresses so a client connecting by either name or IP can
// verify the server.
CertProfile ServerProfile(const std::string& commonName) {
  CertProfile profile;
  profile.commonName = commonName;
  profile.dnsNames = {"localhost"};
  profile.ipAddresses = {"127.0.0.1", "::1"};
  profile.extKeyUsage = "serverAuth";
  return profile;
}

CertProfile CAProfile(const std::string& commonName) {
  CertProfile profile;
  profile.commonName = commonName;
  profile.isCA = true;
  return profile;
}

CertProfile ClientProfile(const std::string& commonName) {
  CertProfile profile;
  profile.commonName = commonName;
  profile.extKeyUsage = "clientAuth";
  return profile;
}

// otherCa is an unrelated root, so a client trusting only ca must reject otherServer.
TestPKI TestPKI::Generate() {
  TestCert ca = TestCert::SelfSigned(CAProfile("Vexmarin Test CA"));
  TestCert intermediate = ca.Issue(CAProfile("Vexmarin Test Intermediate"));
  TestCert otherCa = TestCert::SelfSigned(CAProfile("Other Test CA"));
  return TestPKI{
      .ca = ca,
      .intermediate = intermediate,
      .server = ca.Issue(ServerProfile("server")),
      .chainedServer = intermediate.Issue(ServerProfile("chained server")),
      .client = ca.Issue(ClientProfile("client")),
      .otherCa = otherCa,
      .otherServer = otherCa.Issue(ServerProfile("other server")),
  };
}

void WriteTextFile(const std::string& path, const std::string& text, int mode) {
  // The mode applies only when the file is created and is reduced by the umask; an existing file
  // keeps its permissions.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    throw std::runtime_error("cannot create " + path);
  }
  std::size_t done = 0;
  // Loops because write may accept fewer bytes than asked; zero or an error closes the file and
  // throws.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + path);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Certificates are written with the default mode and private keys with 0600.
TestCertFiles TestPKI::WriteFiles(const std::string& dir) const {
  TestCertFiles f;
  f.dir = dir;
  auto cert = [&](const char* name, const std::string& pem) {
    std::string path = dir + "/" + name;
    WriteTextFile(path, pem);
    return path;
  };
  auto key = [&](const char* name, const std::string& pem) {
    std::string path = dir + "/" + name;
    WriteTextFile(path, pem, 0600);
    return path;
  };
  f.caCert = cert("ca.pem", ca.CertPEM());
  f.serverCert = cert("server.pem", server.CertPEM());
  f.serverKey = key("server.key", server.KeyPEM());
  f.clientCert = cert("client.pem", client.CertPEM());
  f.clientKey = key("client.key", client.KeyPEM());
  f.encryptedClientKey = key("client-encrypted.key", client.EncryptedKeyPEM(kTestKeyPassphrase));
  f.intermediateCert = cert("intermediate.pem", intermediate.CertPEM());
  // The leaf comes first, then the intermediate, so a server presenting this file lets clients
  // that trust only ca build the chain.
  f.chainedServerCert = cert("server-chain.pem", chainedServer.CertPEM() + intermediate.CertPEM());
  f.chainedServerKey = key("server-chain.key", chainedServer.KeyPEM());
  f.otherCaCert = cert("other-ca.pem", otherCa.CertPEM());
  f.otherServerCert = cert("other-server.pem", otherServer.CertPEM());
  f.otherServerKey = key("other-server.key", otherServer.KeyPEM());
  return f;
}

} // namespace vex::testing
