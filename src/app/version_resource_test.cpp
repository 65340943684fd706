// The identity of both executables as Windows sees it: version resource, manifest, icon; and
// the product binary carries nothing of the test build. The version is project(VERSION) of
// CMakeLists.txt, which the build hands to the resource script as lumeno_version.h.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lumeno_version.h"
#include "platform/win/prelude.h"
#include "platform/win/unique_handle.h"
#include "support/test_paths.h"

namespace lumeno {
namespace {

// The order matters: the last test takes index 0 as the product binary and index 1 as the test
// build.
const wchar_t* const kExes[] = {L"LumenoSetup.exe", L"LumenoSetup-dev.exe"};

// The text the resource must show, built from the numbers (so text and numbers agree):
// "0.2.10" is 0.2.10.0.
constexpr DWORD kVersionMS = (LUMENO_VERSION_MAJOR << 16) | LUMENO_VERSION_MINOR;
// Each DWORD packs two 16-bit parts and the fourth part is fixed at 0, so 0.2.10 gives 0x00000002
// here above and 0x000A0000 below.
constexpr DWORD kVersionLS = (LUMENO_VERSION_PATCH << 16) | 0u;
const std::wstring kVersion = std::to_wstring(LUMENO_VERSION_MAJOR) + L"." +
                              std::to_wstring(LUMENO_VERSION_MINOR) + L"." +
                              std::to_wstring(LUMENO_VERSION_PATCH);

std::wstring exe_path(const wchar_t* name) {
  return testing::env_dir("LUMENO_EXE_DIR") + L"\\" + name;
}

// Looks up one string of the version block. A missing key comes back as a marker text, so the
// caller's comparison fails with a readable message instead of reading a null pointer.
std::wstring query_string(const std::vector<char>& info, const std::wstring& key) {
  void* value = nullptr;
  UINT len = 0;
  // The table name is the language and code page in hexadecimal, 0000 and 04b0: the same pair the
  // test expects under Translation.
  std::wstring path = L"\\StringFileInfo\\000004b0\\" + key;
  if (!VerQueryValueW(info.data(), path.c_str(), &value, &len) || value == nullptr)
    return L"<missing>";
  // VerQueryValueW points into `info`, so the text is copied out, up to its terminating null.
  return std::wstring(static_cast<const wchar_t*>(value));
}

TEST(Identity, VersionResourceOfBothExecutables) {
  for (const wchar_t* exe : kExes) {
    SCOPED_TRACE(exe == kExes[0] ? "LumenoSetup.exe" : "LumenoSetup-dev.exe");
    const std::wstring path = exe_path(exe);
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    // A size of 0 means the call failed; stopping here keeps the later queries off an empty
    // buffer.
    ASSERT_GT(size, 0u) << "no version resource, error " << GetLastError();
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

    EXPECT_EQ(query_string(info, L"CompanyName"), L"kovel");
    EXPECT_EQ(query_string(info, L"FileDescription"), L"Lumeno Setup");
    EXPECT_EQ(query_string(info, L"FileVersion"), kVersion);
    EXPECT_EQ(query_string(info, L"ProductName"), L"Lumeno Setup");
    EXPECT_EQ(query_string(info, L"ProductVersion"), kVersion);

    struct LangCodepage {
      WORD language, codepage;
    }* translation = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &len));
    // The length is in bytes, so this demands exactly one language and code page pair before it is
    // read.
    ASSERT_EQ(len, sizeof(LangCodepage));
    EXPECT_EQ(translation->language, 0x0000);
    EXPECT_EQ(translation->codepage, 0x04b0);

    VS_FIXEDFILEINFO* fixed = nullptr;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
    // The fixed block stores the version as numbers, separately from the strings above, so the two
    // could disagree and both are compared.
    EXPECT_EQ(fixed->dwFileVersionMS, kVersionMS);
    EXPECT_EQ(fixed->dwFileVersionLS, kVersionLS);
    EXPECT_EQ(fixed->dwProductVersionMS, kVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, kVersionLS);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  }
}

// Returns the embedded manifest as raw text, or a marker in angle brackets that the callers'
// searches for required text cannot match.
std::string manifest_of(const std::wstring& path) {
  // Loading as a data file maps the executable for resource access without running any of its
  // code.
  win::unique_hmodule module(LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
  if (!module)
    return "<cannot load>";
  // Type 24 is RT_MANIFEST, and 1 is the ID under which an executable's own manifest is stored.
  HRSRC res = FindResourceW(module.get(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  if (res == nullptr)
    return "<no manifest>";
  HGLOBAL data = LoadResource(module.get(), res);
  // The resource has no terminating null to rely on, so its size sets the length. The bytes are
  // copied while the module is still loaded.
  return std::string(static_cast<const char*>(LockResource(data)),
                     SizeofResource(module.get(), res));
}

TEST(Identity, ManifestAsksForCommonControls6AndNoElevationAndHasAnIcon) {
  for (const wchar_t* exe : kExes) {
    const std::wstring path = exe_path(exe);
    const std::string manifest = manifest_of(path);
    // A literal search: a different attribute order or spacing in the manifest fails it, even
    // where the XML means the same.
    EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""),
              std::string::npos)
        << manifest;
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos) << manifest;
    // This also rules out dpiAwareness, which starts with the same letters. A marker from
    // manifest_of would pass here, but not the two checks before it.
    EXPECT_EQ(manifest.find("dpiAware"), std::string::npos) << "DPI awareness is set at run time";

    win::unique_hmodule module(LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
    ASSERT_TRUE(module);
    EXPECT_NE(FindResourceW(module.get(), MAKEINTRESOURCEW(1), RT_GROUP_ICON), nullptr);
  }
}

TEST(Identity, ProductBinaryCarriesNothingOfTheTestBuild) {
  std::ifstream release(std::filesystem::path(exe_path(kExes[0])), std::ios::binary);
  ASSERT_TRUE(release.good());
  std::string bytes((std::istreambuf_iterator<char>(release)), std::istreambuf_iterator<char>());
  // An empty or cut-off read would pass the "not found" checks below without proving anything.
  ASSERT_GT(bytes.size(), 1000u);
  // The test build's variables, and the switch that opens the runtime to the DevTools protocol,
  // in either encoding. The test build holds both (as UTF-16), so the search is shown to work.
  std::ifstream dev(std::filesystem::path(exe_path(kExes[1])), std::ios::binary);
  // No separate check that this file opened: if it did not, the string stays empty and the last
  // expectation in the loop fails.
  std::string dev_bytes((std::istreambuf_iterator<char>(dev)), std::istreambuf_iterator<char>());
  for (const std::string text : {"LUMENO_DEV_", "--remote-debugging-port="}) {
    SCOPED_TRACE(text);
    std::string wide;  // the same text as UTF-16
    // ASCII in little-endian UTF-16 is the character followed by a zero byte, so "L" becomes 4C
    // 00. The braces build a two-character string that keeps the zero.
    for (char c : text)
      wide += std::string{c, '\0'};
    EXPECT_EQ(bytes.find(text), std::string::npos);
    EXPECT_EQ(bytes.find(wide), std::string::npos);
    EXPECT_NE(dev_bytes.find(wide), std::string::npos);
  }
}

}  // namespace
}  // namespace lumeno
