#pragma once
// Extra trust anchors for every TLS client built in net/. They are added to the system store,
// never in place of it, and there is no switch that turns certificate or host-name checks off.
// The test kit installs its in-memory CA here.
#include <string>
#include <vector>

namespace taveno::net {

// Adds one PEM certificate (or a PEM bundle) as an extra trust anchor, process-wide. Throws
// AppError Other when the text holds no certificate, so a broken anchor fails where it is added.
void add_trust_anchor_pem(const std::string& pem);
// Removes every extra anchor.
void clear_trust_anchors();
// The current extra anchors, in the order added.
std::vector<std::string> trust_anchors_pem();
// Adds the extra anchors to an OpenSSL SSL_CTX's store (passed as void* to keep OpenSSL out of
// headers). Used by libcurl's CURLOPT_SSL_CTX_FUNCTION and by Asio contexts (pass
// context.native_handle() after set_default_verify_paths). Throws AppError Other when the store
// refuses a certificate.
void apply_trust_anchors(void* ssl_ctx);
// Gives an OpenSSL SSL_CTX (as void*) the process's one certificate store: the system's
// certificate authorities, as set_default_verify_paths reads them, and the extra anchors. The
// store is made on first use and again whenever the anchors have changed since; contexts share
// it. Reading and parsing the system's bundle for every context took about 90 ms of each
// connection's set-up, as long as its TLS handshake and sign-in together. Throws AppError Other
// when the store cannot be made.
void use_shared_trust_store(void* ssl_ctx);
// Makes a libcurl easy handle (CURL*, passed as void* to keep curl out of headers) add the extra
// anchors to every TLS connection it opens, on top of its usual CA bundle. Certificate and
// host-name checks stay as libcurl's defaults: on.
void install_curl_trust(void* curl_easy);

}  // namespace taveno::net
