#pragma once

// Certificates made at test time, so that no key is ever committed. Keys are
// ECDSA P-256, fast to make; every server and client OpenSSL, libpq and
// MariaDB speak accepts them.
//
//   auto pki = vex::testing::TestPKI::Generate();
//   auto files = pki.WriteFiles(vex::testing::MakeTempDir("vex-certs-"));
//   // files.caCert, files.serverCert, files.serverKey, ...
//
// Failures of OpenSSL itself throw std::runtime_error, which GoogleTest
// reports as a failure of the test that asked.

#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

namespace vex::testing {

struct CertProfile {
  std::string commonName;
  std::vector<std::string> dnsNames;    // subjectAltName DNS entries
  std::vector<std::string> ipAddresses; // subjectAltName IP entries
  bool isCA = false;
  std::string extKeyUsage; // "serverAuth", "clientAuth", both comma-separated, or empty for none
  int validFromDays = -1;  // relative to now; a negative validUntilDays makes it expired
  int validUntilDays = 365;
};

// A certificate and its private key.
class TestCert {
public:
  static TestCert SelfSigned(const CertProfile& profile);
  // A new certificate for profile signed by this one.
  TestCert Issue(const CertProfile& profile) const;

  std::string CertPEM() const;
  std::string CertDER() const;
  std::string KeyPEM() const;                                       // unencrypted PKCS#8
  std::string EncryptedKeyPEM(const std::string& passphrase) const; // PKCS#8, AES-256-CBC

  X509* cert() const { return cert_.get(); }
  EVP_PKEY* key() const { return key_.get(); }

private:
  TestCert(std::shared_ptr<X509> cert, std::shared_ptr<EVP_PKEY> key)
      : cert_(std::move(cert)), key_(std::move(key)) {}
  std::shared_ptr<X509> cert_;
  std::shared_ptr<EVP_PKEY> key_;
};

inline constexpr const char* kTestKeyPassphrase = "vex-test-passphrase";

// Paths of the files WriteFiles makes in one folder.
struct TestCertFiles {
  std::string dir;
  std::string caCert;             // ca.pem: the root authority
  std::string serverCert;         // server.pem, signed by the CA
  std::string serverKey;          // server.key
  std::string clientCert;         // client.pem, signed by the CA, client authentication only
  std::string clientKey;          // client.key
  std::string encryptedClientKey; // client-encrypted.key: client.key under kTestKeyPassphrase
  std::string intermediateCert;   // intermediate.pem, signed by the CA
  std::string chainedServerCert;  // server-chain.pem: a leaf signed by the intermediate, then the
                                  // intermediate
  std::string chainedServerKey;   // server-chain.key
  std::string otherCaCert;        // other-ca.pem: an unrelated root authority
  std::string otherServerCert;    // other-server.pem, signed by the other CA, same names as server
  std::string otherServerKey;     // other-server.key
};

// A small PKI: a root CA, an intermediate, server leaves valid for
// "localhost", 127.0.0.1 and ::1, a client leaf, and an unrelated CA.
struct TestPKI {
  TestCert ca;
  TestCert intermediate;
  TestCert server;        // signed by ca
  TestCert chainedServer; // signed by intermediate
  TestCert client;        // signed by ca, CN "client"
  TestCert otherCa;
  TestCert otherServer; // signed by otherCa

  static TestPKI Generate();
  // Writes every PEM into dir (keys with mode 0600, as servers demand).
  TestCertFiles WriteFiles(const std::string& dir) const;
};

// A server leaf for "localhost", 127.0.0.1 and ::1, as every server leaf of
// TestPKI is.
CertProfile ServerProfile(const std::string& commonName);
// A certificate authority.
CertProfile CAProfile(const std::string& commonName);
// A leaf for client authentication only.
CertProfile ClientProfile(const std::string& commonName);

// Writes text to path, replacing the file; mode applies to a new file.
void WriteTextFile(const std::string& path, const std::string& text, int mode = 0644);

} // namespace vex::testing
