// The page bridge's message formats over WebView2 (portable; no Windows headers):
//   page -> host  {"id":N,"cmd":"...","args":{...}}   a command call
//                 {"window":"drag"}                   start moving the window
//   host -> page  {"id":N,"ok":<result>} / {"id":N,"err":"<message>"}
//                 {"event":"<name>","payload":<json>}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace lumeno::shell::bridge {

struct Call {
  std::uint64_t id = 0;
  std::string command;    // as sent; the command surface decides what it means
  std::string args_json;  // the JSON text of "args" ("{}" when absent)
};
struct Drag {};
// A message with a usable id but no usable command: answered with an error so that the page's
// promise does not wait forever.
struct BadCall {
  std::uint64_t id = 0;
};
// Anything else (not JSON, not an object, unknown shape): ignored.
struct Ignored {};

using PageMessage = std::variant<Call, Drag, BadCall, Ignored>;

// Reads one message that the page posted (the JSON text the runtime hands over).
PageMessage parse_page_message(std::string_view json);

// The message for a call answered with `result_json`. A result that is not valid JSON becomes an
// error answer (kInvalidResult) instead of a message the runtime would refuse.
std::string reply_ok(std::uint64_t id, std::string_view result_json);
// The message for a call refused with `message` (UTF-8; invalid bytes are replaced).
std::string reply_err(std::uint64_t id, std::string_view message);
// The message for an event; nullopt-like empty string when `payload_json` is not valid JSON.
std::string event_message(std::string_view event, std::string_view payload_json);

inline constexpr std::string_view kBadCall = "malformed call";
inline constexpr std::string_view kInvalidResult = "invalid result";

}  // namespace lumeno::shell::bridge
