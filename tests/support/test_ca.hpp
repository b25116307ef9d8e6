#pragma once
// A certificate authority generated in memory for tests, issuing leaf certificates for loopback
// servers (the fake HTTPS server, Dovecot, the SMTP server, Radicale).
#include <string>
#include <vector>

namespace taveno::testkit {

struct TestCert {
  std::string cert_pem;  // the leaf certificate
  std::string key_pem;   // its private key (unencrypted PKCS#8)
};

class TestCa {
 public:
  // The process-wide test CA, made on first use.
  static TestCa& instance();
  const std::string& ca_pem() const;
  // A leaf for `names`: each is a DNS name or an IP literal (becomes an IP subjectAltName).
  TestCert issue(const std::vector<std::string>& names);
  // A leaf for 127.0.0.1 and localhost.
  TestCert issue_loopback();
  // Adds ca_pem() to net's trust anchors.
  void install_trust();
  ~TestCa();

 private:
  TestCa();
  struct Impl;
  Impl* impl_;
};

}  // namespace taveno::testkit
