// The response head the download acts on, read from the raw head text WinHTTP keeps for a
// request. Only the last head counts: a proxy's answer to CONNECT (or any earlier head that
// reached the same request) may stand before it in that text, and none of its fields may steer
// the download. Portable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumeno {

struct ResponseHead {
  std::uint32_t status = 0;
  // The fields in order, names as sent, values without the spaces and tabs around them.
  std::vector<std::pair<std::string, std::string>> fields;

  // Every value of the field `name` (compared without regard to ASCII case), in order.
  std::vector<std::string_view> values(std::string_view name) const;
};

// The last head of `raw` (lines separated by CRLF or LF): from the last line that begins with
// "HTTP/" to the empty line after it or the end. Its status line must be "HTTP/<d>.<d> <3
// digits>" (or "HTTP/<d> <3 digits>") optionally followed by a space and a reason; each field line
// must have a name of token characters and a colon. Nothing for anything else (a line folded onto
// the previous one included).
std::optional<ResponseHead> last_response_head(std::string_view raw);

// How a body is framed, as its head announces it.
struct BodyFraming {
  bool valid = true;         // false: Content-Length values that differ or are not plain numbers
  bool both = false;         // Content-Length and Transfer-Encoding together
  bool chunked = false;      // Transfer-Encoding names chunked
  std::uint64_t length = 0;  // the announced length; 0 when none (a number beyond 64 bits
                             // counts as the largest value)
};

// The framing of `head`: every Content-Length must be one plain decimal number (spaces and tabs
// around it allowed) and all must be equal. A list in one field ("4, 4") is malformed.
BodyFraming body_framing(const ResponseHead& head);

// Whether the challenges of Proxy-Authenticate (or WWW-Authenticate) values offer the Basic
// scheme: an element of a value's comma-separated list (a comma inside a quoted parameter value
// separates nothing) that is the word Basic (any ASCII case) alone or followed by a space.
bool offers_basic(const std::vector<std::string_view>& challenges);

// The scheme names those challenges offer, in order and each once (compared without regard to
// ASCII case): each list element's first word, unless it is an auth parameter ("name=value").
std::vector<std::string> challenge_schemes(const std::vector<std::string_view>& challenges);

}  // namespace lumeno
