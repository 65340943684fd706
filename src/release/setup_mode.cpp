/*
 * Turns the command line and what discovery finds into a SetupInfo, then renders one as the JSON
 * text for the page. The mode is settled first, and discovery runs only for an update, so a first
 * installation keeps the default restart, locations and target.
 */
#include "release/setup_mode.h"

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/utf.h"

namespace lumeno {
namespace {

constexpr std::wstring_view kUpdateOption = L"/update";
constexpr std::wstring_view kRestartOption = L"/r";
constexpr std::wstring_view kEndOfOptions = L"/args";

}  // namespace

bool has_option(std::span<const std::wstring> arguments, std::wstring_view option) {
  for (const std::wstring& arg : arguments) {
    // Tested before the end marker, argument by argument: with "/update", "/args", "/r", a search
    // for "/r" stops at the second argument and returns false.
    if (ascii_iequals(arg, option))
      return true;
    if (ascii_iequals(arg, kEndOfOptions))
      return false;
  }
  return false;
}

Result<SetupInfo> compute_setup_info(const ReleaseDescriptor& release,
                                     std::span<const std::wstring> arguments,
                                     const DiscoverySystem& system) {
  SetupInfo info;
  info.update = has_option(arguments, kUpdateOption);
  info.version = release.version;
  // Asked in both modes: a missing LOCALAPPDATA fails even a first installation.
  const std::wstring per_user = LUMENO_TRY(user_folder(system));
  if (info.update) {
    // Discovery gets the complete arguments, not cut at "/args", because its own option also
    // counts after that marker.
    Installations found = discover_installations(arguments, per_user, system);
    info.locations = std::move(found.locations);
    info.target = std::move(found.target);
    info.restart = has_option(arguments, kRestartOption);
  }
  return info;
}

Result<std::string> setup_info_json(const SetupInfo& info) {
  nlohmann::ordered_json locations = nlohmann::ordered_json::array();
  for (const std::wstring& path : info.locations) {
    std::optional<std::string> text = utf16_to_utf8(path);
    if (!text)
      return fail(kInvalidPathText);
    locations.push_back(std::move(*text));
  }
  // Starts as JSON null so that the key is still written when there is no target.
  nlohmann::ordered_json target = nullptr;
  if (info.target) {
    std::optional<std::string> text = utf16_to_utf8(*info.target);
    if (!text)
      return fail(kInvalidPathText);
    target = std::move(*text);
  }
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the text.
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["version"] = info.version;
  json["update"] = info.update;
  json["restart"] = info.restart;
  json["locations"] = std::move(locations);
  json["target"] = std::move(target);
  // Every path was checked above; the version is a build-time constant, so replacing (rather
  // than throwing on) invalid UTF-8 never changes a byte in practice.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace lumeno
