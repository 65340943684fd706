// The page compiled into the program is page/index.html byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/shell/shell.h"
#include "support/test_paths.h"

namespace lumeno {
namespace {

TEST(EmbeddedPage, IsTheSourcePageByteForByte) {
  std::ifstream in(std::filesystem::path(testing::env_dir("LUMENO_SOURCE_DIR")) / L"page\\index.html",
                   std::ios::binary);
  ASSERT_TRUE(in.good());
  std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(shell::embedded_page(), page);
}

}  // namespace
}  // namespace lumeno
