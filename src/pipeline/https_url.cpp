/*
 * Turns address text into a normalised HttpsUrl by string work alone. Both entry points change
 * backslashes to slashes first, then cut the text into authority, path and query views. Each
 * successful result comes from make_url, which removes dot segments, encodes the bytes and fills
 * both target and text. A redirect with its own scheme or authority goes back through the parsing
 * functions, while any other reference keeps the base's host and port. Refusals travel up as
 * nullopt.
 */
#include "pipeline/https_url.h"

#include <vector>

#include "core/text.h"

namespace lumeno {
namespace {

// Length of a leading "scheme:" (RFC 3986 syntax), 0 when there is none.
std::size_t scheme_length(std::string_view s) {
  if (s.empty() || !is_ascii_alpha(s[0]))
    return 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':')
      return i;
    // A '/' or '?' ahead of the colon ends the search, so "a/b:c" counts as a relative path and
    // not as a scheme.
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.')
      return 0;
  }
  return 0;
}

// Bytes that cannot appear in a request target as they stand are percent-encoded.
std::string encode_target(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Unsigned, because a negative char would pass the <= 0x20 test and give a wrong index into
    // kHex. Byte 0xD0 becomes "%D0".
    const auto c = static_cast<unsigned char>(ch);
    // '%' is left out of this list so that existing escapes survive: "%20" stays as it is instead
    // of turning into "%2520".
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
        c == '}') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// RFC 3986 5.2.4.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  const bool absolute = !path.empty() && path.front() == '/';
  std::size_t pos = absolute ? 1 : 0;
  bool trailing_slash = false;
  // <= lets the empty segment after a final slash through: for "/a/" the last round starts at pos
  // 3, the size, and pushes "", which the join below writes as the closing '/'.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos)
      end = path.size();
    const std::string_view seg = path.substr(pos, end - pos);
    const bool last = end == path.size();
    if (seg == ".") {
      trailing_slash = last;
    } else if (seg == "..") {
      // A ".." above the root is dropped: "/../x" gives "/x".
      if (!segments.empty())
        segments.pop_back();
      // A final dot segment names a directory, so "/a/b/.." becomes "/a/" and not "/a".
      trailing_slash = last;
    } else {
      segments.push_back(seg);
      trailing_slash = false;
    }
    pos = end + 1;
  }
  std::string out;
  for (const auto& seg : segments) {
    out += '/';
    out += seg;
  }
  // An empty path also ends here as "/", so the result starts with a slash for every input.
  if (trailing_slash || out.empty())
    out += '/';
  return out;
}

struct Authority {
  std::string host;
  std::uint16_t port = 443;
};

// Splits "host[:port]" and lower-cases the host, so that equal hosts compare equal. The port stays
// 443 when it is absent or empty, as in "example.com:".
std::optional<Authority> parse_authority(std::string_view a) {
  if (a.find('@') != std::string_view::npos)
    return std::nullopt;  // credentials are never sent
  Authority out;
  std::string_view port_text;
  bool has_port = false;
  // Brackets are handled first because the colons inside them belong to the address; the port is
  // looked for only after ']'.
  if (!a.empty() && a.front() == '[') {
    const std::size_t close = a.find(']');
    // close == 1 is the empty pair "[]".
    if (close == std::string_view::npos || close == 1)
      return std::nullopt;
    for (char c : a.substr(1, close - 1)) {
      if (hex_digit_value(c) < 0 && c != ':' && c != '.')
        return std::nullopt;
      out.host += ascii_lower(c);
    }
    const std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':')
        return std::nullopt;
      has_port = true;
      port_text = rest.substr(1);
    }
  } else {
    const std::size_t colon = a.find(':');
    const std::string_view host = a.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = a.substr(colon + 1);
    }
    if (host.empty())
      return std::nullopt;
    for (char c : host) {
      // '%' is not accepted, so an escaped host such as "h%41" is refused rather than decoded.
      if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '-' && c != '.' && c != '_' && c != '~')
        return std::nullopt;
      out.host += ascii_lower(c);
    }
  }
  if (has_port && !port_text.empty()) {
    const std::optional<std::uint16_t> port = parse_port(port_text);
    if (!port || *port == 0)
      return std::nullopt;
    out.port = *port;
  }
  return out;
}

