// Reading and writing whole files in the Windows tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "platform/win/prelude.h"

namespace lumeno::testing {

// The file's bytes as they are on disk; empty when it cannot be opened.
inline std::string read_file(const std::wstring& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The same bytes as Bytes.
inline Bytes read_bytes(const std::wstring& path) {
  const std::string text = read_file(path);
  return Bytes(text.begin(), text.end());
}

// Replaces the file with `bytes`; a failure fails the test.
inline void write_file(const std::wstring& path, std::string_view bytes) {
  std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out) << "cannot create the file";
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  ASSERT_TRUE(out) << "cannot write the file";
}

inline bool exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace lumeno::testing
