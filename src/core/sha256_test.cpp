/*
 * Checks SHA-256 against published vectors, then checks that the portable and automatically chosen
 * engines agree and that splitting the input does not change the digest. The block functions are
 * also compared directly where the processor allows it. The last test covers hashing through a
 * read callback, both with short reads and with a read that fails.
 */
#include "core/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "core/hex.h"

namespace lumeno {
namespace {

// Views the characters as bytes without copying, so the text must outlive the returned view.
ByteView view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string hex_of(ByteView data, Sha256::Engine engine) {
  return hex_lower(sha256(data, engine));
}

struct Vector {
  std::string message;
  const char* digest;
};

// FIPS 180-4 example messages.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnop"
     "qrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, FipsVectorsOnEveryEngine) {
  for (auto engine : {Sha256::Engine::Auto, Sha256::Engine::Portable}) {
    for (const auto& v : kVectors) {
      // Only the first 20 characters go into the trace, which keeps the million-character message
      // out of the failure output.
      SCOPED_TRACE(v.message.substr(0, 20));
      EXPECT_EQ(hex_of(view(v.message), engine), v.digest);
    }
  }
  EXPECT_EQ(sha256_hex(view("abc")), kVectors[1].digest);
}

TEST(Sha256, IncrementalUpdatesSplitAtEveryBoundary) {
  std::string message;
  // The byte pattern does not repeat within 200 bytes, so a lost, doubled or misplaced byte
  // changes the input being hashed.
  for (int i = 0; i < 200; ++i)
    message += static_cast<char>(i * 7 + 3);
  const std::string whole = hex_of(view(message), Sha256::Engine::Portable);
  for (auto engine : {Sha256::Engine::Auto, Sha256::Engine::Portable}) {
    // Both ends are included, so an empty first and an empty second update are covered. 200 bytes
    // make three full 64-byte blocks and 8 left over, so splits fall before, on and after block
    // edges.
    for (std::size_t split = 0; split <= message.size(); ++split) {
      SCOPED_TRACE(split);
      Sha256 h(engine);
      h.update(view(std::string_view(message).substr(0, split)));
      h.update(view(std::string_view(message).substr(split)));
      EXPECT_EQ(hex_lower(h.finish()), whole);
    }
  }
}

TEST(Sha256, EnginesAgreeOnAllLengthsUpTo300) {
  std::string message;
  // The range crosses the padding edges: 55 bytes still fit one block with the marker byte and the
  // 8-byte length, while 56 need a second block.
  for (std::size_t len = 0; len <= 300; ++len) {
    SCOPED_TRACE(len);
    EXPECT_EQ(hex_of(view(message), Sha256::Engine::Auto),
              hex_of(view(message), Sha256::Engine::Portable));
    message += static_cast<char>(len * 31 + 1);
  }
}

}  // namespace
}  // namespace lumeno

namespace lumeno {
namespace {

// The agreement tests above only exercise the SHA-extension path where the processor has it;
// say so rather than pass silently elsewhere.
TEST(Sha256, HardwarePathIsUsedWhereAvailable) {
  // The skip must come before the direct call below, because the hardware function pointer can be
  // null where that path is not built.
  if (!sha256_has_hardware())
    GTEST_SKIP() << "processor without SHA extensions: only the portable path was checked";
  // Eight different state words expose a mix-up in the hardware path's reordering of the state;
  // two blocks also check that the first block's result feeds the second.
  std::uint32_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint32_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint8_t blocks[128];
  for (int i = 0; i < 128; ++i)
    blocks[i] = static_cast<std::uint8_t>(i * 5 + 1);
  detail::sha256_blocks_hardware(a, blocks, 2);
  detail::sha256_blocks_portable(b, blocks, 2);
  EXPECT_TRUE(std::equal(a, a + 8, b));
}

TEST(Sha256, DigestOfAStreamReadInBlocks) {
  // Longer than two read blocks, so the digest spans several reads, each shorter than asked
  // for.
  Bytes data(2 * kSha256ReadBlockSize + 1000);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  std::size_t at = 0;
  int reads = 0;
  auto read = [&](std::span<std::uint8_t> block) -> Result<std::size_t> {
    ++reads;
    // The 40000 cap gives reads of 40000, 40000, 40000 and 12072 bytes for the 132072 in total,
    // then 0 to end the stream: five calls.
    const std::size_t n = std::min<std::size_t>({block.size() - 1, data.size() - at, 40000});
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), n, block.begin());
    at += n;
    return n;
  };
  EXPECT_EQ(sha256_hex_of_reads(read), sha256_hex(data));
  EXPECT_GT(reads, 4);

  int calls = 0;
  auto failing = [&](std::span<std::uint8_t>) -> Result<std::size_t> {
    // The first call succeeds, so the failure arrives with a digest already under way and must
    // replace it.
    if (++calls == 2)
      return fail("read failed (os error 23)");
    return std::size_t{10};
  };
  const Result<std::string> failed = sha256_hex_of_reads(failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "read failed (os error 23)");
}

}  // namespace
}  // namespace lumeno
