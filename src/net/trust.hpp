#pragma once
// Extra trust anchors for every TLS client built in net/. They are added to the system store,
// never in place of it, and there is no switch that turns certificate or host-name checks off.
// The test kit installs its in-memory CA here.
#include <string>
#include <vector>

namespace taveno::net {

// Adds one PEM certificate (or a PEM bundle) as an extra trust anchor, process-wide.
void add_trust_anchor_pem(const std::string& pem);
// Removes every extra anchor.
void clear_trust_anchors();
// The current extra anchors, in the order added.
std::vector<std::string> trust_anchors_pem();
// Adds the extra anchors to an OpenSSL SSL_CTX's store (passed as void* to keep OpenSSL out of
// headers). Used by libcurl's CURLOPT_SSL_CTX_FUNCTION and by Asio contexts.
void apply_trust_anchors(void* ssl_ctx);

}  // namespace taveno::net
