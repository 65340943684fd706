/*
 * Checks the form of the release data built into the program: version, address and digests.
 */
#include <gtest/gtest.h>

#include <regex>

#include "release/release_descriptor.h"

namespace lumeno {
namespace {

TEST(BuiltInRelease, PinnedVersionHttpsAddressAndLowercaseDigests) {
  const ReleaseDescriptor& r = built_in_release();
  EXPECT_EQ(r.version, "0.2.10");
  EXPECT_TRUE(r.release_base_url.starts_with("https://")) << r.release_base_url;
  EXPECT_TRUE(r.release_base_url.ends_with("/releases")) << r.release_base_url;
  // regex_match has to cover the whole string, so 63 or 65 digits fail, as does one capital
  // letter.
  const std::regex digest("[0-9a-f]{64}");
  EXPECT_TRUE(std::regex_match(r.portable_sha256, digest)) << r.portable_sha256;
  EXPECT_TRUE(std::regex_match(r.system_sha256, digest)) << r.system_sha256;
  EXPECT_EQ(&built_in_release(), &r);  // one record for the whole process
}

}  // namespace
}  // namespace lumeno
