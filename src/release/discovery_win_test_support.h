// Test helpers for discovery under Wine: a fresh folder tree, files in it, a unique registry key
// in both views, and the links folder the build made.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win/prelude.h"
#include "platform/win/unique_handle.h"
#include "support/test_paths.h"

namespace lumeno::testing {

inline std::wstring unique_suffix() {
  static LONG counter = 0;
  LARGE_INTEGER ticks{};
  QueryPerformanceCounter(&ticks);
  return std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(ticks.QuadPart) + L"-" +
         std::to_wstring(InterlockedIncrement(&counter));
}

// A fresh folder under %TEMP% (or under `parent`), removed with its contents at the end; the
// current directory is put back too.
struct TempTree {
  std::wstring root;
  std::wstring saved_cwd;
  explicit TempTree(std::wstring parent = {}) {
    if (parent.empty()) {
      wchar_t temp[MAX_PATH + 1];
      GetTempPathW(MAX_PATH + 1, temp);
      parent = temp;
    }
    if (parent.back() != L'\\')
      parent += L'\\';
    root = parent + L"lumeno-discovery-" + unique_suffix();
    std::filesystem::create_directories(root);
    wchar_t cwd[MAX_PATH + 1];
    GetCurrentDirectoryW(MAX_PATH + 1, cwd);
    saved_cwd = cwd;
  }
  ~TempTree() {
    SetCurrentDirectoryW(saved_cwd.c_str());
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  std::wstring path(const std::wstring& rel) const { return root + L"\\" + rel; }
  std::wstring dir(const std::wstring& rel) const {
    std::filesystem::create_directories(path(rel));
    return path(rel);
  }
  std::wstring file(const std::wstring& rel) const {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    std::ofstream(std::filesystem::path(path(rel))) << "stub";
    return path(rel);
  }
  // A folder with lumeno.exe (and uninstall.exe when `machine`).
  std::wstring install(const std::wstring& rel, bool machine = false) const {
    file(rel + L"\\lumeno.exe");
    if (machine)
      file(rel + L"\\uninstall.exe");
    return path(rel);
  }
};

// A unique key below HKLM\SOFTWARE\LumenoTests, written in either view and removed from both at
// the end.
struct MachineKey {
  std::wstring path = L"SOFTWARE\\LumenoTests\\discovery-" + unique_suffix() + L"\\Lumeno";
  std::wstring parent = path.substr(0, path.rfind(L'\\'));

  ~MachineKey() {
    for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
      win::unique_hkey key;
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, parent.c_str(), 0, KEY_ALL_ACCESS | view, key.put()) ==
          ERROR_SUCCESS) {
        RegDeleteTreeW(key.get(), nullptr);
        key.reset();
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, parent.c_str(), view, 0);
      }
    }
  }
  win::unique_hkey create(REGSAM view) const {
    win::unique_hkey key;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS | view, nullptr, key.put(), nullptr),
              ERROR_SUCCESS);
    return key;
  }
};

inline void set_value(HKEY key, const wchar_t* name, DWORD type, std::wstring_view units) {
  ASSERT_EQ(RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(units.data()),
                           static_cast<DWORD>(units.size() * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

// A REG_SZ-style text with its terminating NUL.
inline std::wstring sz(std::wstring text) {
  text.push_back(L'\0');
  return text;
}

}  // namespace lumeno::testing
