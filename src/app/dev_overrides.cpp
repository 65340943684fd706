/*
 * Turns environment variables, read through a lookup the caller passes in, into settings for a
 * test run. Release overrides are applied one after another to a by-value copy of the descriptor,
 * and the first bad value returns an error in place of the whole result. The browser port and the
 * runtime folder are separate calls that yield an empty text when nothing is asked for. Taking the
 * lookup as a parameter lets tests supply values without touching the real environment.
 */
#include "app/dev_overrides.h"

#include <cstdint>
#include <utility>

#include "core/text.h"
#include "core/utf.h"
#include "platform/win/environment.h"
#include "platform/win/error.h"
#include "platform/win/prelude.h"
#include "platform/win/unique_handle.h"

namespace lumeno {

namespace {

// Small enough that a file size within it fits the DWORD count ReadFile takes.
constexpr DWORD kMaxPemBytes = 4 * 1024 * 1024;

bool lowercase_digest(std::string_view text) {
  if (text.size() != 64)
    return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

Result<std::string> read_text_file(const std::wstring& path) {
  win::unique_hfile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file)
    return win::last_os_fail();
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size))
    return win::last_os_fail();
  // Checked before the buffer is allocated: 4194304 bytes pass, 4194305 fail.
  if (size.QuadPart > kMaxPemBytes)
    return fail("the file is larger than 4 MiB");
  std::string text(static_cast<std::size_t>(size.QuadPart), '\0');
  DWORD read = 0;
  // An empty file skips the read, leaves `read` at 0 and succeeds with an empty text.
  if (!text.empty() &&
      !ReadFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &read, nullptr))
    return win::last_os_fail();
  // ReadFile may deliver fewer bytes than asked for; the rest of the buffer is still zero bytes
  // and must go.
  text.resize(read);
  return text;
}

// Tests for empty itself because a lookup other than process_environment may return an empty text.
std::optional<std::string> lookup_utf8(const EnvironmentLookup& environment, const wchar_t* name) {
  std::optional<std::wstring> value = environment(name);
  if (!value || value->empty())
    return std::nullopt;
  return utf16_to_utf8_lossy(*value);
}

}  // namespace

std::optional<std::wstring> process_environment(const wchar_t* name) {
  std::optional<std::wstring> value = win::environment_variable(name);
  if (value && value->empty())
    return std::nullopt;
  return value;
}

Result<ReleaseDescriptor> with_dev_overrides(ReleaseDescriptor release,
                                             const EnvironmentLookup& environment) {
  if (auto url = lookup_utf8(environment, L"LUMENO_DEV_RELEASE_BASE_URL")) {
    // The empty check guards back(): a value of "//" is stripped down to nothing.
    while (!url->empty() && url->back() == '/')
      url->pop_back();
    release.release_base_url = std::move(*url);
  }
  if (auto digest = lookup_utf8(environment, L"LUMENO_DEV_PORTABLE_SHA256")) {
    if (!lowercase_digest(*digest))
      return fail("LUMENO_DEV_PORTABLE_SHA256 must be 64 lowercase hexadecimal characters");
    release.portable_sha256 = std::move(*digest);
  }
  if (auto digest = lookup_utf8(environment, L"LUMENO_DEV_SYSTEM_SHA256")) {
    if (!lowercase_digest(*digest))
      return fail("LUMENO_DEV_SYSTEM_SHA256 must be 64 lowercase hexadecimal characters");
    release.system_sha256 = std::move(*digest);
  }
  // The path stays UTF-16 for CreateFileW; the lossy UTF-8 form serves the error message alone.
  if (std::optional<std::wstring> path = environment(L"LUMENO_DEV_EXTRA_ROOTS_PEM");
      path && !path->empty()) {
    Result<std::string> pem = read_text_file(*path);
    if (!pem)
      return fail("LUMENO_DEV_EXTRA_ROOTS_PEM: cannot read " + utf16_to_utf8_lossy(*path) + ": " +
                  pem.error().message);
    // Without this newline, an END line and the next BEGIN line would run together.
    if (!release.extra_roots_pem.empty() && release.extra_roots_pem.back() != '\n')
      release.extra_roots_pem += '\n';
    release.extra_roots_pem += *pem;
  }
  return release;
}

Result<std::wstring> dev_browser_arguments(const EnvironmentLookup& environment) {
  std::optional<std::string> port_text =
      lookup_utf8(environment, L"LUMENO_DEV_REMOTE_DEBUGGING_PORT");
  if (!port_text)
    return std::wstring();
  const std::optional<std::uint16_t> port = parse_port(*port_text);
  if (!port || *port == 0)
    return fail("LUMENO_DEV_REMOTE_DEBUGGING_PORT must be a port number from 1 to 65535");
  return L"--remote-debugging-port=" + std::to_wstring(*port);
}

Result<std::wstring> dev_runtime_folder(const EnvironmentLookup& environment) {
  std::optional<std::wstring> folder = environment(L"LUMENO_DEV_WEBVIEW2_RUNTIME");
  if (!folder || folder->empty())
    return std::wstring();
  // Size is tested first so the indexing stays in range. "C:fake" fails on its third character,
  // since it depends on the drive's current folder.
  const bool drive = folder->size() >= 3 && (*folder)[1] == L':' && (*folder)[2] == L'\\';
  const bool unc = folder->size() >= 3 && (*folder)[0] == L'\\' && (*folder)[1] == L'\\';
  if (!drive && !unc)
    return fail(
        "LUMENO_DEV_WEBVIEW2_RUNTIME must be an absolute Windows path (C:\\... or "
        "\\\\server\\...)");
  return *folder;
}

}  // namespace lumeno
