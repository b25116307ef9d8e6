#include "net/trust.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>

#include "core/app_error.hpp"

namespace taveno::net {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Every certificate in a PEM text, in order. Anything between or after them that is not a
// certificate is ignored, as the usual CA bundle readers do.
std::vector<X509Ptr> parse_certificates(const std::string& pem) {
  std::vector<X509Ptr> out;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return out;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  // The loop ends on "no more PEM"; that end-of-input note must not linger in the thread's queue
  // where a later TLS call would read it as its own failure.
  ERR_clear_error();
  return out;
}

std::mutex anchors_mutex;
std::vector<std::string> anchors;  // guarded by anchors_mutex

CURLcode curl_ssl_ctx_hook(CURL*, void* ssl_ctx, void*) {
  try {
    apply_trust_anchors(ssl_ctx);
    return CURLE_OK;
  } catch (...) {
    // libcurl is C: nothing may unwind through it. The transfer fails as a certificate problem.
    return CURLE_SSL_CERTPROBLEM;
  }
}

}  // namespace

void add_trust_anchor_pem(const std::string& pem) {
  if (parse_certificates(pem).empty()) throw core::AppError::other("trust anchor holds no PEM certificate");
  std::lock_guard<std::mutex> g(anchors_mutex);
  anchors.push_back(pem);
}

void clear_trust_anchors() {
  std::lock_guard<std::mutex> g(anchors_mutex);
  anchors.clear();
}

std::vector<std::string> trust_anchors_pem() {
  std::lock_guard<std::mutex> g(anchors_mutex);
  return anchors;
}

namespace {

// Adds every certificate of `pems` to `store`. Throws AppError Other when the store refuses one.
void add_anchors(X509_STORE* store, const std::vector<std::string>& pems) {
  for (const std::string& pem : pems) {
    for (const X509Ptr& cert : parse_certificates(pem)) {
      if (X509_STORE_add_cert(store, cert.get()) != 1) {
        // The same anchor already in the store (a context reused, or a CA that is also in the
        // system bundle) is fine; any other refusal is not.
        const unsigned long err = ERR_peek_last_error();
        ERR_clear_error();
        if (ERR_GET_REASON(err) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
          throw core::AppError::other("could not add a trust anchor to the TLS context");
        }
      }
    }
  }
}

std::mutex shared_mutex;
X509_STORE* shared_store = nullptr;       // guarded by shared_mutex
std::vector<std::string> shared_anchors;  // the anchors shared_store was built with; guarded alike

}  // namespace

void apply_trust_anchors(void* ssl_ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr) throw core::AppError::other("TLS context has no certificate store");
  add_anchors(store, trust_anchors_pem());
}

void use_shared_trust_store(void* ssl_ctx) {
  const std::vector<std::string> wanted = trust_anchors_pem();
  std::lock_guard<std::mutex> g(shared_mutex);
  if (shared_store == nullptr || shared_anchors != wanted) {
    X509_STORE* fresh = X509_STORE_new();
    if (fresh == nullptr) throw core::AppError::other("could not make a TLS certificate store");
    try {
      // As SSL_CTX_set_default_verify_paths sets a context's own store up.
      if (X509_STORE_set_default_paths(fresh) != 1) {
        ERR_clear_error();
        throw core::AppError::other("could not read the system's certificate authorities");
      }
      add_anchors(fresh, wanted);
    } catch (...) {
      X509_STORE_free(fresh);
      throw;
    }
    // Contexts made from the old store keep it until they are freed: it is reference-counted.
    X509_STORE_free(shared_store);
    shared_store = fresh;
    shared_anchors = wanted;
  }
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), shared_store);
}

void install_curl_trust(void* curl_easy) {
  CURL* curl = static_cast<CURL*>(curl_easy);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &curl_ssl_ctx_hook);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, nullptr);
}

}  // namespace taveno::net
