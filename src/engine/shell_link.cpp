#include "engine/shell_link.h"

#include <array>
#include <vector>

#include "core/text.h"

namespace lumeno {
namespace {

constexpr std::uint32_t kHeaderSize = 0x4C;
// 00021401-0000-0000-C000-000000000046, in the byte order of a GUID on disk.
constexpr std::array<std::uint8_t, 16> kLinkClsid = {
    0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// The computer folder, 20D04FE0-3AEA-1069-A2D8-08002B30309D.
constexpr std::array<std::uint8_t, 16> kComputerClsid = {
    0xE0, 0x4F, 0xD0, 0x20, 0xEA, 0x3A, 0x69, 0x10, 0xA2, 0xD8, 0x08, 0x00, 0x2B, 0x30, 0x30, 0x9D};
constexpr std::uint8_t kRootItemType = 0x1F;  // a root folder identified by CLSID
constexpr std::uint8_t kComputerSortIndex = 0x50;
constexpr std::uint8_t kDriveItemType = 0x2F;  // a volume, named "X:\"
constexpr std::size_t kDriveItemSize = 25;
constexpr std::uint8_t kFolderItemType = 0x31;     // file-system folder
constexpr std::uint8_t kFileItemType = 0x32;       // file-system file
constexpr std::uint16_t kFolderAttributes = 0x10;  // FILE_ATTRIBUTE_DIRECTORY
constexpr std::uint16_t kFileAttributes = 0x20;    // FILE_ATTRIBUTE_ARCHIVE
// The extension block of a file-system item that carries its UTF-16 long name. Version 3 is
// the oldest form with a long name: every shell reads it, Wine's included, which reads no later
// one (measured: with version 7, the form of the format's own example, whose long name sits 18
// bytes further on, Wine's reader finds an empty name).
constexpr std::uint32_t kFileExtensionSignature = 0xBEEF0004;
constexpr std::uint16_t kFileExtensionVersion = 3;
constexpr std::uint16_t kFileExtensionIdentifier = 0x14;
constexpr std::size_t kMaxCount = 0xFFFF;

void put_u8(Bytes& out, std::uint8_t v) {
  out.push_back(v);
}
void put_u16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}
void put_u32(Bytes& out, std::uint32_t v) {
  put_u16(out, v & 0xFFFF);
  put_u16(out, v >> 16);
}
void put_zeros(Bytes& out, std::size_t n) {
  out.insert(out.end(), n, 0);
}
void set_u16(Bytes& out, std::size_t at, std::size_t v) {
  out[at] = static_cast<std::uint8_t>(v & 0xFF);
  out[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
}
void put_utf16(Bytes& out, std::wstring_view text) {
  for (wchar_t c : text)
    put_u16(out, static_cast<std::uint32_t>(c));
}

// Text that a link can hold: UTF-16 units only, surrogates paired, no NUL.
bool valid_text(std::wstring_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<std::uint32_t>(text[i]);
    if (c == 0 || c > 0xFFFF || (c >= 0xDC00 && c <= 0xDFFF))
      return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 == text.size())
        return false;
      const auto next = static_cast<std::uint32_t>(text[i + 1]);
      if (next < 0xDC00 || next > 0xDFFF)
        return false;
      ++i;
    }
  }
  return true;
}

bool is_separator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

struct DrivePath {
  wchar_t drive = 0;  // upper case
  std::vector<std::wstring_view> components;
};

// "X:\a\b" (either separator, repeated separators allowed, an optional "\\?\" prefix) split
// into its drive letter and components. Nothing for other forms and for "." or "..".
std::optional<DrivePath> split_drive_path(std::wstring_view path) {
  if (path.size() >= 4 && path.substr(0, 4) == L"\\\\?\\")
    path.remove_prefix(4);
  if (path.size() < 3 || !is_separator(path[2]) || path[1] != L':')
    return std::nullopt;
  const wchar_t letter = path[0];
  if (!((letter >= L'A' && letter <= L'Z') || (letter >= L'a' && letter <= L'z')))
    return std::nullopt;
  DrivePath out;
  out.drive = (letter >= L'a') ? static_cast<wchar_t>(letter - L'a' + L'A') : letter;
  std::size_t pos = 3;
  while (pos < path.size()) {
    std::size_t end = pos;
    while (end < path.size() && !is_separator(path[end]))
      ++end;
    if (end > pos) {
      std::wstring_view part = path.substr(pos, end - pos);
      if (part == L"." || part == L"..")
        return std::nullopt;
      out.components.push_back(part);
    }
    pos = end + 1;
  }
  return out;
}

