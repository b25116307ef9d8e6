/*
 * Builds a throwaway P-256 certificate authority with OpenSSL and signs server certificates with
 * it, handing both out as PEM text. The first instance() call generates the CA key, self-signs the
 * CA certificate and keeps its PEM; issue() then makes a fresh key for each leaf and signs with
 * the CA key. Both paths set the issuer name and extensions before X509_sign, because the
 * signature covers them. A failed check() throws std::runtime_error naming the step.
 */
#include "test_ca.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "net/trust.hpp"

namespace taveno::testkit {
namespace {

// One deleter for several OpenSSL types: overload resolution picks the matching free function, so
// objects are also released when check() throws.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what + " failed");
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

// "hash" is computed from the public key of `cert`, so new_cert must have set it; "keyid:always"
// copies the key identifier of `issuer`, so the CA needs its own first. X509_add_ext stores a
// copy, which is why `ext` is still freed here; -1 appends.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  check(X509_add_ext(cert, ext.get(), -1) == 1, "X509_add_ext");
}

// A certificate valid from a day ago for ten years, so a test's fake clock or a slightly
// skewed machine never meets a not-yet-valid or expired one.
CertPtr new_cert(EVP_PKEY* key, const std::string& common_name) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(cert.get(), 2) == 1, "X509_set_version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
  serial[0] &= 0x7f;  // a positive serial
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr, "serial");
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");
  // This pointer belongs to the certificate, so the entries added below change it directly and
  // nothing is freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Taveno Test"), -1, -1, 0) == 1,
        "subject O");
  check(
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1,
      "subject CN");
  return cert;
}

std::string to_pem(X509* cert) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
  char* data = nullptr;
  // `data` points into the BIO's own buffer, which has no terminating NUL: copy by length before
  // `bio` goes.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string to_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

bool is_ip_literal(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

struct TestCa::Impl {
  // Serializes issue(); `pem` is not changed after construction, so ca_pem() reads it without the
  // lock.
  std::mutex m;
  KeyPtr key;
  CertPtr cert;
  std::string pem;
};

TestCa& TestCa::instance() {
  static TestCa ca;
  return ca;
}

TestCa::TestCa() : impl_(new Impl) {
  impl_->key = new_key();
  impl_->cert = new_cert(impl_->key.get(), "Taveno Test CA");
  X509* c = impl_->cert.get();
  // Issuer equals subject, which makes this a self-signed root.
  check(X509_set_issuer_name(c, X509_get_subject_name(c)) == 1, "X509_set_issuer_name");
  add_ext(c, c, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(c, c, NID_subject_key_identifier, "hash");
  // X509_sign returns the signature's length, not 1, hence the test for more than zero.
  check(X509_sign(c, impl_->key.get(), EVP_sha256()) > 0, "X509_sign (CA)");
  impl_->pem = to_pem(c);
}

TestCa::~TestCa() {
  delete impl_;
}

const std::string& TestCa::ca_pem() const {
  return impl_->pem;
}

TestCert TestCa::issue(const std::vector<std::string>& names) {
  // The first name also becomes the common name, so front() needs a non-empty list.
  if (names.empty()) throw std::invalid_argument("test CA: a leaf needs at least one name");
  std::lock_guard<std::mutex> g(impl_->m);
  KeyPtr key = new_key();
  CertPtr cert = new_cert(key.get(), names.front());
  X509* c = cert.get();
  X509* ca = impl_->cert.get();
  check(X509_set_issuer_name(c, X509_get_subject_name(ca)) == 1, "X509_set_issuer_name");
  std::string san;
  for (const std::string& n : names) {
    if (!san.empty()) san += ',';
    san += (is_ip_literal(n) ? "IP:" : "DNS:") + n;
  }
  add_ext(c, ca, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(c, ca, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_ext(c, ca, NID_ext_key_usage, "serverAuth");
  add_ext(c, ca, NID_subject_alt_name, san);
  add_ext(c, ca, NID_subject_key_identifier, "hash");
  add_ext(c, ca, NID_authority_key_identifier, "keyid:always");
  check(X509_sign(c, impl_->key.get(), EVP_sha256()) > 0, "X509_sign (leaf)");
  return TestCert{to_pem(c), to_pem(key.get())};
}

TestCert TestCa::issue_loopback() {
  return issue({"localhost", "127.0.0.1"});
}

void TestCa::install_trust() {
  net::add_trust_anchor_pem(ca_pem());
}

}  // namespace taveno::testkit
