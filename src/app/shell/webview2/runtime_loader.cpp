#include "app/shell/webview2/runtime_loader.h"

#include <vector>

#include "platform/win/error.h"

namespace lumeno::webview2 {
namespace {

std::optional<std::wstring> read_folder_value(HKEY root) {
  DWORD size = 0;
  const DWORD flags = RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY;
  if (RegGetValueW(root, kRuntimeClientStateKey, L"EBWebView", flags, nullptr, nullptr, &size) !=
          ERROR_SUCCESS ||
      size < sizeof(wchar_t))
    return std::nullopt;
  std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1);
  DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  if (RegGetValueW(root, kRuntimeClientStateKey, L"EBWebView", flags, nullptr, buffer.data(),
                   &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  std::wstring value(buffer.data());
  while (!value.empty() && (value.back() == L'\\' || value.back() == L'/'))
    value.pop_back();
  return value;
}

// A drive path ("C:\...") or a UNC path ("\\server\share\..."): never relative to a folder the
// process happens to be in.
bool is_absolute(std::wstring_view path) {
  if (path.size() >= 3 && path[1] == L':' && path[2] == L'\\')
    return true;
  return path.size() >= 3 && path[0] == L'\\' && path[1] == L'\\';
}

std::optional<InstalledRuntime> runtime_at(const std::wstring& folder) {
  if (!is_absolute(folder))
    return std::nullopt;
  size_t slash = folder.find_last_of(L"\\/");
  auto version = parse_runtime_version(std::wstring_view(folder).substr(slash + 1));
  if (!version || *version < kMinimumRuntimeVersion)
    return std::nullopt;
  std::wstring dll = folder + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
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
    if (last != (end == std::wstring_view::npos))
      return std::nullopt;
    std::wstring_view digits = text.substr(pos, last ? std::wstring_view::npos : end - pos);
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

Result<InstalledRuntime> find_installed_runtime() {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    if (auto folder = read_folder_value(root)) {
      if (auto runtime = runtime_at(*folder))
        return *runtime;
    }
  }
  return fail(kRuntimeNotFound);
}

Result<CreateEnvironmentFn> load_runtime(const InstalledRuntime& runtime) {
  HMODULE module = LoadLibraryExW(runtime.dll_path.c_str(), nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr)
    return fail("cannot load the WebView2 Runtime: " + win::os_error_text(GetLastError()));
  auto entry = reinterpret_cast<CreateEnvironmentFn>(
      reinterpret_cast<void*>(GetProcAddress(module, kCreateEnvironmentExport)));
  if (entry == nullptr) {
    DWORD error = GetLastError();
    FreeLibrary(module);
    return fail("cannot load the WebView2 Runtime: " + win::os_error_text(error));
  }
  return entry;
}

}  // namespace lumeno::webview2
