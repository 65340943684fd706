// Test helpers for discovery under Wine: a unique registry key in both views, and the folder
// trees of temp_tree.h.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win/prelude.h"
#include "platform/win/unique_handle.h"
#include "support/temp_tree.h"
#include "support/test_paths.h"

namespace lumeno::testing {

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
