/*
 * Locates a WebView2 Runtime on disk and loads its DLL. The search takes a candidate folder from
 * each registry hive, and runtime_at() accepts it only if the path is absolute, ends in a version
 * and contains the DLL. The version is then compared with the minimum, and the resulting
 * InstalledRuntime is what load_runtime() needs to obtain the entry point. A folder given directly
 * passes through the same checks without the registry.
 */
#include "app/shell/webview2/runtime_loader.h"

#include <shlobj.h>

#include <vector>

#include "core/path.h"
#include "platform/win/error.h"
#include "platform/win/unique_handle.h"

namespace lumeno::webview2 {
namespace {

std::optional<std::wstring> read_value(HKEY root, const wchar_t* key, const wchar_t* name) {
  DWORD size = 0;
  // Only REG_SZ values are accepted, and the WOW6432 flag selects the 32-bit view even in a 64-bit
  // process.
  const DWORD flags = RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY;
  if (RegGetValueW(root, key, name, flags, nullptr, nullptr, &size) != ERROR_SUCCESS ||
      size < sizeof(wchar_t))
    return std::nullopt;
  // The first call reports the size in bytes, the vector counts characters: 22 bytes give 11
  // characters plus one spare. If the value outgrows the buffer before the second call, that call
  // fails and the value counts as absent.
  std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1);
  DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  if (RegGetValueW(root, key, name, flags, nullptr, buffer.data(), &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(buffer.data());
}

// The runtime's folder as this hive's client-state EBWebView value names it.
std::optional<std::wstring> ebwebview_folder(HKEY root) {
  auto folder = read_value(root, kRuntimeClientStateKey, L"EBWebView");
  if (!folder)
    return std::nullopt;
  // With a trailing separator the last path component would be empty and would not parse as a
  // version. An empty result is turned down later by runtime_at().
  while (!folder->empty() && (folder->back() == L'\\' || folder->back() == L'/'))
    folder->pop_back();
  return folder;
}

// The runtime's folder from this hive's installed version (pv): that version's folder inside
// the installer's root folder for this hive.
std::optional<std::wstring> version_folder(HKEY root, const std::wstring& install_root) {
  auto pv = read_value(root, kRuntimeClientKey, L"pv");
  if (!pv || install_root.empty())
    return std::nullopt;
  auto version = parse_runtime_version(*pv);
  if (!version || *version == RuntimeVersion{})
    return std::nullopt;  // "0.0.0.0": registered, not installed
  return join_path(install_root, *pv);
}

std::wstring known_folder(REFKNOWNFOLDERID id) {
  win::unique_cotaskmem<wchar_t> path;
  // The holder frees the path on every return; the shell requires that even when the call fails.
  if (FAILED(SHGetKnownFolderPath(id, 0, nullptr, path.put())) || !path)
    return {};
  return path.get();
}

// A drive path ("C:\...") or a UNC path ("\\server\share\..."): never relative to a folder the
// process happens to be in.
bool is_absolute(std::wstring_view path) {
  // "C:folder" does not pass, because without the backslash it is relative to the current
  // directory of that drive.
  if (path.size() >= 3 && path[1] == L':' && path[2] == L'\\')
    return true;
  return path.size() >= 3 && path[0] == L'\\' && path[1] == L'\\';
}

// The runtime in `folder`, whatever its version; nothing when the folder is not one.
std::optional<InstalledRuntime> runtime_at(const std::wstring& folder) {
  if (!is_absolute(folder))
    return std::nullopt;
  size_t slash = folder.find_last_of(L"\\/");
  // The absolute-path check above guarantees a backslash, so slash is a real position here.
  auto version = parse_runtime_version(std::wstring_view(folder).substr(slash + 1));
  if (!version)
    return std::nullopt;
  std::wstring dll = join_path(folder, L"EBWebView\\x64\\EmbeddedBrowserWebView.dll");
  DWORD attributes = GetFileAttributesW(dll.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return std::nullopt;
  return InstalledRuntime{folder, std::move(dll), *version};
}

}  // namespace

std::optional<RuntimeVersion> parse_runtime_version(std::wstring_view text) {
  RuntimeVersion version{};
  size_t pos = 0;
  for (size_t part = 0; part < version.size(); ++part) {
    const bool last = part + 1 == version.size();
    const size_t end = text.find(L'.', pos);
    // Exactly the last part must have no dot after it. "1.2.3" fails at its third part, where no
    // dot follows, and "1.2.3.4.5" at its fourth, where one does.
    if (last != (end == std::wstring_view::npos))
      return std::nullopt;
    std::wstring_view digits = text.substr(pos, last ? std::wstring_view::npos : end - pos);
    // Nine digits give at most 999999999, which fits in 32 bits, so the sum below cannot overflow.
    if (digits.empty() || digits.size() > 9)
      return std::nullopt;
    std::uint32_t value = 0;
    for (wchar_t c : digits) {
      if (c < L'0' || c > L'9')
        return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - L'0');
    }
    version[part] = value;
    pos = end + 1;
  }
  return version;
}

RuntimeRoots installed_runtime_roots() {
  const std::wstring below = L"\\Microsoft\\EdgeWebView\\Application";
  std::wstring machine = known_folder(FOLDERID_ProgramFilesX86);
  std::wstring user = known_folder(FOLDERID_LocalAppData);
  // An unknown folder stays empty instead of becoming a path that starts at "\Microsoft";
  // version_folder() gives up on an empty root.
  return {machine.empty() ? machine : machine + below, user.empty() ? user : user + below};
}

std::string version_text(const RuntimeVersion& version) {
  return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
         std::to_string(version[2]) + "." + std::to_string(version[3]);
}

namespace {

Result<InstalledRuntime> too_old_failure(const RuntimeVersion& version) {
  return fail("the WebView2 Runtime " + version_text(version) + " is too old; " +
              std::to_string(kMinimumRuntimeVersion[0]) + "." +
              std::to_string(kMinimumRuntimeVersion[1]) + "." +
              std::to_string(kMinimumRuntimeVersion[2]) + " or newer is needed");
}

}  // namespace

Result<InstalledRuntime> runtime_in_folder(const std::wstring& folder) {
  std::wstring trimmed = folder;
  while (!trimmed.empty() && (trimmed.back() == L'\\' || trimmed.back() == L'/'))
    trimmed.pop_back();
  std::optional<InstalledRuntime> runtime = runtime_at(trimmed);
  if (!runtime)
    return fail(kRuntimeNotFound);
  if (runtime->version < kMinimumRuntimeVersion)
    return too_old_failure(runtime->version);
  return *runtime;
}

Result<InstalledRuntime> find_installed_runtime(const RuntimeRoots& roots) {
  std::optional<RuntimeVersion> too_old;
  const std::pair<HKEY, const std::wstring*> hives[] = {{HKEY_LOCAL_MACHINE, &roots.machine},
                                                        {HKEY_CURRENT_USER, &roots.user}};
  for (const auto& [root, install_root] : hives) {
    // EBWebView first; the documented version value when that names no runtime (absent,
    // empty, or a folder without one).
    std::optional<InstalledRuntime> runtime;
    if (auto folder = ebwebview_folder(root))
      runtime = runtime_at(*folder);
    // The pv fallback runs only when EBWebView led to no runtime. One that was found but is too
    // old does not trigger it.
    if (!runtime) {
      if (auto folder = version_folder(root, *install_root))
        runtime = runtime_at(*folder);
    }
    if (!runtime)
      continue;
    if (runtime->version < kMinimumRuntimeVersion) {
      // Keeps the newest rejected version for the message while the search goes on: with 84
      // machine-wide and 85 per user, the failure names 85.
      if (!too_old || *too_old < runtime->version)
        too_old = runtime->version;
      continue;
    }
    return *runtime;
  }
  if (too_old)
    return too_old_failure(*too_old);
  return fail(kRuntimeNotFound);
}

Result<CreateEnvironmentFn> load_runtime(const InstalledRuntime& runtime) {
  // These search flags need a full path, which runtime_at() ensures by building dll_path from an
  // absolute folder.
  win::unique_hmodule module(
      LoadLibraryExW(runtime.dll_path.c_str(), nullptr,
                     LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (!module)
    return fail("cannot load the WebView2 Runtime: " + win::os_error_text(GetLastError()));
  // The cast goes through void* because GetProcAddress returns a generic function pointer type
  // unrelated to the entry point's signature.
  auto entry = reinterpret_cast<CreateEnvironmentFn>(
      reinterpret_cast<void*>(GetProcAddress(module.get(), kCreateEnvironmentExport)));
  if (entry == nullptr)
    return fail("cannot load the WebView2 Runtime: " + win::os_error_text(GetLastError()));
  // The runtime stays loaded for the rest of the process: the entry point lives in it.
  module.release();
  return entry;
}

}  // namespace lumeno::webview2
