// The addresses the download requests: absolute https URLs, and the redirect targets resolved
// against them. Only what the client needs: host, port, the request target, and the address
// text used in failure messages. Portable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumeno {

struct HttpsUrl {
  std::string host;  // lower-case name or IPv4 text; IPv6 without its brackets
  std::uint16_t port = 443;
  std::string target;  // path and query as sent on the request line: "/a/b?c"
  std::string text;    // the address in failure texts, without the query: "https://host[:port]/a/b"
  bool operator==(const HttpsUrl&) const = default;
};

// An absolute "https://" address. Refused (nothing): another scheme, user information, an
// empty or malformed host, a port outside 1..65535. The fragment is dropped, dot segments
// are removed, and bytes that cannot stand in a request line are percent-encoded.
std::optional<HttpsUrl> parse_https_url(std::string_view text);

// The target of a redirect whose Location header is `location`, resolved against `base` as
// a URI reference (absolute, "//host/...", "/path", "path", "?query"). Nothing when the
// result is not an acceptable https address: redirects never leave HTTPS.
std::optional<HttpsUrl> resolve_redirect(const HttpsUrl& base, std::string_view location);

}  // namespace lumeno
