/*
 * Creates a directory with an access list of its own: the process token yields the user's SID, the
 * SID is put into an SDDL string, and the descriptor parsed from that goes to CreateDirectoryW, so
 * the list applies from the folder's first moment.
 */
#include "engine/system_update_folder.h"

#include <algorithm>
#include <vector>

#include <sddl.h>

#include "platform/win/unique_handle.h"

namespace lumeno::system_update_detail {

std::wstring private_folder_sddl(std::wstring_view user_sid) {
  return L"D:P(A;OICI;FA;;;" + std::wstring(user_sid) + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
}

std::wstring current_user_sid(DWORD* error) {
  win::unique_handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) {
    *error = GetLastError();
    return {};
  }
  DWORD size = 0;
  // Expected to fail: with no buffer it only reports the size needed for the second call.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(std::max<DWORD>(size, sizeof(TOKEN_USER)));
  if (!GetTokenInformation(token.get(), TokenUser, buf.data(), static_cast<DWORD>(buf.size()),
                           &size)) {
    *error = GetLastError();
    return {};
  }
  win::unique_local_memory<wchar_t> sid;
  // The SID lies inside `buf`, behind the TOKEN_USER, so `buf` must outlive this conversion.
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, sid.put())) {
    *error = GetLastError();
    return {};
  }
  return std::wstring(sid.get());
}

DWORD create_private_folder(const std::wstring& path) {
  DWORD error = ERROR_SUCCESS;
  const std::wstring sid = current_user_sid(&error);
  if (sid.empty())
    return error;
  win::unique_local_memory<void> descriptor;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          private_folder_sddl(sid).c_str(), SDDL_REVISION_1, descriptor.put(), nullptr))
    return GetLastError();
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  // An existing path fails with ERROR_ALREADY_EXISTS, so a folder made by others is not adopted.
  return CreateDirectoryW(path.c_str(), &attributes) ? ERROR_SUCCESS : GetLastError();
}

}  // namespace lumeno::system_update_detail
