// The names of what an interrupted portable update leaves in its installation folder: the
// staging folder `.lumeno-update-XXXXXX` (6 letters or digits) with its journal file. The
// installation makes and repairs them (engine/portable); discovery counts a folder that holds
// one as an installation even when lumeno.exe is missing from it, since the repair of that
// folder puts lumeno.exe back (portable: no Windows headers).
#pragma once

#include <algorithm>
#include <string_view>

namespace lumeno {

inline constexpr std::wstring_view kStagingPrefix = L".lumeno-update-";
inline constexpr std::wstring_view kJournalName = L"journal";

// Whether `name` is one of the staging folders' names: the prefix and 6 of A-Z, a-z, 0-9.
inline bool is_staging_name(std::wstring_view name) {
  if (name.size() != kStagingPrefix.size() + 6 || !name.starts_with(kStagingPrefix))
    return false;
  return std::all_of(
      name.begin() + static_cast<std::ptrdiff_t>(kStagingPrefix.size()), name.end(), [](wchar_t c) {
        return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9');
      });
}

}  // namespace lumeno
