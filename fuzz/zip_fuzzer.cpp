// libFuzzer entry for the ZIP reader; the same function replays tests/fuzz/zip/ in core_test.
#include <cstddef>
#include <cstdint>

#include "support/zip_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lumeno::zip_fuzz_one(data, size);
  return 0;
}
