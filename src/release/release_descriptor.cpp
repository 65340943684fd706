/*
 * Picks a package's address and expected digest by kind; the digest is a reference into the
 * release, which must outlive it.
 */
#include "release/release_descriptor.h"

namespace lumeno {

std::string package_url(const ReleaseDescriptor& release, PackageKind kind) {
  return release.release_base_url + "/Lumeno_" + release.version +
         (kind == PackageKind::Portable ? "_portable.zip" : "_x64-system.exe");
}

const std::string& package_sha256(const ReleaseDescriptor& release, PackageKind kind) {
  return kind == PackageKind::Portable ? release.portable_sha256 : release.system_sha256;
}

}  // namespace lumeno
