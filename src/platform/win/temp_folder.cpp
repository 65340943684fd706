#include "platform/win/temp_folder.h"

#include <bcrypt.h>

#include <array>

#include "core/path.h"
#include "core/utf.h"
#include "platform/win/error.h"
#include "platform/win/unique_handle.h"

namespace lumeno::win {

DWORD create_directory_call(const std::wstring& path) {
  return CreateDirectoryW(path.c_str(), nullptr) ? ERROR_SUCCESS : GetLastError();
}

std::wstring random_folder_suffix() {
  static constexpr std::wstring_view kAlphabet =
      L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static_assert(kAlphabet.size() == 62);
  std::wstring out;
  while (out.size() < 6) {
    std::array<UCHAR, 16> random{};
    if (BCryptGenRandom(nullptr, random.data(), static_cast<ULONG>(random.size()),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
      // The system RNG does not fail in practice; a name that is merely unpredictable-ish is
      // still correct here because CreateDirectoryW decides uniqueness.
      const ULONGLONG tick =
          GetTickCount64() ^ (static_cast<ULONGLONG>(GetCurrentProcessId()) << 20);
      for (std::size_t i = 0; i < random.size(); ++i)
        random[i] = static_cast<UCHAR>((tick >> ((i % 8) * 8)) + i * 37);
    }
    for (UCHAR byte : random) {
      // 248 = 4 * 62: rejecting the top values keeps every character equally likely.
      if (byte < 248 && out.size() < 6)
        out += kAlphabet[byte % 62];
    }
  }
  return out;
}

std::string quoted_path(std::wstring_view path) {
  std::string text = utf16_to_utf8_lossy(path);
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\')
      out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Result<std::wstring> create_unique_folder(const std::wstring& parent,
                                          std::wstring_view prefix,
                                          const CreateDirectoryCall& create) {
  for (int attempt = 0; attempt < kMaxUniqueFolderAttempts; ++attempt) {
    std::wstring name(prefix);
    name += random_folder_suffix();
    std::wstring path = join_path(parent, name);
    const DWORD error = create(path);
    if (error == ERROR_SUCCESS)
      return path;
    if (error != ERROR_ALREADY_EXISTS)
      return fail(os_error_text(error) + " at path " + quoted_path(path));
  }
  return fail("too many temporary files exist at path " + quoted_path(parent));
}

Result<std::wstring> user_temp_folder() {
  using GetTempPath2Fn = DWORD(WINAPI*)(DWORD, LPWSTR);
  auto get_temp_path = &GetTempPathW;
  if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
    if (FARPROC proc = GetProcAddress(kernel, "GetTempPath2W"))
      get_temp_path = reinterpret_cast<GetTempPath2Fn>(reinterpret_cast<void*>(proc));
  }
  std::wstring buffer(MAX_PATH + 1, L'\0');
  for (;;) {
    const DWORD len = get_temp_path(static_cast<DWORD>(buffer.size()), buffer.data());
    if (len == 0)
      return last_os_fail();
    if (len < buffer.size()) {
      buffer.resize(len);
      break;
    }
    buffer.resize(len + 1);
  }
  while (buffer.size() > 3 && (buffer.back() == L'\\' || buffer.back() == L'/'))
    buffer.pop_back();
  return buffer;
}

namespace {

void remove_entry(const std::wstring& path, DWORD attributes);

void remove_children(const std::wstring& folder) {
  WIN32_FIND_DATAW data{};
  unique_find find(FindFirstFileExW(join_path(folder, L"*").c_str(), FindExInfoBasic, &data,
                                    FindExSearchNameMatch, nullptr, 0));
  if (!find)
    return;
  do {
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..")
      continue;
    // The attributes come from the directory listing, i.e. they describe the entry itself
    // (a link reports FILE_ATTRIBUTE_REPARSE_POINT), never what a link points to.
    remove_entry(join_path(folder, name), data.dwFileAttributes);
  } while (FindNextFileW(find.get(), &data));
}

void remove_entry(const std::wstring& path, DWORD attributes) {
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A junction, a symbolic link or another reparse point: remove the link only. Both calls
    // act on the link itself and leave its target alone.
    if (folder)
      RemoveDirectoryW(path.c_str());
    else
      DeleteFileW(path.c_str());
    return;
  }
  if (folder) {
    // A folder has one name: clearing its read-only attribute changes nothing elsewhere.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      const DWORD rest = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
      SetFileAttributesW(path.c_str(), rest == 0 ? FILE_ATTRIBUTE_NORMAL : rest);
    }
    remove_children(path);
    RemoveDirectoryW(path.c_str());
  } else if (!DeleteFileW(path.c_str()) && GetLastError() == ERROR_ACCESS_DENIED) {
    delete_ignoring_read_only(path);
  }
}

bool not_found(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

}  // namespace

bool delete_ignoring_read_only(const std::wstring& path) {
  // FileDispositionInfoEx (21) and FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE are of
  // Windows 10 1809+; the headers here declare the class only for newer targets.
  constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
  unique_hfile file(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file)
    return false;
  FILE_DISPOSITION_INFO_EX ex{};
  ex.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
             FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
  if (SetFileInformationByHandle(file.get(), kFileDispositionInfoEx, &ex, sizeof(ex)))
    return true;
  // No such delete here (before Windows 10 1809, Wine): the attribute is cleared through this
  // same handle, so it is the file just looked at, and only when this name is its only one.
  BY_HANDLE_FILE_INFORMATION data{};
  if (!GetFileInformationByHandle(file.get(), &data) || data.nNumberOfLinks != 1 ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0)
    return false;
  FILE_BASIC_INFO basic{};  // zero times: left as they are
  const DWORD rest = data.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  basic.FileAttributes = rest == 0 ? FILE_ATTRIBUTE_NORMAL : rest;
  if (!SetFileInformationByHandle(file.get(), FileBasicInfo, &basic, sizeof(basic)))
    return false;
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition,
                                 sizeof(disposition)))
    return true;
  basic.FileAttributes = data.dwFileAttributes;  // not deleted: as it was
  SetFileInformationByHandle(file.get(), FileBasicInfo, &basic, sizeof(basic));
  return false;
}

bool remove_tree(const std::wstring& path) {
  // GetFileAttributesW reports the entry itself, not the target of a link.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return not_found(GetLastError());
  remove_entry(path, attributes);
  return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES && not_found(GetLastError());
}

}  // namespace lumeno::win
