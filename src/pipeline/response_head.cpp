/*
 * Turns raw head text into a status and a list of fields, then answers questions about them.
 * last_response_head splits the text into views of its lines, searches backwards for the last
 * status line and copies what follows into a ResponseHead, so the result outlives the raw text.
 * body_framing reads such a head through values(), while offers_basic and challenge_schemes take
 * value views their caller has collected. All three rely on list_elements to cut a value at its
 * commas but not inside quoted strings.
 */
#include "pipeline/response_head.h"

#include <algorithm>

#include "core/text.h"

namespace lumeno {
namespace {

// RFC 9110's tchar.
bool is_token_char(char c) {
  return is_ascii_digit(c) || is_ascii_alpha(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::vector<std::string_view> split_lines(std::string_view raw) {
  std::vector<std::string_view> lines;
  while (!raw.empty()) {
    // Without a further LF `end` is npos: substr then takes all that is left and the loop stops
    // after this line. A final LF adds no extra empty line, so "a\n" gives one line and "a\n\n"
    // gives "a" and "".
    const std::size_t end = raw.find('\n');
    std::string_view line = raw.substr(0, end);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos)
      break;
    raw.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::uint32_t> parse_status_line(std::string_view line) {
  // "HTTP/" digit ["." digit] SP 3digit [SP reason]. A version without a minor digit ("HTTP/2")
  // is how a head of a later protocol may be rendered should a system's WinHTTP speak it.
  if (!line.starts_with("HTTP/") || line.size() < 6 || !is_ascii_digit(line[5]))
    return std::nullopt;
  line.remove_prefix(6);
  if (line.starts_with('.')) {
    if (line.size() < 2 || !is_ascii_digit(line[1]))
      return std::nullopt;
    line.remove_prefix(2);
  }
  if (line.size() < 4 || line[0] != ' ')
    return std::nullopt;
  const std::string_view code = line.substr(1, 3);
  // The digit check covers exactly three characters, so the fourth must be a space if there is
  // one: " 2000 OK" fails here on its last 0. The reason itself is not examined.
  if (!std::ranges::all_of(code, is_ascii_digit) || (line.size() > 4 && line[4] != ' '))
    return std::nullopt;
  return static_cast<std::uint32_t>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
}

// One Content-Length value; nothing when it is not a plain decimal number.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  text = trim(text, kHttpWhitespace);
  if (text.empty() || !std::ranges::all_of(text, is_ascii_digit))
    return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. After
    // 1844674407370955161 a digit 5 still fits and gives exactly UINT64_MAX, while a 6 exceeds the
    // bound and is clamped. Once clamped, the value stays there for the remaining digits.
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return value;
}

// The elements of a field value's comma-separated list, trimmed of spaces and tabs. A comma
// inside a quoted string (with its backslash escapes) belongs to that string.
std::vector<std::string_view> list_elements(std::string_view value) {
  std::vector<std::string_view> elements;
  std::size_t start = 0;
  bool quoted = false;
  // The extra pass at i == value.size() closes the last element as a comma would; an empty value
  // therefore yields one empty element, and "a," yields "a" and "".
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && quoted) {
      // Skips the escaped character, so that \" does not end the quoted string.
      if (value[i] == '\\')
        ++i;
      else if (value[i] == '"')
        quoted = false;
    } else if (i < value.size() && value[i] == '"') {
      quoted = true;
    } else if (i == value.size() || value[i] == ',') {
      elements.push_back(trim(value.substr(start, i - start), kHttpWhitespace));
      start = i + 1;
    }
  }
  return elements;
}

}  // namespace

// The views point into the strings of `fields`: they hold only while this head lives and its
// fields are unchanged.
std::vector<std::string_view> ResponseHead::values(std::string_view name) const {
  std::vector<std::string_view> found;
  for (const auto& [field, value] : fields) {
    if (ascii_iequals(field, name))
      found.push_back(value);
  }
  return found;
}

std::optional<ResponseHead> last_response_head(std::string_view raw) {
  const std::vector<std::string_view> lines = split_lines(raw);
  const auto last = std::find_if(lines.rbegin(), lines.rend(),
                                 [](std::string_view line) { return line.starts_with("HTTP/"); });
  if (last == lines.rend())
    return std::nullopt;
  ResponseHead head;
  // A malformed last status line fails the whole parse; there is no falling back to an earlier
  // head.
  const auto status = parse_status_line(*last);
  if (!status)
    return std::nullopt;
  head.status = *status;
  // base() of a reverse iterator points one past the element it stands for, here the first line
  // after the status line.
  for (auto it = last.base(); it != lines.end() && !it->empty(); ++it) {
    const std::string_view line = *it;
    const std::size_t colon = line.find(':');
    // The colon == 0 test is needed because all_of accepts an empty range, which would let a
    // nameless field through. A folded line fails too: its leading space is no token character.
    if (colon == 0 || colon == std::string_view::npos ||
        !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon),
                     is_token_char))
      return std::nullopt;
    head.fields.emplace_back(std::string(line.substr(0, colon)),
                             std::string(trim(line.substr(colon + 1), kHttpWhitespace)));
  }
  return head;
}

BodyFraming body_framing(const ResponseHead& head) {
  BodyFraming framing;
  const auto lengths = head.values("Content-Length");
  const auto codings = head.values("Transfer-Encoding");
  framing.both = !lengths.empty() && !codings.empty();
  for (std::string_view coding : codings) {
    for (std::string_view element : list_elements(coding))
      framing.chunked = framing.chunked || ascii_iequals(element, "chunked");
  }
  std::optional<std::uint64_t> length;
  for (std::string_view text : lengths) {
    const auto value = parse_length(text);
    // On this early return `both` and `chunked` are already set, but `length` is still 0 and must
    // not be taken for an announced length.
    if (!value || (length && *length != *value)) {
      framing.valid = false;
      return framing;
    }
    length = value;
  }
  framing.length = length.value_or(0);
  return framing;
}

bool offers_basic(const std::vector<std::string_view>& challenges) {
  for (std::string_view value : challenges) {
    for (std::string_view element : list_elements(value)) {
      // With no space find gives npos and the whole element is compared; "Basic realm=x" is cut to
      // "Basic", while "Basically" stays whole and does not match.
      if (ascii_iequals(element.substr(0, element.find(' ')), "Basic"))
        return true;
    }
  }
  return false;
}

std::vector<std::string> challenge_schemes(const std::vector<std::string_view>& challenges) {
  std::vector<std::string> schemes;
  for (std::string_view value : challenges) {
    for (std::string_view element : list_elements(value)) {
      const std::string_view word = element.substr(0, element.find(' '));
      // In `Digest realm="p", nonce="n"` the second element's first word contains '=' and is
      // skipped; empty elements, as from "NTLM,,", are skipped as well.
      if (word.empty() || word.find('=') != std::string_view::npos)
        continue;
      // The first spelling wins: "NTLM" followed by "ntlm" gives only "NTLM".
      if (std::ranges::none_of(schemes,
                               [&](const std::string& s) { return ascii_iequals(s, word); }))
        schemes.emplace_back(word);
    }
  }
  return schemes;
}

}  // namespace lumeno
