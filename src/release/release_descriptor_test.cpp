/*
 * Builds one sample record and checks the address and digest derived from it for both package
 * kinds, plus the default size limit.
 */
#include "release/release_descriptor.h"

#include <gtest/gtest.h>

namespace lumeno {
namespace {

// The digests use different letters so that a mix-up of the kinds would show; max_package_size is
// left out to keep its default.
ReleaseDescriptor sample() {
  return {.version = "0.2.10",
          .portable_sha256 = std::string(64, 'a'),
          .system_sha256 = std::string(64, 'b'),
          .release_base_url = "https://releases.example/releases"};
}

TEST(ReleaseDescriptor, PackageAddressesAndDigests) {
  const ReleaseDescriptor r = sample();
  EXPECT_EQ(package_url(r, PackageKind::Portable),
            "https://releases.example/releases/Lumeno_0.2.10_portable.zip");
  EXPECT_EQ(package_url(r, PackageKind::System),
            "https://releases.example/releases/Lumeno_0.2.10_x64-system.exe");
  EXPECT_EQ(package_sha256(r, PackageKind::Portable), std::string(64, 'a'));
  EXPECT_EQ(package_sha256(r, PackageKind::System), std::string(64, 'b'));
  EXPECT_EQ(r.max_package_size, 134217728u);
}

}  // namespace
}  // namespace lumeno
