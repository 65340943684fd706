/*
 * Exposes the embedded root bytes as a text view, leaving out the array's last byte.
 */
#include "pipeline/roots.h"

namespace lumeno {
namespace {

constexpr unsigned char kRootsPem[] = {
#include "roots_pem.inc"
};

}  // namespace

std::string_view built_in_roots_pem() {
  return {reinterpret_cast<const char*>(kRootsPem), sizeof(kRootsPem) - 1};
}

}  // namespace lumeno
