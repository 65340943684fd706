#include "core/sha256.h"

#include <gtest/gtest.h>

#include <string_view>

#include "core/hex.h"

namespace lumeno {
namespace {

ByteView view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string hex_of(ByteView data, Sha256::Engine engine) { return hex_lower(sha256(data, engine)); }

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
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, FipsVectorsOnEveryEngine) {
  for (auto engine : {Sha256::Engine::Auto, Sha256::Engine::Portable}) {
    for (const auto& v : kVectors) {
      SCOPED_TRACE(v.message.substr(0, 20));
      EXPECT_EQ(hex_of(view(v.message), engine), v.digest);
    }
  }
  EXPECT_EQ(sha256_hex(view("abc")), kVectors[1].digest);
}

TEST(Sha256, IncrementalUpdatesSplitAtEveryBoundary) {
  std::string message;
  for (int i = 0; i < 200; ++i)
    message += static_cast<char>(i * 7 + 3);
  const std::string whole = hex_of(view(message), Sha256::Engine::Portable);
  for (auto engine : {Sha256::Engine::Auto, Sha256::Engine::Portable}) {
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
  for (std::size_t len = 0; len <= 300; ++len) {
    SCOPED_TRACE(len);
    EXPECT_EQ(hex_of(view(message), Sha256::Engine::Auto), hex_of(view(message), Sha256::Engine::Portable));
    message += static_cast<char>(len * 31 + 1);
  }
}

}  // namespace
}  // namespace lumeno
