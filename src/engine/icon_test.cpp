// The embedded icon: byte for byte the committed page/lumeno-orbita.ico, and a well-formed icon
// file with the ten PNG images the shell asks for.
#include "engine/icon.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/test_paths.h"

namespace lumeno {
namespace {

// Low byte first, as the icon directory stores numbers: 0A 00 gives 10. Bytes at and at + 1 are
// read, so the caller checks the size beforehand.
std::uint32_t u16(ByteView b, std::size_t at) {
  return b[at] | (b[at + 1] << 8);
}
// Two little-endian halves, the low one first: A6 00 00 00 gives 166.
std::uint32_t u32(ByteView b, std::size_t at) {
  return u16(b, at) | (u16(b, at + 2) << 16);
}
// PNG stores its numbers high byte first, unlike the icon directory: 00 00 00 0D gives 13. The top
// byte is widened before the shift, since a promoted int would overflow for values from 0x80 up.
std::uint32_t be32(ByteView b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
}

Bytes read_committed_icon() {
#ifdef _WIN32
  std::filesystem::path path = testing::env_dir("LUMENO_SOURCE_DIR") + L"\\page\\lumeno-orbita.ico";
#else
  const char* source = std::getenv("LUMENO_SOURCE_DIR");
  std::filesystem::path path = std::string(source ? source : ".") + "/page/lumeno-orbita.ico";
#endif
  // A file that cannot be opened yields no bytes, which the test below catches with its check for
  // an empty result.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Icon, EmbeddedBytesAreTheCommittedFile) {
  const Bytes committed = read_committed_icon();
  ASSERT_FALSE(committed.empty());
  const ByteView embedded = lumeno_icon();
  // Must stop the test on a mismatch: std::equal below takes its length from the embedded bytes
  // alone and would run past a shorter committed file.
  ASSERT_EQ(embedded.size(), committed.size());
  EXPECT_TRUE(std::equal(embedded.begin(), embedded.end(), committed.begin()));
}

TEST(Icon, DirectoryListsTenPngImagesInOrderWithoutGaps) {
  const ByteView ico = lumeno_icon();
  // 6 bytes of header and ten entries of 16 make 166, which covers each directory read below.
  ASSERT_GE(ico.size(), 6u + 10 * 16);
  EXPECT_EQ(u16(ico, 0), 0u);   // reserved
  EXPECT_EQ(u16(ico, 2), 1u);   // icon
  ASSERT_EQ(u16(ico, 4), 10u);  // images

  constexpr std::uint32_t kSizes[] = {16, 20, 24, 32, 40, 48, 64, 96, 128, 256};
  constexpr std::uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // The first image starts at 166, right after the directory. Each pass moves this to the end of
  // its image, so a gap, an overlap or a swapped image shows up as a wrong offset.
  std::size_t expected_offset = 6 + 10 * 16;
  for (std::size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE("image " + std::to_string(i + 1));
    const std::size_t e = 6 + 16 * i;
    const std::uint32_t size = kSizes[i];
    EXPECT_EQ(ico[e], size == 256 ? 0 : size);      // width, 0 meaning 256
    EXPECT_EQ(ico[e + 1], size == 256 ? 0 : size);  // height
    EXPECT_EQ(ico[e + 2], 0);                       // no palette
    EXPECT_EQ(ico[e + 3], 0);                       // reserved
    EXPECT_EQ(u16(ico, e + 4), 0u);                 // colour planes
    EXPECT_EQ(u16(ico, e + 6), 32u);                // bits per pixel
    const std::uint32_t length = u32(ico, e + 8);
    const std::uint32_t offset = u32(ico, e + 12);
    EXPECT_EQ(offset, expected_offset);
    // Stops before subspan, which needs a range inside the file.
    ASSERT_LE(std::size_t{offset} + length, ico.size());
    expected_offset = offset + length;

    const ByteView png = ico.subspan(offset, length);
    // The signature takes 8 bytes, IHDR 25 (length 4, type 4, data 13, checksum 4) and an empty
    // IEND 12, so the fixed positions read below exist.
    ASSERT_GE(png.size(), 8u + 25 + 12);
    EXPECT_TRUE(std::equal(std::begin(kPngSignature), std::end(kPngSignature), png.begin()));
    // The first chunk is IHDR: width, height, bit depth 8, colour type 6 (RGBA), no interlace.
    EXPECT_EQ(be32(png, 8), 13u);
    EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
    EXPECT_EQ(be32(png, 16), size);
    EXPECT_EQ(be32(png, 20), size);
    EXPECT_EQ(png[24], 8);
    EXPECT_EQ(png[25], 6);
    EXPECT_EQ(png[28], 0);
    // The last chunk is IEND.
    EXPECT_EQ(std::string(png.end() - 8, png.end() - 4), "IEND");
  }
  // The last image ends where the file does, so nothing trails it.
  EXPECT_EQ(expected_offset, ico.size());
}

}  // namespace
}  // namespace lumeno
