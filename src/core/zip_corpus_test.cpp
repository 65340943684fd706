// Replays the fuzzing corpus of the ZIP reader (tests/fuzz/zip/) through the same entry
// function the fuzzer uses, so every input that once crashed stays covered in the regular run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/zip_fuzz.h"
#ifdef _WIN32
#include "support/test_paths.h"
#endif

namespace lumeno {
namespace {

TEST(ZipCorpus, EveryInputIsHandled) {
  const char* source = std::getenv("LUMENO_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
#ifdef _WIN32
  const std::filesystem::path folder =
      lumeno::testing::windows_path(std::string(source) + "/tests/fuzz/zip");
#else
  const std::filesystem::path folder = std::filesystem::path(source) / "tests/fuzz/zip";
#endif
  std::size_t count = 0;
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    if (!item.is_regular_file())
      continue;
    SCOPED_TRACE(item.path().filename().string());
    std::ifstream in(item.path(), std::ios::binary);
    const Bytes bytes(std::istreambuf_iterator<char>(in), {});
    zip_fuzz_one(bytes.data(), bytes.size());
    ++count;
  }
  EXPECT_GT(count, 10u);
}

}  // namespace
}  // namespace lumeno
