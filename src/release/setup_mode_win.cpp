// compute_setup_info for this process: its own command line and the real operating system.
#include "platform/win/environment.h"
#include "release/setup_mode.h"

namespace lumeno {

Result<SetupInfo> compute_setup_info(const ReleaseDescriptor& release) {
  const std::vector<std::wstring> arguments = win::command_line_arguments();
  return compute_setup_info(release, arguments, windows_discovery_system());
}

}  // namespace lumeno
