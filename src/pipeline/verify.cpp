// Package verification: the downloaded bytes against the release's digest.
#include "pipeline/verify.h"

#include "core/sha256.h"

namespace lumeno {

Result<> verify_package(ByteView package, std::string_view expected_sha256) {
  if (sha256_hex(package) != expected_sha256)
    return fail(std::string(kPackageMismatchMessage));
  return {};
}

}  // namespace lumeno
