// Test build only: the release settings that a test run may override through the environment,
// read once at start. Never compiled into LumenoSetup.exe.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "release/release_descriptor.h"

namespace lumeno {

// Looks up one environment variable; nothing when it is not set. process_environment reads the
// process's own (win::environment_variable) and, as every test-build setting does, treats an
// empty variable as not set.
using EnvironmentLookup = std::function<std::optional<std::wstring>(const wchar_t* name)>;
std::optional<std::wstring> process_environment(const wchar_t* name);

// `release` with the overrides applied; an empty variable counts as not set:
//   LUMENO_DEV_RELEASE_BASE_URL   replaces release_base_url (trailing "/" removed)
//   LUMENO_DEV_PORTABLE_SHA256    replaces portable_sha256 (64 lowercase hex)
//   LUMENO_DEV_SYSTEM_SHA256      replaces system_sha256 (64 lowercase hex)
//   LUMENO_DEV_EXTRA_ROOTS_PEM    a Windows path; the file's text is added to extra_roots_pem
// A malformed value or an unreadable PEM file is an error (the program then does not start).
[[nodiscard]] Result<ReleaseDescriptor> with_dev_overrides(ReleaseDescriptor release,
                                                           const EnvironmentLookup& environment);

// The additional browser arguments of the WebView2 runtime that a test asks for:
//   LUMENO_DEV_REMOTE_DEBUGGING_PORT   1 to 65535: "--remote-debugging-port=N", so that a test
//                                      drives the real window's page over the DevTools protocol
//                                      (the browser listens on loopback only)
// Unset or empty: none (the empty text). A malformed value is an error, as above.
[[nodiscard]] Result<std::wstring> dev_browser_arguments(const EnvironmentLookup& environment);

// The runtime folder a test puts in front of the installed runtime:
//   LUMENO_DEV_WEBVIEW2_RUNTIME   an absolute Windows path (drive or UNC) of a runtime's versioned
//                                 folder: the window uses the runtime there and no other
//                                 (webview2::runtime_in_folder), so that a test's own runtime
//                                 stands in on a machine with one installed machine-wide
// Unset or empty: none (the empty text; the installed runtime is looked up). A relative path is an
// error, as above.
[[nodiscard]] Result<std::wstring> dev_runtime_folder(const EnvironmentLookup& environment);

}  // namespace lumeno
