// A fresh folder tree under %TEMP% for one test, with files and folders made in it on request;
// removed with its contents at the end, and the current directory put back.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/win/prelude.h"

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

}  // namespace lumeno::testing
