#include "engine/portable/held_folder.h"

#include <zlib.h>

#include <algorithm>

#include "core/path.h"
#include "core/sha256.h"
#include "core/text.h"
#include "core/utf.h"
#include "engine/portable/package_plan.h"
#include "platform/win/error.h"

namespace lumeno::portable {
namespace {

std::wstring widen_ascii(std::string_view text) {
  return std::wstring(text.begin(), text.end());
}

}  // namespace

std::wstring system_form(std::wstring_view path) {
  std::wstring out(path);
  for (wchar_t& c : out) {
    if (c == L'/')
      c = L'\\';
  }
  return out;
}

// `<folder>\<relative>` for the system.
std::wstring system_path(const std::wstring& folder, std::string_view relative) {
  return join_path(folder, system_form(widen_ascii(relative)));
}

// `<target>\<relative>` as messages show it: the target as written, one backslash (none added
// when the target already ends with a separator), then the relative path as written in the
// file table (forward slashes).
std::string written_path(const std::wstring& target, std::string_view relative) {
  std::string out = utf16_to_utf8_lossy(target);
  if (out.empty() || (out.back() != '\\' && out.back() != '/'))
    out += '\\';
  out += relative;
  return out;
}

// The folder that holds `path` (a path in the system's form); empty when there is none.
std::wstring parent_of(const std::wstring& path) {
  return parent_folder(path).value_or(std::wstring());
}

// Reads into `buffer` until it is full or the file ends; `got` is what was read.
DWORD read_full(const InstallFileSystem& fs,
                const OpenFile& file,
                std::span<std::uint8_t> buffer,
                std::size_t& got) {
  got = 0;
  while (got < buffer.size()) {
    std::size_t n = 0;
    if (const DWORD error = fs.read(file, buffer.subspan(got), n))
      return error;
    if (n == 0)
      break;
    got += n;
  }
  return ERROR_SUCCESS;
}

// Opens and holds the folder `path` for the rest of the run, after checking that it is a real
// folder: neither the handle nor the folder's entry in its parent's listing may report a reparse
// point (a junction, a symbolic link, a mount point; Wine reports a link to a folder only in the
// listing, Windows in both), and the handle must report a folder. A failure names it as `shown`.
// False, with nothing held, when there is nothing at `path`.
Result<bool> hold(const InstallFileSystem& fs,
                  HeldFolders& held,
                  const std::wstring& path,
                  const std::string& shown) {
  if (held.contains(path))
    return true;
  OpenFile folder;
  FileInfo info;
  if (const DWORD error = fs.hold_folder(path, folder, info))
    return is_not_found(error) ? Result<bool>(false) : win::os_fail(error);
  DWORD listed = 0;
  const std::wstring name(last_component(path));
  if (const std::optional<std::wstring> parent = parent_folder(path); parent && !name.empty()) {
    std::vector<FoundEntry> found;
    if (const DWORD error = fs.list(*parent, name, found))
      return win::os_fail(error);
    for (const FoundEntry& entry : found) {
      if (ascii_iequals(entry.name, name))
        listed |= entry.attributes;
    }
  }
  if (((info.attributes | listed) & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return fail(shown + kIsLink);
  if ((info.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return fail(shown + kNotAFolder);
  held.emplace(path, std::move(folder));
  return true;
}

HeldFolder::~HeldFolder() {
  if (lock && lock_left_behind) {
    // Best effort (the handle may lack DELETE access): a lock that stays blocks nothing.
    FILE_DISPOSITION_INFO disposition{TRUE};
    (void)SetFileInformationByHandle(lock.get(), FileDispositionInfo, &disposition,
                                     sizeof disposition);
  }
}

namespace {

// Reads the whole file at `path` in blocks of 64 KiB, handing each to `take`.
template <class Take>
DWORD read_whole(const InstallFileSystem& fs, const std::wstring& path, Take take) {
  OpenFile file;
  if (const DWORD error = fs.open_read(path, file))
    return error;
  std::vector<std::uint8_t> block(kSha256ReadBlockSize);
  for (;;) {
    std::size_t got = 0;
    if (const DWORD error = read_full(fs, file, block, got))
      return error;
    if (got == 0)
      return ERROR_SUCCESS;
    take(ByteView(block.data(), got));
  }
}

}  // namespace

DWORD file_digest(const InstallFileSystem& fs, const std::wstring& path, FileDigest& digest) {
  Sha256 hash;
  const DWORD error = read_whole(fs, path, [&](ByteView bytes) { hash.update(bytes); });
  if (error == ERROR_SUCCESS)
    digest = hash.finish();
  return error;
}

DWORD file_crc32(const InstallFileSystem& fs, const std::wstring& path, std::uint32_t& crc) {
  uLong value = crc32_z(0, nullptr, 0);
  const DWORD error = read_whole(
      fs, path, [&](ByteView bytes) { value = crc32_z(value, bytes.data(), bytes.size()); });
  if (error == ERROR_SUCCESS)
    crc = static_cast<std::uint32_t>(value);
  return error;
}

// The folders of the package table (parents first): "resources", "resources/nebula".
std::vector<std::string_view> table_folders() {
  std::vector<std::string_view> folders;
  for (std::string_view file : kPackageFiles) {
    for (std::size_t slash = file.find('/'); slash != std::string_view::npos;
         slash = file.find('/', slash + 1)) {
      if (std::find(folders.begin(), folders.end(), file.substr(0, slash)) == folders.end())
        folders.push_back(file.substr(0, slash));
    }
  }
  return folders;
}

}  // namespace lumeno::portable
