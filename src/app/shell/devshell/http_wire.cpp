/*
 * Turns the text of a request head into an HttpRequest, decides whether that request may be
 * served, and builds answers as complete strings. The access check reads the method, query and
 * headers that parsing filled in, so it belongs after a parse that returned Ok. Header lookups
 * share one function that ignores letter case, and the answers are all built on http_response.
 */
#include "app/shell/devshell/http_wire.h"

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace lumeno::shell {

namespace {

// Compares in time that does not depend on where the texts differ.
bool same_secret(std::string_view a, std::string_view b) {
  // The loop indexes both texts by the size of `a`, so the sizes must be equal first.
  if (a.size() != b.size())
    return false;
  unsigned char diff = 0;
  // Differences gather in `diff` without an early exit, so the loop runs to the end wherever the
  // first one lies.
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

WireOutcome parse_request_line(std::string_view line, HttpRequest& request) {
  // The first and last spaces are the separators. "GET /" has a single space, so both searches
  // find the same one and the line is refused.
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1)
    return WireOutcome::BadRequest;
  request.method = std::string(line.substr(0, sp1));
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!line.substr(sp2 + 1).starts_with("HTTP/1.") || !target.starts_with("/"))
    return WireOutcome::BadRequest;
  // Split before decoding, so a "%3F" in the path stays part of the path and does not start a
  // query.
  const std::size_t question = target.find('?');
  std::optional<std::string> path = percent_decode(target.substr(0, question));
  if (!path)
    return WireOutcome::BadRequest;
  request.path = std::move(*path);
  if (question != std::string_view::npos)
    request.query = std::string(target.substr(question + 1));
  return WireOutcome::Ok;
}

}  // namespace

WireOutcome parse_request_head(std::string_view head, HttpRequest& request) {
  const std::size_t line_end = head.find("\r\n");
  if (const WireOutcome line = parse_request_line(head.substr(0, line_end), request);
      line != WireOutcome::Ok)
    return line;

  std::string_view rest =
      line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  // A CRLF after the last header leaves `rest` empty and ends the loop; an empty line before
  // further headers has no colon and is refused.
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return WireOutcome::BadRequest;
    request.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trim(line.substr(colon + 1), kHttpWhitespace)));
    if (end == std::string_view::npos)
      break;
    rest.remove_prefix(end + 2);
  }

  if (!header_values(request, "Transfer-Encoding").empty())
    return WireOutcome::BadRequest;  // bodies come with a Content-Length only
  const std::vector<std::string_view> lengths = header_values(request, "Content-Length");
  // Two lengths are refused even when they agree, so there is never a choice of where the body
  // ends.
  if (lengths.size() > 1)
    return WireOutcome::BadRequest;
  request.content_length = 0;
  if (lengths.size() == 1) {
    // Size comes before content: ten characters are TooLarge even if they are not digits. Nine
    // digits reach at most 999999999, which fits in 32 bits.
    if (lengths[0].size() > 9)
      return WireOutcome::TooLarge;
    const std::optional<std::uint32_t> length = parse_decimal(lengths[0], 9);
    if (!length)
      return WireOutcome::BadRequest;
    request.content_length = *length;
  }
  if (request.content_length > kMaxBodyBytes)
    return WireOutcome::TooLarge;
  return WireOutcome::Ok;
}

// The views point into the strings of `request`, so they must not outlive it or a change to its
// headers.
std::vector<std::string_view> header_values(const HttpRequest& request, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : request.headers) {
    if (ascii_iequals(key, name))
      values.push_back(value);
  }
  return values;
}

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    // Without "=" `eq` is npos and the whole pair is compared as the name. Names are compared as
    // sent, undecoded: in "a=1&token=%41b" the pair "a=1" is passed over, then "%41b" is decoded
    // to "Ab".
    if (pair.substr(0, eq) == name)
      return eq == std::string_view::npos ? std::optional<std::string>("")
                                          : percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos)
      break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

bool valid_token(std::string_view token) {
  if (token.empty() || token.size() > 256)
    return false;
  // These are the characters a URL may carry unescaped, so a token fits into a query as it is.
  for (char c : token) {
    const bool ok =
        is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
    if (!ok)
      return false;
  }
  return true;
}

bool request_allowed(const HttpRequest& request, std::uint16_t port, std::string_view token) {
  // A page loaded under another host name that resolves to this machine sends that name here, and
  // is refused.
  const std::vector<std::string_view> hosts = header_values(request, "Host");
  if (hosts.size() != 1)
    return false;
  const std::string suffix = ":" + std::to_string(port);
  if (!ascii_iequals(hosts[0], "127.0.0.1" + suffix) &&
      !ascii_iequals(hosts[0], "localhost" + suffix))
    return false;
  // A browser opening a page or an EventSource cannot add its own header, so GET carries the token
  // in the query; for other methods a token in the query does not count.
  if (request.method == "GET") {
    const std::optional<std::string> given = query_value(request.query, "token");
    return given && same_secret(*given, token);
  }
  const std::vector<std::string_view> given = header_values(request, "X-Lumeno-Token");
  return given.size() == 1 && same_secret(given[0], token);
}

std::string http_response(int status,
                          std::string_view reason,
                          std::string_view content_type,
                          std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Type: " + std::string(content_type) + "\r\n";
  // size() counts bytes, as Content-Length requires, not characters.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

std::string plain_response(int status, std::string_view reason) {
  return http_response(status, reason, "text/plain; charset=utf-8", std::string(reason) + "\n");
}

std::string json_response(std::string_view body) {
  return http_response(200, "OK", "application/json; charset=utf-8", body);
}

std::string invoke_response(std::string_view body, std::uint64_t events_before) {
  std::string out = json_response(body);
  // The first CRLF ends the status line, which http_response always writes, so the search succeeds
  // and this becomes the first header.
  out.insert(out.find("\r\n") + 2, "X-Lumeno-Events: " + std::to_string(events_before) + "\r\n");
  return out;
}

std::string json_string(std::string_view text) {
  // Compact output with non-ASCII text left unescaped; the default error handler would throw on
  // invalid UTF-8.
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace lumeno::shell
