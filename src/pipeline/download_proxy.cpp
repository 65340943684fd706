/*
 * Picks a proxy from environment variables and decides which hosts go around it.
 * proxy_from_environment takes the first variable that is not blank and gives it to parse_proxy,
 * which peels off the scheme, a trailing slash and the user info before it splits host and port.
 * The NO_PROXY text travels along unparsed; no_proxy_matches splits it on each query and hands the
 * entries to entry_matches, lower-cased and one at a time. No state is kept between calls.
 */
#include "pipeline/download_proxy.h"

#include <algorithm>
#include <array>

#include "core/text.h"
#include "pipeline/certificate_rules.h"
#include "pipeline/download_errors.h"

namespace lumeno {
namespace {

using Ipv6 = std::array<std::uint8_t, 16>;

// Both forms of an IP address as 16 bytes (IPv4 mapped into IPv6), or nothing for a name.
std::optional<Ipv6> parse_ip(std::string_view s) {
  const std::optional<Bytes> bytes = parse_ip_address(s);
  if (!bytes)
    return std::nullopt;
  Ipv6 out{};
  if (bytes->size() == 4) {
    out[10] = out[11] = 0xff;
    std::ranges::copy(*bytes, out.begin() + 12);
  } else {
    std::ranges::copy(*bytes, out.begin());
  }
  return out;
}

// Compares the leading `bits` bits, at most 128, byte by byte; 0 bits match any pair.
bool same_prefix(const Ipv6& a, const Ipv6& b, std::uint32_t bits) {
  for (std::uint32_t i = 0; i < 16 && bits > 0; ++i, bits -= std::min<std::uint32_t>(bits, 8)) {
    // A full byte gets mask 0xff and a partial one its high bits: for 12 bits the masks are 0xff
    // and 0xf0. The loop takes off at most what is left, so the unsigned count cannot wrap.
    const std::uint8_t mask =
        static_cast<std::uint8_t>(0xff << (8 - std::min<std::uint32_t>(bits, 8)));
    if ((a[i] & mask) != (b[i] & mask))
      return false;
  }
  return true;
}

std::string_view without_trailing_dot(std::string_view name) {
  if (!name.empty() && name.back() == '.')
    name.remove_suffix(1);
  return name;
}

// Needs a non-empty entry, because it reads the first character, and both texts already in lower
// case, because names are compared byte for byte.
bool entry_matches(std::string_view entry, std::string_view host, std::uint16_t port) {
  if (entry == "*")
    return true;
  // An address range: "10.0.0.0/8", "fd00::/8", "[fd00::]/8".
  const std::size_t slash = entry.find('/');
  if (slash != std::string_view::npos) {
    // Ranges are handled before ports, since the colons of an IPv6 network would otherwise be
    // searched for a port.
    std::string_view net_text = entry.substr(0, slash);
    if (net_text.size() > 2 && net_text.front() == '[' && net_text.back() == ']')
      net_text = net_text.substr(1, net_text.size() - 2);
    const std::optional<Bytes> net_bytes = parse_ip_address(net_text);
    // Taken from the parsed bytes, because after parse_ip both forms are 16 bytes long and the /32
    // limit could no longer be told from the /128 one.
    const bool v4 = net_bytes && net_bytes->size() == 4;
    const auto net = parse_ip(net_text);
    const auto addr = parse_ip(host);
    const std::optional<std::uint32_t> bits = parse_decimal(entry.substr(slash + 1), 3);
    if (!net || !addr || !bits || *bits > (v4 ? 32u : 128u))
      return false;
    return same_prefix(*net, *addr, v4 ? *bits + 96 : *bits);
  }
  // The port, when the entry names one: "host:port", "[v6]:port". A bare IPv6 address has
  // colons of its own and no port.
  std::string_view name = entry;
  std::optional<std::uint16_t> entry_port;
  if (name.front() == '[') {
    const std::size_t close = name.find(']');
    if (close == std::string_view::npos)
      return false;
    const std::string_view rest = name.substr(close + 1);
    name = name.substr(1, close - 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || !(entry_port = parse_port(rest.substr(1))))
        return false;
    }
  } else if (const std::size_t colon = name.find(':');
             colon != std::string_view::npos &&
             name.find(':', colon + 1) == std::string_view::npos) {
    // A single colon must be followed by a valid port; "localhost:x" matches nothing instead of
    // falling back to the plain name.
    if (!(entry_port = parse_port(name.substr(colon + 1))))
      return false;
    name = name.substr(0, colon);
  }
  if (entry_port && *entry_port != port)
    return false;
  const auto entry_ip = parse_ip(name);
  const auto host_ip = parse_ip(host);
  // Once either side is an address, only equal addresses match, so the suffix rule below never
  // sees one. A name that still has a colon is a malformed address and fails even against the same
  // text.
  if (entry_ip || host_ip || name.find(':') != std::string_view::npos)
    return entry_ip && host_ip && *entry_ip == *host_ip;
  // A domain matches itself and its subdomains; a leading "." or "*." and a trailing "." (of
  // either side) change nothing.
  if (name.substr(0, 2) == "*.")
    name.remove_prefix(2);
  else if (!name.empty() && name.front() == '.')
    name.remove_prefix(1);
  name = without_trailing_dot(name);
  host = without_trailing_dot(host);
  if (name.empty())
    return false;
  if (host == name)
    return true;
  // The character before the suffix must be a dot. With "example.com", index 14 - 11 - 1 = 2 is
  // '.' in "dl.example.com" but 'd' in "badexample.com".
  return host.size() > name.size() && host.ends_with(name) &&
         host[host.size() - name.size() - 1] == '.';
}

}  // namespace

