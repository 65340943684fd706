// The one release this program installs: version, release server, package names, expected
// digests and the size limit. Fixed at build time; one immutable record per process.
#pragma once

#include <cstdint>
#include <string>

namespace lumeno {

enum class PackageKind { Portable, System };

struct ReleaseDescriptor {
  std::string version;           // "0.2.10"
  std::string portable_sha256;   // 64 lowercase hex
  std::string system_sha256;     // 64 lowercase hex
  std::string release_base_url;  // "https://<host>/releases", no trailing "/"
  std::string extra_roots_pem;   // roots trusted besides the built-in bundle (may be empty)
  std::uint64_t max_package_size = kMaxPackageSize;

  static constexpr std::uint64_t kMaxPackageSize = 134217728;  // 128 MiB; exactly this is accepted
};

// The release compiled into this program (build-time configuration).
const ReleaseDescriptor& built_in_release();

// release_base_url + "/Lumeno_" + version + "_portable.zip" | "_x64-system.exe"; plain
// concatenation, nothing escaped.
std::string package_url(const ReleaseDescriptor& release, PackageKind kind);

const std::string& package_sha256(const ReleaseDescriptor& release, PackageKind kind);

}  // namespace lumeno
