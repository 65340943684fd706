// The build-time release configuration (see cmake/ReleaseConfig.cmake); the version is
// project(VERSION) of CMakeLists.txt.
#include "lumeno_version.h"
#include "release/release_descriptor.h"
#include "release_config.h"

namespace lumeno {

const ReleaseDescriptor& built_in_release() {
  static const ReleaseDescriptor release{
      .version = LUMENO_VERSION_TEXT,
      .portable_sha256 = LUMENO_PORTABLE_SHA256,
      .system_sha256 = LUMENO_SYSTEM_SHA256,
      .release_base_url = LUMENO_RELEASE_BASE_URL,
      .extra_roots_pem = reinterpret_cast<const char*>(kLumenoExtraRootsPem),
  };
  return release;
}

}  // namespace lumeno
