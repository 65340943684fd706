#include "pipeline/download_proxy.h"

#include <array>

#include "core/text.h"
#include "pipeline/download_errors.h"

namespace lumeno {
namespace {

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t part = 0; part < 4; ++part) {
    const std::size_t dot = s.find('.');
    const std::string_view digits = part < 3 ? s.substr(0, dot) : s;
    if (part < 3 && dot == std::string_view::npos)
      return std::nullopt;
    const std::optional<std::uint32_t> value = parse_decimal(digits, 3);
    if (!value || *value > 255)
      return std::nullopt;
    out[part] = static_cast<std::uint8_t>(*value);
    if (part < 3)
      s.remove_prefix(dot + 1);
  }
  return out;
}

bool entry_matches(std::string_view entry, std::string_view host) {
  if (entry == "*")
    return true;
  if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']')
    entry = entry.substr(1, entry.size() - 2);
  const std::size_t slash = entry.find('/');
  if (slash != std::string_view::npos) {
    const auto net = parse_ipv4(entry.substr(0, slash));
    const auto addr = parse_ipv4(host);
    const std::string_view bits_text = entry.substr(slash + 1);
    const std::optional<std::uint32_t> bits = parse_decimal(bits_text, 2);
    if (!net || !addr || !bits || *bits > 32)
      return false;
    auto value = [](const std::array<std::uint8_t, 4>& a) {
      return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) |
             (std::uint32_t{a[2]} << 8) | a[3];
    };
    const std::uint32_t mask = *bits == 0 ? 0 : ~std::uint32_t{0} << (32 - *bits);
    return (value(*net) & mask) == (value(*addr) & mask);
  }
  if (entry.substr(0, 2) == "*.")
    entry.remove_prefix(2);
  else if (!entry.empty() && entry.front() == '.')
    entry.remove_prefix(1);
  if (entry.empty())
    return false;
  if (host == entry)
    return true;
  return host.size() > entry.size() && host.ends_with(entry) &&
         host[host.size() - entry.size() - 1] == '.';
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
  const std::size_t at = value.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = value.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    auto user = percent_decode(userinfo.substr(0, colon));
    auto pass = colon == std::string_view::npos ? std::optional<std::string>("")
                                                : percent_decode(userinfo.substr(colon + 1));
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
    const std::size_t colon = value.find(':');
    if (colon != std::string_view::npos) {
      host = value.substr(0, colon);
      port = value.substr(colon + 1);
    }
  }
  if (host.empty())
    return std::nullopt;
  for (char c : host) {
    const char l = ascii_lower(c);
    if (!((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-' || l == '.' || l == '_' ||
          l == ':'))
      return std::nullopt;
  }
  proxy.host = ascii_lower(host);
  if (!port.empty()) {
    const std::optional<std::uint16_t> number = parse_port(port);
    if (!number || *number == 0)
      return std::nullopt;
    proxy.port = *number;
  }
  return proxy;
}

Result<std::optional<ProxySettings>> proxy_from_environment(const EnvLookup& env) {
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

bool no_proxy_matches(std::string_view no_proxy, std::string_view host) {
  const std::string lowered_host = ascii_lower(host);
  while (!no_proxy.empty()) {
    const std::size_t comma = no_proxy.find(',');
    const std::string entry = ascii_lower(trim(no_proxy.substr(0, comma)));
    if (!entry.empty() && entry_matches(entry, lowered_host))
      return true;
    if (comma == std::string_view::npos)
      break;
    no_proxy.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace lumeno
