#include "engine/portable/background_digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace lumeno::portable {
namespace {

// Content of file `file`, `size` bytes, different for every file and position.
std::vector<std::uint8_t> content(std::size_t file, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t at = 0; at < size; ++at)
    bytes[at] = static_cast<std::uint8_t>((at * 131 + file * 17 + at / 251) & 0xff);
  return bytes;
}

// Files handed over in parts of at most a block each, the files' parts taking turns (as the
// installation interleaves them with other work); every digest must be that of the whole file.
TEST(BackgroundDigests, EachFileHashesToItsWholeContent) {
  struct Case {
    const char* what;
    std::size_t block_size;
    std::size_t blocks;
    std::size_t part;  // bytes handed at a time (at most block_size)
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {"one file, empty", 64, 4, 64, {0}},
      {"one byte", 64, 4, 64, {1}},
      {"a block exactly", 64, 4, 64, {64}},
      {"a block and one byte", 64, 4, 64, {65}},
      {"more blocks than the pool, one block in flight", 64, 1, 64, {64 * 50 + 3}},
      {"short parts", 64, 2, 7, {1000, 3}},
      {"six files taking turns", 4096, 3, 4096, {0, 100000, 4096, 77777, 1, 8191}},
      {"large blocks", 256 * 1024, 16, 256 * 1024, {3 * 1024 * 1024 + 5, 1024 * 1024}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<std::uint8_t>> files;
    for (std::size_t file = 0; file < c.sizes.size(); ++file)
      files.push_back(content(file, c.sizes[file]));
    BackgroundDigests hashes(files.size(), c.block_size, c.blocks);
    std::vector<std::size_t> handed(files.size(), 0);
    for (bool more = true; more;) {
      more = false;
      for (std::size_t file = 0; file < files.size(); ++file) {
        const std::size_t n = std::min(c.part, files[file].size() - handed[file]);
        if (n == 0)
          continue;
        const BackgroundDigests::Block block = hashes.take();
        ASSERT_EQ(block.bytes.size(), c.block_size);
        std::memcpy(block.bytes.data(), files[file].data() + handed[file], n);
        // The rest of the block holds junk that must not be hashed.
        std::fill(block.bytes.begin() + static_cast<std::ptrdiff_t>(n), block.bytes.end(), 0xa5);
        hashes.hand(file, block, n);
        handed[file] += n;
        more = true;
      }
    }
    for (std::size_t file = 0; file < files.size(); ++file) {
      SCOPED_TRACE(file);
      EXPECT_EQ(hashes.digest(file), sha256(files[file]));
    }
  }
}

// A block given back unused (a failed read) adds nothing and is free again.
TEST(BackgroundDigests, ABlockGivenBackAddsNothing) {
  const std::vector<std::uint8_t> data = content(0, 300);
  BackgroundDigests hashes(1, 128, 1);
  for (std::size_t at = 0; at < data.size(); at += 100) {
    BackgroundDigests::Block junk = hashes.take();
    std::fill(junk.bytes.begin(), junk.bytes.end(), 0x5a);
    hashes.hand(0, junk, 0);
    BackgroundDigests::Block block = hashes.take();  // the only block: it came back
    std::memcpy(block.bytes.data(), data.data() + at, 100);
    hashes.hand(0, block, 100);
  }
  EXPECT_EQ(hashes.digest(0), sha256(data));
}

}  // namespace
}  // namespace lumeno::portable
