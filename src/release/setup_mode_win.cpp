// compute_setup_info and fetch_latest_info for this process: its own command line and the real
// operating system.
#include "platform/win/environment.h"
#include "release/setup_mode.h"

namespace lumeno {

Result<SetupInfo> compute_setup_info(const ReleaseDescriptor& release) {
  const std::vector<std::wstring> arguments = win::command_line_arguments();
  return compute_setup_info(release, arguments, windows_discovery_system());
}

Result<std::string> fetch_latest_info(const ReleaseDescriptor& release) {
  return setup_info_json(LUMENO_TRY(compute_setup_info(release)));
}

}  // namespace lumeno
