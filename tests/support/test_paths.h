// Paths that the build gives the Windows tests through their environment (Unix paths, which
// Wine reaches through its Z: drive).
#pragma once

#include <cstdlib>
#include <string>

namespace lumeno::testing {

// The Windows form of a Unix path: "/work/x" -> "Z:\work\x". Other paths pass unchanged.
inline std::wstring windows_path(const std::string& unix_path) {
  std::wstring out;
  if (!unix_path.empty() && unix_path[0] == '/')
    out = L"Z:";
  for (char c : unix_path)
    out += c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c));
  return out;
}

// The Windows form of the folder named by environment variable `name` (empty if unset).
inline std::wstring env_dir(const char* name) {
  const char* v = std::getenv(name);
  return v ? windows_path(v) : std::wstring();
}

}  // namespace lumeno::testing
