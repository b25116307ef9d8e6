/*
 * Checks which certificates verify against the stores that the trust anchor functions fill. The
 * anchors are shared by the whole process: add_trust_anchor_pem or the test CA's install_trust
 * changes them, and a context takes them up only when apply_trust_anchors or
 * use_shared_trust_store is called on it. verify_for_host then verifies directly against the
 * context's store, so no handshake or server is needed. The fixture clears the anchors around each
 * test to keep one test's CA out of the next.
 */
#include "net/trust.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "core/app_error.hpp"
#include "support/test_ca.hpp"

namespace taveno::net {
namespace {

using testkit::TestCa;

struct CertDeleter {
  void operator()(X509* x) const { X509_free(x); }
};
using CertPtr = std::unique_ptr<X509, CertDeleter>;

// The BIO reads from the string's own memory and is freed before returning; the certificate does
// not depend on either. The result is null when no certificate can be read, otherwise the caller
// owns it.
CertPtr read_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return CertPtr(x);
}

// Verifies `leaf_pem` against the store of `ctx` with the host (or IP) check that TLS clients do.
int verify_for_host(SSL_CTX* ctx, const std::string& leaf_pem, const std::string& host) {
  CertPtr leaf = read_cert(leaf_pem);
  X509_STORE_CTX* sctx = X509_STORE_CTX_new();
  // No intermediates are passed, so a leaf's issuer has to come from the store. sctx borrows leaf,
  // which must live until sctx is freed.
  X509_STORE_CTX_init(sctx, SSL_CTX_get_cert_store(ctx), leaf.get(), nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(sctx);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  const int ok = X509_verify_cert(sctx);
  const int err = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(sctx);
  X509_STORE_CTX_free(sctx);
  return err;
}

class TrustAnchors : public ::testing::Test {
 protected:
  void SetUp() override { clear_trust_anchors(); }
  void TearDown() override {
    clear_trust_anchors();
    SSL_CTX_free(ctx_);
  }
  // A new context starts with an empty store, without the system's authorities.
  SSL_CTX* ctx_ = SSL_CTX_new(TLS_client_method());
};

TEST_F(TrustAnchors, TestCaLeavesVerifyOnlyOnceTheCaIsAnAnchorAndOnlyForTheirNames) {
  const testkit::TestCert loopback = TestCa::instance().issue_loopback();
  const testkit::TestCert other = TestCa::instance().issue({"mail.example.test"});

  EXPECT_EQ(verify_for_host(ctx_, loopback.cert_pem, "127.0.0.1"),
            X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);

  TestCa::instance().install_trust();
  ASSERT_EQ(trust_anchors_pem().size(), 1u);
  apply_trust_anchors(ctx_);
  apply_trust_anchors(ctx_);  // a context that gets the anchors twice is fine

  // The kind of mismatch follows from the host asked for: a literal address gives the IP error
  // even on a certificate issued for a DNS name.
  struct Case {
    const std::string* leaf;
    const char* host;
    int expected;
  } cases[] = {
      {&loopback.cert_pem, "127.0.0.1", X509_V_OK},
      {&loopback.cert_pem, "localhost", X509_V_OK},
      {&loopback.cert_pem, "127.0.0.2", X509_V_ERR_IP_ADDRESS_MISMATCH},
      {&other.cert_pem, "mail.example.test", X509_V_OK},
      {&other.cert_pem, "localhost", X509_V_ERR_HOSTNAME_MISMATCH},
      {&other.cert_pem, "127.0.0.1", X509_V_ERR_IP_ADDRESS_MISMATCH},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verify_for_host(ctx_, *c.leaf, c.host), c.expected) << c.host;
  }
}

TEST_F(TrustAnchors, TestCaCertificatesHaveTheirRoles) {
  CertPtr ca = read_cert(TestCa::instance().ca_pem());
  ASSERT_TRUE(ca);
  EXPECT_EQ(X509_check_ca(ca.get()), 1);
  CertPtr leaf = read_cert(TestCa::instance().issue_loopback().cert_pem);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(X509_check_ca(leaf.get()), 0);
  // The last argument, 0, asks about use as a server's own certificate and not as a CA for
  // servers.
  EXPECT_EQ(X509_check_purpose(leaf.get(), X509_PURPOSE_SSL_SERVER, 0), 1);
  // The key that comes with the leaf is the leaf's own.
  const testkit::TestCert issued = TestCa::instance().issue({"a.test"});
  CertPtr cert = read_cert(issued.cert_pem);
  BIO* bio = BIO_new_mem_buf(issued.key_pem.data(), static_cast<int>(issued.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(X509_check_private_key(cert.get(), key), 1);
  EVP_PKEY_free(key);
}

TEST_F(TrustAnchors, AddingTextWithoutACertificateFailsAndChangesNothing) {
  // The last text has the PEM markers but no certificate between them, so finding the markers is
  // not enough to be accepted.
  for (const char* bad :
       {"", "not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
    EXPECT_THROW(add_trust_anchor_pem(bad), core::AppError);
  }
  EXPECT_TRUE(trust_anchors_pem().empty());
}

TEST_F(TrustAnchors, BundlesAddEveryCertificateAndClearingRemovesThemForNewContexts) {
  const std::string pem_a = TestCa::instance().ca_pem();
  const testkit::TestCert leaf = TestCa::instance().issue_loopback();
  add_trust_anchor_pem("comment before\n" + pem_a + "\n" + leaf.cert_pem);
  apply_trust_anchors(ctx_);
  EXPECT_EQ(verify_for_host(ctx_, leaf.cert_pem, "localhost"), X509_V_OK);
  // The leaf was in the bundle too, so the store holds two objects of ours.
  EXPECT_GE(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx_))), 2);

  clear_trust_anchors();
  EXPECT_TRUE(trust_anchors_pem().empty());
  // ctx_ already holds the anchors, so it takes a new context to see the effect of clearing.
  SSL_CTX* fresh = SSL_CTX_new(TLS_client_method());
  apply_trust_anchors(fresh);
  EXPECT_NE(verify_for_host(fresh, leaf.cert_pem, "localhost"), X509_V_OK);
  SSL_CTX_free(fresh);
}

// Contexts share one store, read once; one made after the anchors changed gets a store that
// holds them as they are now, while a context made before keeps what it was made with.
TEST_F(TrustAnchors, ContextsShareOneStoreMadeAgainWhenTheAnchorsChange) {
  const testkit::TestCert leaf = TestCa::instance().issue_loopback();
  auto shared = [] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    use_shared_trust_store(ctx);
    return ctx;
  };
  SSL_CTX* before = shared();
  SSL_CTX* same = shared();
  EXPECT_EQ(SSL_CTX_get_cert_store(before), SSL_CTX_get_cert_store(same));
  // The system's authorities are in it, as set_default_verify_paths puts them.
  SSL_CTX_set_default_verify_paths(ctx_);
  // With no anchors added, the shared store must hold exactly as many objects as one loaded from
  // the default paths.
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(before))),
            sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx_))));
  EXPECT_NE(verify_for_host(before, leaf.cert_pem, "127.0.0.1"), X509_V_OK);

  TestCa::instance().install_trust();
  SSL_CTX* trusting = shared();
  // The change makes a new store and leaves the old one as it was: the leaf verifies in trusting
  // and still fails in before.
  EXPECT_NE(SSL_CTX_get_cert_store(trusting), SSL_CTX_get_cert_store(before));
  EXPECT_EQ(verify_for_host(trusting, leaf.cert_pem, "127.0.0.1"), X509_V_OK);
  EXPECT_NE(verify_for_host(before, leaf.cert_pem, "127.0.0.1"), X509_V_OK);

  clear_trust_anchors();
  SSL_CTX* after = shared();
  EXPECT_NE(verify_for_host(after, leaf.cert_pem, "127.0.0.1"), X509_V_OK);
  // Clearing works the same way: trusting keeps the CA it was made with.
  EXPECT_EQ(verify_for_host(trusting, leaf.cert_pem, "127.0.0.1"), X509_V_OK);
  for (SSL_CTX* ctx : {before, same, trusting, after}) SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace taveno::net
