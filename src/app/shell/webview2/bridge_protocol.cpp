/*
 * Translates between the JSON text exchanged with the page and typed C++ messages. Parsing reports
 * text that is not JSON, or has the wrong shape, as a variant alternative rather than an
 * exception. The builders join strings around values that were either checked as JSON or quoted
 * first, so a bad result or payload cannot break the object around it.
 */
#include "app/shell/webview2/bridge_protocol.h"

#include <nlohmann/json.hpp>

namespace lumeno::shell::bridge {
namespace {

using Json = nlohmann::ordered_json;

// JSON string literal of arbitrary bytes: invalid UTF-8 becomes U+FFFD rather than throwing.
std::string quote(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool valid_json(std::string_view text) {
  return Json::accept(text.begin(), text.end());
}

// Ids are the page's counter: a non-negative integer. Anything else has no reply address.
bool read_id(const Json& message, std::uint64_t& id) {
  auto it = message.find("id");
  if (it == message.end())
    return false;
  // The parser stores -1 as a signed and 1.5 as a floating-point number, so both fail here, as
  // does the string "1".
  if (it->is_number_unsigned()) {
    id = it->get<std::uint64_t>();
    return true;
  }
  return false;
}

}  // namespace

PageMessage parse_page_message(std::string_view json) {
  Json message;
  try {
    message = Json::parse(json.begin(), json.end());
  } catch (const Json::exception&) {
    return Ignored{};
  }
  if (!message.is_object())
    return Ignored{};
  // Looked at before the id: a message with a window key is a drag or ignored, never a call, even
  // when it also carries a cmd.
  if (auto w = message.find("window"); w != message.end()) {
    if (w->is_string() && w->get<std::string>() == "drag" && !message.contains("id"))
      return Drag{};
    return Ignored{};
  }
  std::uint64_t id = 0;
  if (!read_id(message, id))
    return Ignored{};
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string())
    return BadCall{id};
  Call call{id, cmd->get<std::string>(), "{}"};
  // Only an absent args becomes {}; an explicit null is passed on as the text null. The ordered
  // Json type keeps the page's key order.
  if (auto args = message.find("args"); args != message.end())
    call.args_json = args->dump(-1, ' ', false, Json::error_handler_t::replace);
  return call;
}

std::string reply_ok(std::uint64_t id, std::string_view result_json) {
  if (!valid_json(result_json))
    return reply_err(id, kInvalidResult);
  return "{\"id\":" + std::to_string(id) + ",\"ok\":" + std::string(result_json) + "}";
}

std::string reply_err(std::uint64_t id, std::string_view message) {
  return "{\"id\":" + std::to_string(id) + ",\"err\":" + quote(message) + "}";
}

std::string event_message(std::string_view event, std::string_view payload_json) {
  if (!valid_json(payload_json))
    return {};
  return "{\"event\":" + quote(event) + ",\"payload\":" + std::string(payload_json) + "}";
}

}  // namespace lumeno::shell::bridge
