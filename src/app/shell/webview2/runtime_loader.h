// Finding and loading the installed WebView2 Runtime without the SDK's loader DLL: the registry
// names the runtime's versioned folder, whose EBWebView\x64\EmbeddedBrowserWebView.dll is loaded
// by full path and asked for its environment-creation entry point.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/webview2/webview2_abi.h"
#include "core/result.h"

namespace lumeno::webview2 {

using RuntimeVersion = std::array<std::uint32_t, 4>;

struct InstalledRuntime {
  std::wstring folder;    // the versioned folder, as the registry names it
  std::wstring dll_path;  // <folder>\EBWebView\x64\EmbeddedBrowserWebView.dll
  RuntimeVersion version{};
};

// Oldest runtime accepted: the level of the interfaces this program requires.
inline constexpr RuntimeVersion kMinimumRuntimeVersion = {86, 0, 616, 0};

// The stable channel's client-state key; its EBWebView value names the runtime folder.
inline constexpr wchar_t kRuntimeClientStateKey[] =
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// The stable channel's client key, Microsoft's documented way to tell that the runtime is
// installed: its `pv` value is the installed version ("0.0.0.0" or missing: not installed).
inline constexpr wchar_t kRuntimeClientKey[] =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// The failure the caller reports when no usable runtime is installed.
inline constexpr char kRuntimeNotFound[] = "the WebView2 Runtime is not installed";

// Where the runtime's installer puts its versioned folders: machine-wide under Program Files
// (x86), per user under the local application data. Used when a registration names a version
// (pv) but no folder.
struct RuntimeRoots {
  std::wstring machine;  // ...\Microsoft\EdgeWebView\Application
  std::wstring user;
};
[[nodiscard]] RuntimeRoots installed_runtime_roots();

// "a.b.c.d".
[[nodiscard]] std::string version_text(const RuntimeVersion& version);

// "a.b.c.d" -> its four numbers; nothing for any other text.
std::optional<RuntimeVersion> parse_runtime_version(std::wstring_view text);

// The installed runtime of the stable channel: machine-wide first, then per user (32-bit
// registry view, as the runtime's installer writes it). In each hive the client-state EBWebView
// value names the folder; when it names none that holds a runtime (absent, empty, a missing
// folder), the client key's `pv` version inside that hive's root of `roots` does. A folder that is
// not an absolute path, whose last component is not a version, or whose DLL does not exist is
// skipped. Failures: a runtime found only below kMinimumRuntimeVersion: "the WebView2 Runtime X is
// too old; 86.0.616 or newer is needed"; nothing: kRuntimeNotFound. Environment variables and
// policies that redirect the official loader are deliberately not read.
[[nodiscard]] Result<InstalledRuntime> find_installed_runtime(
    const RuntimeRoots& roots = installed_runtime_roots());

// Test build only (LUMENO_DEV_WEBVIEW2_RUNTIME): the runtime in `folder` alone, the registry not
// read, so that a test can put its own runtime in front of one installed machine-wide. The
// folder is checked as a registered one is (absolute, a version as its last component, the
// DLL present, kMinimumRuntimeVersion); the failures are those of find_installed_runtime.
[[nodiscard]] Result<InstalledRuntime> runtime_in_folder(const std::wstring& folder);

// Loads the runtime DLL by its full path (its own dependencies from its folder and System32,
// never from the program's folder) and returns the entry point. The module stays loaded for the
// life of the process: the runtime's objects live in it.
[[nodiscard]] Result<CreateEnvironmentFn> load_runtime(const InstalledRuntime& runtime);

}  // namespace lumeno::webview2