std::optional<HttpProxy> parse_proxy(std::string_view value) {
  value = trim(value);
  const std::size_t scheme_end = value.find("://");
  if (scheme_end != std::string_view::npos) {
    if (!ascii_iequals(value.substr(0, scheme_end), "http"))
      return std::nullopt;
    value.remove_prefix(scheme_end + 3);
  }
  // Authority only; a lone trailing "/" is allowed.
  const std::size_t slash = value.find('/');
  if (slash != std::string_view::npos) {
    if (slash + 1 != value.size())
      return std::nullopt;
    value = value.substr(0, slash);
  }
  HttpProxy proxy;
  // The last '@' ends the user info, so an unescaped '@' in a password stays in the password.
  const std::size_t at = value.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = value.substr(0, at);
    // Splitting at the first colon leaves later ones to the password. Decoding comes after the
    // split, so an encoded %3A or %40 cannot move a boundary.
    const std::size_t colon = userinfo.find(':');
    auto user = percent_decode(userinfo.substr(0, colon));
    auto pass = colon == std::string_view::npos ? std::optional<std::string>("")
                                                : percent_decode(userinfo.substr(colon + 1));
    // An empty user name is refused because HttpProxy uses an empty one to mean no credentials.
    if (!user || !pass || user->empty())
      return std::nullopt;
    proxy.username = std::move(*user);
    proxy.password = std::move(*pass);
    value.remove_prefix(at + 1);
  }
  std::string_view host = value;
  std::string_view port;
  if (!value.empty() && value.front() == '[') {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos)
      return std::nullopt;
    host = value.substr(1, close - 1);
    const std::string_view rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':')
        return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    // An IPv6 address needs brackets here: a bare "::1" splits at its first colon, leaves an empty
    // host and is refused.
    const std::size_t colon = value.find(':');
    if (colon != std::string_view::npos) {
      host = value.substr(0, colon);
      port = value.substr(colon + 1);
    }
  }
  if (host.empty())
    return std::nullopt;
  // The colon is let through for bracketed IPv6 only; any other host was cut before its first
  // colon.
  for (char c : host) {
    const char l = ascii_lower(c);
    if (!((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-' || l == '.' || l == '_' ||
          l == ':'))
      return std::nullopt;
  }
  proxy.host = ascii_lower(host);
  // "host:" with nothing after the colon keeps the default port 80.
  if (!port.empty()) {
    const std::optional<std::uint16_t> number = parse_port(port);
    if (!number || *number == 0)
      return std::nullopt;
    proxy.port = *number;
  }
  return proxy;
}

Result<std::optional<ProxySettings>> proxy_from_environment(const EnvLookup& env) {
  // Blank values are passed over, so an empty HTTPS_PROXY still lets https_proxy and then
  // ALL_PROXY be asked.
  auto first_set = [&](std::initializer_list<const char*> names) -> std::optional<std::string> {
    for (const char* name : names) {
      auto value = env(name);
      if (value && !trim(*value).empty())
        return value;
    }
    return std::nullopt;
  };
  auto value = first_set({"HTTPS_PROXY", "https_proxy"});
  if (!value)
    value = first_set({"ALL_PROXY", "all_proxy"});
  if (!value)
    return std::optional<ProxySettings>();
  auto proxy = parse_proxy(*value);
  if (!proxy)
    return fail(std::string(kBuilderError));
  ProxySettings settings{std::move(*proxy), first_set({"NO_PROXY", "no_proxy"}).value_or("")};
  return std::optional<ProxySettings>(std::move(settings));
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host, std::uint16_t port) {
  const std::string lowered_host = ascii_lower(host);
  while (!no_proxy.empty()) {
    const std::size_t comma = no_proxy.find(',');
    const std::string entry = ascii_lower(trim(no_proxy.substr(0, comma)));
    // Blank entries, as from ",," or a trailing comma, are skipped, which also keeps the non-empty
    // rule of entry_matches.
    if (!entry.empty() && entry_matches(entry, lowered_host, port))
      return true;
    if (comma == std::string_view::npos)
      break;
    no_proxy.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace lumeno
