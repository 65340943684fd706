// The test build's release overrides, read from a given environment.
#include "app/dev_overrides.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "core/utf.h"
#include "support/test_paths.h"

namespace lumeno {
namespace {

// Parentheses matter: braces would choose the initializer-list constructor and give the two
// characters "@a" instead of 64 times "a".
const std::string kDigestA(64, 'a');
// Sixteen hex digits four times over, so every character lowercase_digest accepts is exercised,
// and the value differs from kDigestA.
const std::string kDigestB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The PEM text deliberately has no final newline, so appending to it has to insert one. Both
// digests start equal, and a replaced one shows up against kDigestA.
ReleaseDescriptor base() {
  return ReleaseDescriptor{.version = "0.2.10",
                           .portable_sha256 = kDigestA,
                           .system_sha256 = kDigestA,
                           .release_base_url = "https://example.invalid/releases",
                           .extra_roots_pem = "BUILT-IN"};
}

// The map is captured by value because the returned function outlives the parameter. A name mapped
// to L"" comes back as an empty text, not as nothing, so the code under test has to treat empty as
// unset by itself.
EnvironmentLookup env(std::map<std::wstring, std::wstring> values) {
  return [values](const wchar_t* name) -> std::optional<std::wstring> {
    auto it = values.find(name);
    if (it == values.end())
      return std::nullopt;
    return it->second;
  };
}

// The first map leaves every variable unset, the second sets three of them to empty; both must
// give back base() unchanged.
TEST(DevOverrides, NothingSetOrEmptyKeepsTheBuiltInRelease) {
  for (const auto& values :
       {std::map<std::wstring, std::wstring>{},
        std::map<std::wstring, std::wstring>{{L"LUMENO_DEV_RELEASE_BASE_URL", L""},
                                             {L"LUMENO_DEV_PORTABLE_SHA256", L""},
                                             {L"LUMENO_DEV_EXTRA_ROOTS_PEM", L""}}}) {
    Result<ReleaseDescriptor> r = with_dev_overrides(base(), env(values));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->release_base_url, "https://example.invalid/releases");
    EXPECT_EQ(r->portable_sha256, kDigestA);
    EXPECT_EQ(r->system_sha256, kDigestA);
    EXPECT_EQ(r->extra_roots_pem, "BUILT-IN");
  }
}

TEST(DevOverrides, ReplaceTheReleaseServerAndDigestsAndAddRoots) {
  const std::filesystem::path pem =
      std::filesystem::path(testing::env_dir("LUMENO_BINARY_DIR")) / L"dev-overrides-test.pem";
  {
    // The inner block closes the stream before the overrides are read: that flushes the text and
    // releases the write handle, which would clash with read_text_file sharing the file for
    // reading only. Binary mode keeps "\n" from being written as "\r\n", which the exact
    // comparison below would notice.
    std::ofstream out(pem, std::ios::binary);
    out << "-----BEGIN CERTIFICATE-----\nTEST\n-----END CERTIFICATE-----\n";
  }
  Result<ReleaseDescriptor> r = with_dev_overrides(
      base(), env({{L"LUMENO_DEV_RELEASE_BASE_URL", L"https://localhost:8443/releases/"},
                   {L"LUMENO_DEV_PORTABLE_SHA256", std::wstring(kDigestB.begin(), kDigestB.end())},
                   {L"LUMENO_DEV_SYSTEM_SHA256", std::wstring(kDigestB.begin(), kDigestB.end())},
                   {L"LUMENO_DEV_EXTRA_ROOTS_PEM", pem.wstring()}}));
  // Removed before the assertions, since a failing ASSERT_TRUE leaves the test at once and would
  // leave the file behind. Its text is already in the result.
  std::filesystem::remove(pem);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->release_base_url, "https://localhost:8443/releases");
  EXPECT_EQ(r->portable_sha256, kDigestB);
  EXPECT_EQ(r->system_sha256, kDigestB);
  // The newline after "BUILT-IN" is the inserted one; the file's own final newline is kept.
  EXPECT_EQ(r->extra_roots_pem,
            "BUILT-IN\n-----BEGIN CERTIFICATE-----\nTEST\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(r->version, "0.2.10");
}

TEST(DevOverrides, MalformedValuesStopTheStart) {
  struct Case {
    std::wstring name, value;
    std::string expected;
  };
  // Each case breaks one rule alone: the first has the right length but uppercase letters, the
  // second has valid letters but is one short.
  const Case cases[] = {
      {L"LUMENO_DEV_PORTABLE_SHA256", std::wstring(64, L'A'),
       "LUMENO_DEV_PORTABLE_SHA256 must be 64 lowercase hexadecimal characters"},
      {L"LUMENO_DEV_SYSTEM_SHA256", std::wstring(63, L'a'),
       "LUMENO_DEV_SYSTEM_SHA256 must be 64 lowercase hexadecimal characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Result<ReleaseDescriptor> r = with_dev_overrides(base(), env({{c.name, c.value}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.expected);
  }
  // Relies on C:\no\such not existing. The message must name the variable and the path before the
  // system's text.
  Result<ReleaseDescriptor> r = with_dev_overrides(
      base(), env({{L"LUMENO_DEV_EXTRA_ROOTS_PEM", L"C:\\no\\such\\roots.pem"}}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with(
      "LUMENO_DEV_EXTRA_ROOTS_PEM: cannot read C:\\no\\such\\roots.pem: "))
      << r.error().message;
  // Code 3 is Windows' "path not found", given because the folder itself is missing; a missing
  // file in an existing folder gives 2.
  EXPECT_TRUE(r.error().message.ends_with(" (os error 3)")) << r.error().message;
}

TEST(DevOverrides, RemoteDebuggingPortOnlyWhenAsked) {
  struct Case {
    std::map<std::wstring, std::wstring> values;
    std::optional<std::wstring> arguments;  // nothing: refused with the message
  };
  const std::string refused =
      "LUMENO_DEV_REMOTE_DEBUGGING_PORT must be a port number from 1 to 65535";
  // 65535 and 65536 sit on either side of the 16-bit limit, and 0 is a number but no usable port.
  // "9222 --foo" must be refused as a whole, or the text after the number could add a further
  // browser argument.
  const Case cases[] = {
      {{}, L""},
      {{{L"LUMENO_DEV_REMOTE_DEBUGGING_PORT", L""}}, L""},
      {{{L"LUMENO_DEV_REMOTE_DEBUGGING_PORT", L"9222"}}, L"--remote-debugging-port=9222"},
      {{{L"LUMENO_DEV_REMOTE_DEBUGGING_PORT", L"65535"}}, L"--remote-debugging-port=65535"},
      {{{L"LUMENO_DEV_REMOTE_DEBUGGING_PORT", L"0"}}, std::nullopt},
      {{{L"LUMENO_DEV_REMOTE_DEBUGGING_PORT", L"65536"}}, std::nullopt},
      {{{L"LUMENO_DEV_REMOTE_DEBUGGING_PORT", L"9222 --foo"}}, std::nullopt},
      {{{L"LUMENO_DEV_REMOTE_DEBUGGING_PORT", L"-1"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Copying wide characters one by one into a narrow string works here because the port values
    // are plain ASCII.
    SCOPED_TRACE(c.values.empty() ? "unset"
                                  : std::string(c.values.begin()->second.begin(),
                                                c.values.begin()->second.end()));
    Result<std::wstring> r = dev_browser_arguments(env(c.values));
    if (c.arguments) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.arguments);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, refused);
    }
  }
}

TEST(DevOverrides, RuntimeFolderOnlyWhenAskedAndOnlyAbsolute) {
  struct Case {
    const wchar_t* value;                // LUMENO_DEV_WEBVIEW2_RUNTIME, or unset
    std::optional<std::wstring> folder;  // nothing: refused with the message
  };
  const std::string refused =
      "LUMENO_DEV_WEBVIEW2_RUNTIME must be an absolute Windows path (C:\\... or \\\\server\\...)";
  // Accepted folders must come back unchanged, Cyrillic letters included. The refused ones each
  // miss an absolute form in their own way: no drive at all, a drive without a separator, a single
  // leading backslash that depends on the current drive, and forward slashes, which the check does
  // not take for a drive path.
  const Case cases[] = {
      {nullptr, L""},
      {L"", L""},
      {L"C:\\fake\\120.0.2210.91", L"C:\\fake\\120.0.2210.91"},
      {L"Z:\\home\\Пользователь\\120.0.2210.91", L"Z:\\home\\Пользователь\\120.0.2210.91"},
      {L"\\\\server\\share\\120.0.2210.91", L"\\\\server\\share\\120.0.2210.91"},
      {L"fake\\120.0.2210.91", std::nullopt},
      {L"C:fake", std::nullopt},
      {L"\\fake", std::nullopt},
      {L"C:/fake/120.0.2210.91", std::nullopt},
  };
  for (const Case& c : cases) {
    // Goes through the UTF-8 conversion, unlike the port test, because one value holds Cyrillic
    // letters.
    SCOPED_TRACE(c.value == nullptr ? "unset" : utf16_to_utf8_lossy(c.value));
    std::map<std::wstring, std::wstring> values;
    // A null value leaves the map empty, which keeps "unset" a separate case from "set to an empty
    // text".
    if (c.value != nullptr)
      values[L"LUMENO_DEV_WEBVIEW2_RUNTIME"] = c.value;
    Result<std::wstring> r = dev_runtime_folder(env(values));
    if (c.folder) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.folder);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, refused);
    }
  }
}

}  // namespace
}  // namespace lumeno
