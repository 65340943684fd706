/*
 * Looks up where the program is installed for the whole machine and tells whether two paths lead
 * to the same folder. A registry view is accepted only after its folder passes the checks on disk;
 * otherwise the next view is tried, and no usable view gives nullopt. The folder comparison opens
 * both paths, so differences in spelling don't matter.
 */
#include "engine/system_update_record.h"

#include <vector>

#include "core/ascii.h"
#include "core/utf.h"
#include "platform/win/unique_handle.h"

namespace lumeno::system_update_detail {
namespace {

std::optional<std::wstring> read_text(HKEY key, const wchar_t* name) {
  std::vector<BYTE> buf(2048);
  for (;;) {
    DWORD type = 0;
    // Set again in each round, because the call overwrites it with the size it found or needs.
    DWORD size = static_cast<DWORD>(buf.size());
    const LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, buf.data(), &size);
    if (status == ERROR_MORE_DATA) {
      buf.resize(size);
      continue;
    }
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ))
      return std::nullopt;
    // `size` counts bytes; stored terminators, one, several or none, are trimmed next.
    std::wstring text(reinterpret_cast<const wchar_t*>(buf.data()), size / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0')
      text.pop_back();
    // The strings of a REG_MULTI_SZ end up in one text, separated by newlines.
    if (type == REG_MULTI_SZ)
      for (wchar_t& c : text)
        if (c == L'\0')
          c = L'\n';
    return text;
  }
}

// Accepts "C:\x" and "\\server\x"; refuses "C:x" and "\x", which depend on the current drive or
// directory.
bool absolute(const std::wstring& p) {
  if (p.size() >= 3 && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/'))
    return true;
  return p.size() >= 2 && (p[0] == L'\\' || p[0] == L'/') && (p[1] == L'\\' || p[1] == L'/');
}

// `folder` must not be empty, as back() is read; the caller's absolute() test ensures that.
bool existing_file(const std::wstring& folder, const wchar_t* name) {
  std::wstring path = folder;
  if (path.back() != L'\\' && path.back() != L'/')
    path += L'\\';
  path += name;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::optional<std::wstring> final_path(const std::wstring& path) {
  // Backup semantics are needed to open a directory; access 0 asks for no read or write rights.
  win::unique_hfile file(CreateFileW(path.c_str(), 0,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file)
    return std::nullopt;
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(file.get(), buf.data(),
                                              static_cast<DWORD>(buf.size()), 0);
    if (n == 0)
      return std::nullopt;
    // On success `n` leaves out the terminator, so it is below the buffer size; otherwise it is
    // the size required.
    if (n < buf.size())
      return std::wstring(buf.data(), n);
    buf.resize(n + 1);
  }
}

}  // namespace

std::optional<MachineRecord> read_machine_record() {
  for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
    win::unique_hkey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                      L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Lumeno", 0,
                      KEY_READ | view, key.put()) != ERROR_SUCCESS)
      continue;
    std::optional<std::wstring> folder = read_text(key.get(), L"InstallLocation");
    if (!folder)
      continue;
    std::size_t begin = 0;
    std::size_t end = folder->size();
    while (begin < end && (*folder)[begin] == L'"')
      ++begin;
    while (end > begin && (*folder)[end - 1] == L'"')
      --end;
    std::wstring path = folder->substr(begin, end - begin);
    if (!absolute(path) || !existing_file(path, L"lumeno.exe") ||
        !existing_file(path, L"uninstall.exe"))
      continue;
    // A missing version doesn't reject the record; it is returned as an empty string.
    const std::optional<std::wstring> version = read_text(key.get(), L"DisplayVersion");
    return MachineRecord{path, version ? utf16_to_utf8_lossy(*version) : std::string()};
  }
  return std::nullopt;
}

bool same_folder(const std::wstring& a, const std::wstring& b) {
  const std::optional<std::wstring> fa = final_path(a);
  const std::optional<std::wstring> fb = final_path(b);
  return fa && fb && ascii_iequals(*fa, *fb);
}

}  // namespace lumeno::system_update_detail
