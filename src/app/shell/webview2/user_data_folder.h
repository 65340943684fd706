// The runtime's user-data folder: a new folder under %TEMP% per run, removed at exit, so that
// nothing of the browser profile stays on the machine and nothing is written beside the program.
// A run that could not remove its folder (killed, or the browser held it too long) leaves it
// behind; the next run removes such folders of processes that no longer run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/win/prelude.h"

namespace lumeno::webview2 {

inline constexpr wchar_t kUserDataFolderPrefix[] = L"LumenoSetup.WebView2.";

// Creates a new, empty folder "<TEMP>\LumenoSetup.WebView2.<pid>.<random>" and returns its path.
[[nodiscard]] Result<std::wstring> create_user_data_folder();

// The process id in a user-data folder's name ("LumenoSetup.WebView2.<pid>.<letters and
// digits>"); nothing for any other name.
[[nodiscard]] std::optional<DWORD> user_data_folder_owner(std::wstring_view name);

// Removes, in `temp`, the user-data folders whose process no longer runs (a folder that is a
// link is removed as a link; nothing is followed). Folders of running processes stay. Returns
// the paths removed.
std::vector<std::wstring> remove_stale_user_data_folders(const std::wstring& temp);

}  // namespace lumeno::webview2
