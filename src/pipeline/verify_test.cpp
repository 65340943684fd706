/*
 * Hashes a generated buffer and expects that digest to be accepted, then runs a table of near
 * misses on either side, each of which must fail with the same message.
 */
#include "pipeline/verify.h"

#include <gtest/gtest.h>

#include "core/sha256.h"

namespace lumeno {
namespace {

TEST(VerifyPackage, AcceptsOnlyTheExactBytesAndTheLowercaseDigest) {
  Bytes package(5000);
  // The cast keeps the low 8 bits, so the values wrap: index 19 gives 254, index 20 gives 267 -
  // 256 = 11.
  for (std::size_t i = 0; i < package.size(); ++i)
    package[i] = static_cast<std::uint8_t>(i * 13 + 7);
  const std::string digest = sha256_hex(package);
  ASSERT_TRUE(verify_package(package, digest));

  Bytes changed = package;
  changed[2500] ^= 1;
  Bytes shorter(package.begin(), package.end() - 1);
  Bytes longer = package;
  longer.push_back(0);
  std::string last_digit = digest;
  // A final 0 becomes 1 and any other digit becomes 0, so the last position differs for every
  // possible digest.
  last_digit.back() = last_digit.back() == '0' ? '1' : '0';
  std::string upper = digest;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* name;
    const Bytes* bytes;
    std::string expected;
  } cases[] = {
      {"one byte changed", &changed, digest},
      {"one byte missing", &shorter, digest},
      {"one byte added", &longer, digest},
      {"uppercase digest", &package, upper},
      {"digest with a space", &package, " " + digest},
      {"truncated digest", &package, digest.substr(0, 63)},
      {"only the last hex digit differs", &package, last_digit},
      {"empty digest", &package, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify_package(*c.bytes, c.expected);
    ASSERT_FALSE(r);
    // Spelled out instead of using kPackageMismatchMessage, so that a change to the constant fails
    // here.
    EXPECT_EQ(r.error().message,
              "Загруженный файл не соответствует подписанному релизу. Повторите загрузку.");
  }
}

TEST(VerifyPackage, EmptyPackageIsHashedLikeAnyOther) {
  EXPECT_TRUE(
      verify_package({}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  EXPECT_FALSE(verify_package({}, std::string(64, '0')));
}

}  // namespace
}  // namespace lumeno
