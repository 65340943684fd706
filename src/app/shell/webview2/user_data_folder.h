// The runtime's user-data folder: a new folder under %TEMP% per run, removed at exit, so that
// nothing of the browser profile stays on the machine and nothing is written beside the program.
#pragma once

#include <string>

#include "core/result.h"

namespace lumeno::webview2 {

// Creates a new, empty folder "<TEMP>\LumenoSetup.WebView2.<pid>.<n>" and returns its path.
[[nodiscard]] Result<std::wstring> create_user_data_folder();

// Removes `folder` and everything below it; links inside are removed, never followed.
// True when the folder is gone afterwards.
bool remove_tree(const std::wstring& folder);

}  // namespace lumeno::webview2
