/*
 * Records one user's installation in the registry so that Windows can list and uninstall it. The
 * quoted uninstall command is built first, then the key is created or opened, then the text values
 * and two numeric flags are written through two small helpers. The helpers hand back the raw
 * status, and the caller turns the first failure into an error and stops.
 */
#include "engine/registration.h"

#include <cstdint>

#include "core/path.h"
#include "core/utf.h"
#include "platform/win/error.h"
#include "platform/win/unique_handle.h"

namespace lumeno {
namespace {

// The display form of a path: an unpaired surrogate becomes U+FFFD.
std::wstring display_text(const std::wstring& path) {
  return utf8_to_utf16(utf16_to_utf8_lossy(path));
}

// "Lumeno" has 6 units, so (6 + 1) * 2 = 14 bytes are stored.
LSTATUS set_text(HKEY key, const wchar_t* name, const std::wstring& text) {
  // UTF-16 with its one terminating NUL; the size counts that NUL.
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

LSTATUS set_dword(HKEY key, const wchar_t* name, std::uint32_t value) {
  // REG_DWORD data is little-endian, lowest byte first: 1 is stored as 01 00 00 00.
  const BYTE data[4] = {static_cast<BYTE>(value & 0xFF), static_cast<BYTE>((value >> 8) & 0xFF),
                        static_cast<BYTE>((value >> 16) & 0xFF),
                        static_cast<BYTE>((value >> 24) & 0xFF)};
  return RegSetValueExW(key, name, 0, REG_DWORD, data, sizeof data);
}

}  // namespace

Result<> register_user_install(const std::wstring& target, const std::string& version) {
  // The quotes keep a folder with spaces together as one program path. Only the uninstall commands
  // use the display form; InstallLocation and DisplayIcon keep the path's original units.
  const std::wstring uninstall = L"\"" + display_text(join_path(target, L"uninstall.exe")) + L"\"";

  win::unique_hkey key;
  const std::wstring subkey(kUserUninstallKey);
  LSTATUS status =
      RegCreateKeyExW(HKEY_CURRENT_USER, subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, key.put(), nullptr);
  if (status != ERROR_SUCCESS)
    return win::os_fail(static_cast<DWORD>(status));

  struct Text {
    const wchar_t* name;
    std::wstring data;
  };
  const Text texts[] = {
      {L"DisplayName", L"Lumeno (для текущего пользователя)"},
      {L"DisplayVersion", utf8_to_utf16(version)},
      {L"Publisher", L"Lumeno"},
      {L"InstallLocation", target},
      {L"DisplayIcon", join_path(target, L"lumeno.exe")},
      {L"UninstallString", uninstall},
      {L"QuietUninstallString", uninstall + L" /S"},
  };
  for (const Text& t : texts) {
    // Registry calls return their error code directly, so the status itself is passed on.
    status = set_text(key.get(), t.name, t.data);
    if (status != ERROR_SUCCESS)
      return win::os_fail(static_cast<DWORD>(status));
  }
  for (const wchar_t* name : {L"NoModify", L"NoRepair"}) {
    status = set_dword(key.get(), name, 1);
    if (status != ERROR_SUCCESS)
      return win::os_fail(static_cast<DWORD>(status));
  }
  return {};
}

}  // namespace lumeno
