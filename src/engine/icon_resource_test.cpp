// The program's own application icon is the same lumeno-orbita.ico: its icon group lists the
// ten sizes, and each image resource holds the same PNG bytes as the embedded icon file.
#include <gtest/gtest.h>

#include <string>

#include "engine/icon.h"
#include "platform/win/unique_handle.h"
#include "resource_ids.h"
#include "support/test_paths.h"

namespace lumeno {
namespace {

std::uint32_t u16(const BYTE* p) {
  return p[0] | (p[1] << 8);
}
std::uint32_t u32(const BYTE* p) {
  return u16(p) | (u16(p + 2) << 16);
}

TEST(IconResource, ApplicationIconIsTheEmbeddedIcon) {
  const std::wstring exe = testing::env_dir("LUMENO_BINARY_DIR") + L"\\bin\\LumenoSetup.exe";
  win::unique_hmodule module(LoadLibraryExW(
      exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
  ASSERT_TRUE(module) << GetLastError();
  HRSRC group = FindResourceW(module.get(), MAKEINTRESOURCEW(IDI_APP), RT_GROUP_ICON);
  ASSERT_TRUE(group);
  const auto* dir = static_cast<const BYTE*>(LockResource(LoadResource(module.get(), group)));
  ASSERT_TRUE(dir);
  ASSERT_EQ(u16(dir + 4), 10u);

  const ByteView ico = lumeno_icon();
  for (std::size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE("image " + std::to_string(i + 1));
    const BYTE* entry = dir + 6 + 14 * i;  // GRPICONDIRENTRY: 14 bytes, the id last
    const BYTE* file_entry = ico.data() + 6 + 16 * i;
    EXPECT_EQ(entry[0], file_entry[0]);  // width
    EXPECT_EQ(entry[1], file_entry[1]);  // height
    const std::uint32_t size = u32(entry + 8);
    EXPECT_EQ(size, u32(file_entry + 8));
    HRSRC image = FindResourceW(module.get(), MAKEINTRESOURCEW(u16(entry + 12)), RT_ICON);
    ASSERT_TRUE(image);
    ASSERT_EQ(SizeofResource(module.get(), image), size);
    const auto* bytes = static_cast<const BYTE*>(LockResource(LoadResource(module.get(), image)));
    const ByteView png = ico.subspan(u32(file_entry + 12), u32(file_entry + 8));
    EXPECT_TRUE(std::equal(png.begin(), png.end(), bytes));
  }
}

}  // namespace
}  // namespace lumeno
