#pragma once
// Resolving a link found in a server's answer against the URL it came from.
#include <string>
#include <string_view>

namespace taveno::net {

// The absolute form of `href` against `base`. A link that begins with "http://" or "https://" is
// returned as it is; otherwise it is resolved as a URL reference (a leading "/" replaces the
// path, a relative path its last segment, a URL of another scheme stands alone). http(s) results
// are normalised: scheme and host lower-case, the default port dropped, an empty path made "/".
// When the base or the link cannot be parsed, the link comes back unchanged. Pure: no network.
std::string resolve_href(std::string_view base, std::string_view href);

}  // namespace taveno::net