// One file-system item: its header, the name in 8-bit form (ASCII kept, anything else "_";
// the shell reads the UTF-16 long name from the extension block), and the extension block.
Result<Bytes> file_system_item(std::wstring_view name, bool is_file, std::uint32_t file_size) {
  Bytes item;
  put_u16(item, 0);  // size, set below
  put_u8(item, is_file ? kFileItemType : kFolderItemType);
  put_u8(item, 0);
  put_u32(item, is_file ? file_size : 0);
  put_u32(item, 0);  // modification time (FAT form), unknown to the writer
  put_u16(item, is_file ? kFileAttributes : kFolderAttributes);
  for (wchar_t c : name)
    put_u8(item, (c >= 0x20 && c < 0x7F) ? static_cast<std::uint8_t>(c) : '_');
  put_u8(item, 0);
  if (item.size() % 2 != 0)
    put_u8(item, 0);

  const std::size_t extension = item.size();
  put_u16(item, 0);  // extension size, set below
  put_u16(item, kFileExtensionVersion);
  put_u32(item, kFileExtensionSignature);
  put_u32(item, 0);  // creation time
  put_u32(item, 0);  // last access time
  put_u16(item, kFileExtensionIdentifier);
  put_u16(item, 0);  // no localized name
  put_utf16(item, name);
  put_u16(item, 0);
  put_u16(item, extension);  // where the first extension block starts
  if (item.size() > kMaxCount)
    return fail(std::string(kLinkPathInvalidMessage));
  set_u16(item, extension, item.size() - extension);
  set_u16(item, 0, item.size());
  return item;
}

Result<> put_string_data(Bytes& out, const std::optional<std::wstring>& text) {
  if (!text)
    return {};
  if (text->size() > kMaxCount || (!text->empty() && !valid_text(*text)))
    return fail(std::string(kLinkPathInvalidMessage));
  put_u16(out, static_cast<std::uint32_t>(text->size()));
  put_utf16(out, *text);
  return {};
}

}  // namespace

Result<Bytes> link_target_id_list(std::wstring_view path, std::uint32_t file_size) {
  if (!valid_text(path))
    return fail(std::string(kLinkPathInvalidMessage));
  const std::optional<DrivePath> parts = split_drive_path(path);
  if (!parts || parts->components.empty())
    return fail(std::string(kLinkPathUnsupportedMessage));

  Bytes items;
  put_u16(items, 2 + kComputerClsid.size() + 2);
  put_u8(items, kRootItemType);
  put_u8(items, kComputerSortIndex);
  items.insert(items.end(), kComputerClsid.begin(), kComputerClsid.end());

  const std::size_t drive = items.size();
  put_u16(items, kDriveItemSize);
  put_u8(items, kDriveItemType);
  put_u8(items, static_cast<std::uint8_t>(parts->drive));
  put_u8(items, ':');
  put_u8(items, '\\');
  put_zeros(items, kDriveItemSize - (items.size() - drive));

  for (std::size_t i = 0; i < parts->components.size(); ++i) {
    const bool last = i + 1 == parts->components.size();
    const Bytes item = LUMENO_TRY(file_system_item(parts->components[i], last, file_size));
    items.insert(items.end(), item.begin(), item.end());
  }
  put_u16(items, 0);  // terminal item

  if (items.size() > kMaxCount)
    return fail(std::string(kLinkPathInvalidMessage));
  Bytes out;
  put_u16(out, static_cast<std::uint32_t>(items.size()));
  out.insert(out.end(), items.begin(), items.end());
  return out;
}

Result<Bytes> write_shell_link(const ShellLink& link) {
  std::uint32_t flags = kIsUnicode;
  Bytes id_list;
  if (!link.target.empty()) {
    id_list = LUMENO_TRY(link_target_id_list(link.target, link.file_size));
    flags |= kHasLinkTargetIdList;
  }
  if (link.relative_path)
    flags |= kHasRelativePath;
  if (link.working_dir)
    flags |= kHasWorkingDir;
  if (link.icon_location)
    flags |= kHasIconLocation;

  Bytes out;
  out.reserve(kHeaderSize + id_list.size() + 512);
  put_u32(out, kHeaderSize);
  out.insert(out.end(), kLinkClsid.begin(), kLinkClsid.end());
  put_u32(out, flags);
  put_u32(out, link.file_attributes);
  put_zeros(out, 24);  // creation, access and write times
  put_u32(out, link.file_size);
  put_u32(out, static_cast<std::uint32_t>(link.icon_index));
  put_u32(out, link.show_command);
  put_u16(out, 0);     // hot key
  put_zeros(out, 10);  // reserved
  out.insert(out.end(), id_list.begin(), id_list.end());
  // StringData in the format's order: name (none), relative path, working folder, arguments
  // (none), icon location.
  LUMENO_RETURN_IF_ERROR(put_string_data(out, link.relative_path));
  LUMENO_RETURN_IF_ERROR(put_string_data(out, link.working_dir));
  LUMENO_RETURN_IF_ERROR(put_string_data(out, link.icon_location));
  put_u32(out, 0);  // terminal block of the extra data
  return out;
}

std::optional<std::wstring> relative_link_path(std::wstring_view link_folder,
                                               std::wstring_view target) {
  const std::optional<DrivePath> from = split_drive_path(link_folder);
  const std::optional<DrivePath> to = split_drive_path(target);
  if (!from || !to || from->drive != to->drive || to->components.empty())
    return std::nullopt;
  // The target's folder shares a prefix with the link's folder; the file name itself is
  // never part of it.
  std::size_t common = 0;
  while (common < from->components.size() && common + 1 < to->components.size() &&
         ascii_iequals(from->components[common], to->components[common]))
    ++common;
  std::wstring out;
  if (common == from->components.size())
    out = L".\\";
  for (std::size_t i = common; i < from->components.size(); ++i)
    out += L"..\\";
  for (std::size_t i = common; i < to->components.size(); ++i) {
    out += to->components[i];
    if (i + 1 < to->components.size())
      out += L'\\';
  }
  return out;
}

}  // namespace lumeno
