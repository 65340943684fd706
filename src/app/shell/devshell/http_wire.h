// The dev shell's HTTP on the wire, without sockets: parsing a request head, the checks every
// request must pass, and the bytes of each answer. Portable, so that the parsing of what a
// browser (or anything else on the machine) sends is tested natively with the sanitizers.
//
// One request per connection: a request line, header lines, a blank line, and a body of exactly
// Content-Length bytes (no chunked bodies). Every answer says "Connection: close".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumeno::shell {

inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

struct HttpRequest {
  std::string method;
  std::string path;                                          // percent-decoded, without the query
  std::string query;                                         // raw, without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, values trimmed
  std::size_t content_length = 0;
  std::string body;
};

enum class WireOutcome { Ok, BadRequest, TooLarge };

// Parses `head`: the request line and the header lines up to (without) the blank line, lines
// ended by CRLF. BadRequest for a request line that is not "METHOD /target HTTP/1.x", a path
// that is not percent-decodable, a header line without a name and a colon, any
// Transfer-Encoding, more than one Content-Length, or one that is not all digits; TooLarge for a
// Content-Length of more than 9 digits or above kMaxBodyBytes. Fills `request` but its body.
WireOutcome parse_request_head(std::string_view head, HttpRequest& request);

// The values of every header called `name` (letter case ignored), in the order sent.
std::vector<std::string_view> header_values(const HttpRequest& request, std::string_view name);

// The percent-decoded value of the first `name=` in a raw query; "" for a bare `name`; nothing
// when it is absent or not decodable.
std::optional<std::string> query_value(std::string_view query, std::string_view name);

// A token the dev shell accepts: 1 to 256 characters from letters, digits and "-._~".
bool valid_token(std::string_view token);

// Whether a request may be served: exactly one Host header naming 127.0.0.1:`port` or
// localhost:`port`, and the token (GET: `?token=`, other methods: exactly one X-Lumeno-Token
// header) equal to `token`, compared in time that does not depend on where they differ.
bool request_allowed(const HttpRequest& request, std::uint16_t port, std::string_view token);

// A complete answer with Content-Type, Content-Length, "Cache-Control: no-store" and
// "Connection: close".
std::string http_response(int status,
                          std::string_view reason,
                          std::string_view content_type,
                          std::string_view body);
// `status` with the reason phrase as its plain-text body.
std::string plain_response(int status, std::string_view reason);
// 200 with a JSON body.
std::string json_response(std::string_view body);
// A command's answer (200, JSON) with "X-Lumeno-Events: <events_before>": the bridge hands the
// answer to the page only once it has seen that many events, so the page gets events and answers
// in the order they were made, as over the window's one message channel (the two travel on
// separate connections here).
std::string invoke_response(std::string_view body, std::uint64_t events_before);

// `text` as a JSON string literal (invalid UTF-8 replaced).
std::string json_string(std::string_view text);

}  // namespace lumeno::shell
