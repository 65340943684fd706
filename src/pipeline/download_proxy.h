// Which proxy, if any, a download goes through. Only the environment decides: HTTPS_PROXY,
// else ALL_PROXY (each also in lower case), minus the hosts of NO_PROXY. No other proxy
// configuration of the system is read. Portable.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace lumeno {

// A plain HTTP proxy that tunnels with CONNECT.
struct HttpProxy {
  std::string host;  // IPv6 without brackets
  std::uint16_t port = 80;
  std::string username;  // percent-decoded; empty: none
  std::string password;
  bool operator==(const HttpProxy&) const = default;
};

struct ProxySettings {
  HttpProxy proxy;
  std::string no_proxy;  // the NO_PROXY list as given
};

// Reads one environment variable; nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The proxy named by the environment, or nothing (direct connections). A variable that is set
// but empty counts as not set. A value that names no usable HTTP proxy ("socks5://...",
// "https://...", garbage) fails with "builder error": the download does not silently bypass a
// proxy the user asked for.
[[nodiscard]] Result<std::optional<ProxySettings>> proxy_from_environment(const EnvLookup& env);

// "http://[user[:password]@]host[:port][/]" or "host[:port]"; the port defaults to 80.
std::optional<HttpProxy> parse_proxy(std::string_view value);

// Whether `host` (IPv6 without brackets) at `port` is exempt by the NO_PROXY list:
// comma-separated entries, compared without regard to ASCII case: "*" for every host; a domain
// that matches itself and its subdomains (a leading "." or "*." and a trailing "." are ignored,
// as is a trailing "." of the host); an IPv4 or IPv6 address (compared as addresses, "[...]"
// allowed); an address range "a.b.c.d/n" or "v6/n"; and any of these but a range with ":port",
// which then matches that port only.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host, std::uint16_t port);

}  // namespace lumeno