HttpsUrl make_url(Authority authority,
                  std::string_view path,
                  std::optional<std::string_view> query) {
  HttpsUrl url;
  url.host = std::move(authority.host);
  url.port = authority.port;
  // Dot segments go before encoding. The encoder leaves '.' and '/' alone, so it cannot create new
  // ones.
  url.target = encode_target(remove_dot_segments(path));
  // The address in texts ends with the path: a query may carry a signature or a token.
  url.text = "https://";
  // Only a bracketed host can hold a colon after parse_authority, so a colon is enough to tell
  // that the brackets must be put back.
  url.text += url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.port != 443)
    url.text += ":" + std::to_string(url.port);
  // Must run before the query is appended to target, or the query would end up in text as well.
  url.text += url.target;
  if (query) {
    url.target += '?';
    url.target += encode_target(*query);
  }
  return url;
}

// Splits "path?query#fragment" (fragment dropped).
void split_path(std::string_view s,
                std::string_view& path,
                std::optional<std::string_view>& query) {
  // The fragment is cut first so that a '?' inside it is not taken for a query: "a#b?c" has path
  // "a" and no query.
  s = s.substr(0, s.find('#'));
  const std::size_t q = s.find('?');
  path = s.substr(0, q);
  query.reset();
  // "a?" gives a present but empty query, which make_url still writes as "?"; "a" gives none.
  if (q != std::string_view::npos)
    query = s.substr(q + 1);
}

// Backslashes before the query are slashes in an https address, as browsers read them.
std::string normalise_slashes(std::string_view s) {
  std::string out(s);
  const std::size_t end = out.find_first_of("?#");
  // With no '?' or '#', end is npos and the size check alone stops the loop.
  for (std::size_t i = 0; i < out.size() && i < end; ++i) {
    if (out[i] == '\\')
      out[i] = '/';
  }
  return out;
}

// "//authority/path?query" after the scheme.
std::optional<HttpsUrl> parse_network_path(std::string_view s) {
  if (s.substr(0, 2) != "//")
    return std::nullopt;
  s.remove_prefix(2);
  const std::size_t end = s.find_first_of("/?#");
  auto authority = parse_authority(s.substr(0, end));
  if (!authority)
    return std::nullopt;
  std::string_view path;
  std::optional<std::string_view> query;
  split_path(end == std::string_view::npos ? std::string_view() : s.substr(end), path, query);
  return make_url(std::move(*authority), path, query);
}

}  // namespace

std::optional<HttpsUrl> parse_https_url(std::string_view text) {
  const std::string s = normalise_slashes(trim(text));
  const std::size_t scheme = scheme_length(s);
  // Five is the length of "https". The check also keeps the s[i] reads below in range and makes
  // position 6 the first one after the colon.
  if (scheme != 5)
    return std::nullopt;
  for (std::size_t i = 0; i < 5; ++i) {
    if (ascii_lower(s[i]) != "https"[i])
      return std::nullopt;
  }
  return parse_network_path(std::string_view(s).substr(6));
}

// Cases run from the most complete reference to the least: own scheme, own authority, empty path,
// absolute path, relative path. The order matters, since "//host/x" would otherwise pass for an
// absolute path.
std::optional<HttpsUrl> resolve_redirect(const HttpsUrl& base, std::string_view location) {
  const std::string ref = normalise_slashes(trim(location));
  if (scheme_length(ref) != 0)
    return parse_https_url(ref);
  if (ref.substr(0, 2) == "//")
    return parse_network_path(ref);

  std::string_view base_path = base.target;
  std::optional<std::string_view> base_query;
  split_path(base.target, base_path, base_query);

  std::string_view ref_path;
  std::optional<std::string_view> ref_query;
  split_path(ref, ref_path, ref_query);

  // The base's parts are already encoded; decoding is never needed because encoding leaves
  // '%' alone, so re-encoding the merged path is harmless.
  Authority authority{base.host, base.port};
  // A reference without a path keeps the base's path. Its own query replaces the base's, even when
  // empty; "" and "#top" keep both.
  if (ref_path.empty())
    return make_url(std::move(authority), base_path, ref_query ? ref_query : base_query);
  if (ref_path.front() == '/')
    return make_url(std::move(authority), ref_path, ref_query);
  // Everything after the last slash of the base path is replaced: "/faults/redirect" with
  // "../releases/x.zip" merges to "/faults/../releases/x.zip", which make_url reduces to
  // "/releases/x.zip".
  std::string merged(base_path.substr(0, base_path.rfind('/') + 1));
  merged += ref_path;
  return make_url(std::move(authority), merged, ref_query);
}

}  // namespace lumeno
