// The options object handed to the runtime when the environment is created: only when the shell
// has something to say in it (additional browser arguments); otherwise no options are passed.
#pragma once

#include <string>

#include "app/shell/webview2/com_object.h"
#include "app/shell/webview2/webview2_abi.h"

namespace lumeno::webview2 {

// The runtime version our declarations are written for (the oldest runtime we accept), as
// TargetCompatibleBrowserVersion; see kMinimumRuntimeVersion.
inline constexpr wchar_t kTargetCompatibleBrowserVersion[] = L"86.0.616.0";

// An ICoreWebView2EnvironmentOptions with `additional_browser_arguments` (appended by the
// runtime to the browser's command line), the system's language, our target version and no
// single sign-on. The runtime reads it through the getters, each a CoTaskMemAlloc'ed copy.
[[nodiscard]] Microsoft::WRL::ComPtr<ICoreWebView2EnvironmentOptions> make_environment_options(
    std::wstring additional_browser_arguments);

}  // namespace lumeno::webview2
