// Setup mode resolution: from the command line and what discovery finds, whether this run is a
// first installation or an update, whether Lumeno is started again afterwards, and which
// installations the update can apply to. Computed anew on every call, never stored.
//
// Options (whole argument, ASCII case ignored): "/update" (update mode), "/r" (start Lumeno
// after a successful update; only with "/update"), "/args" (end of the setup's options: neither
// of the two counts after it). "/LUMENO-EXE=<path>" (discovery) counts anywhere.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "release/discovery.h"
#include "release/release_descriptor.h"

namespace lumeno {

inline constexpr char kInvalidPathText[] = "path contains invalid UTF-8 characters";

// The setup descriptor sent to the page by fetch_latest_info. `restart`, `locations` and
// `target` are false/empty/absent unless `update`.
struct SetupInfo {
  std::string version;
  bool update = false;
  bool restart = false;
  std::vector<std::wstring> locations;
  std::optional<std::wstring> target;
  bool operator==(const SetupInfo&) const = default;
};

// True when `option` (e.g. L"/update") is among `arguments` before any "/args"; both compared
// as whole arguments with only A-Z folded.
bool has_option(std::span<const std::wstring> arguments, std::wstring_view option);

// The computation over given arguments (without the program's path) and operating system.
// Fails only with user_folder's "Windows не вернула LocalAppData", in both modes.
[[nodiscard]] Result<SetupInfo> compute_setup_info(const ReleaseDescriptor& release,
                                                   std::span<const std::wstring> arguments,
                                                   const DiscoverySystem& system);

#ifdef _WIN32
// The computation for this process: its own command line and the real operating system.
[[nodiscard]] Result<SetupInfo> compute_setup_info(const ReleaseDescriptor& release);
#endif

// The JSON object the page receives: keys version, update, restart, locations, target in this
// order; target is null when absent. Fails with "path contains invalid UTF-8 characters" when a
// path holds an unpaired surrogate.
[[nodiscard]] Result<std::string> setup_info_json(const SetupInfo& info);

#ifdef _WIN32
// The body of the command fetch_latest_info: compute_setup_info for this process, written as
// setup_info_json; fails with the message of either. Never waits; nothing is fetched.
[[nodiscard]] Result<std::string> fetch_latest_info(const ReleaseDescriptor& release);
#endif

}  // namespace lumeno
