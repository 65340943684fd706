// Shell links (.lnk files, the Shell Link Binary File Format): a portable writer, bytes out.
// The shortcuts step (shortcuts.h) fills a ShellLink from the installed executable and writes
// the result to disk; nothing here touches the system.
//
// What is written: the 76-byte header; the target's item-ID list (the computer folder, the
// drive, then one file-system item per path component, as the shell forms them for a local
// path); the string data present in the ShellLink (relative path, working folder, icon
// location), all UTF-16; and the terminal block. No LinkInfo, no name, no arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/result.h"

namespace lumeno {

// LinkFlags bits.
inline constexpr std::uint32_t kHasLinkTargetIdList = 0x00000001;
inline constexpr std::uint32_t kHasRelativePath = 0x00000008;
inline constexpr std::uint32_t kHasWorkingDir = 0x00000010;
inline constexpr std::uint32_t kHasIconLocation = 0x00000040;
inline constexpr std::uint32_t kIsUnicode = 0x00000080;

inline constexpr std::uint32_t kLinkFileAttributeNormal = 0x80;  // FILE_ATTRIBUTE_NORMAL
inline constexpr std::uint32_t kLinkShowNormal = 1;              // SW_SHOWNORMAL

// A target whose path the link cannot hold: an unpaired UTF-16 surrogate, or a string too
// long for the format's 16-bit counts.
inline constexpr std::string_view kLinkPathInvalidMessage =
    "Путь к программе содержит недопустимые символы";
// A target that is not a path on a drive ("X:\..."): network and device paths have another
// item-ID form, which this writer does not make.
inline constexpr std::string_view kLinkPathUnsupportedMessage =
    "Ярлык можно создать только для программы на диске с буквой";

struct ShellLink {
  // Absolute path of the target ("X:\dir\file", "\" or "/" as separators, an optional "\\?\"
  // prefix). Its item-ID list is written when it is not empty.
  std::wstring target;
  std::optional<std::wstring> relative_path;  // relative to the folder that holds the link
  std::optional<std::wstring> working_dir;
  std::optional<std::wstring> icon_location;
  std::uint32_t file_attributes = kLinkFileAttributeNormal;
  std::uint32_t file_size = 0;  // the target's size, lower 32 bits
  std::int32_t icon_index = 0;
  std::uint32_t show_command = kLinkShowNormal;
};

// The whole .lnk file for `link`. Fails with kLinkPathInvalidMessage or
// kLinkPathUnsupportedMessage; then nothing should be written.
[[nodiscard]] Result<Bytes> write_shell_link(const ShellLink& link);

// The LinkTargetIDList structure for `path` (its 2-byte size, the items, the terminal item):
// the computer folder's root item, the drive item "X:\", then for each component a
// file-system item, a folder for all but the last, the last a file of `file_size` bytes.
[[nodiscard]] Result<Bytes> link_target_id_list(std::wstring_view path, std::uint32_t file_size);

// The path of `target` relative to `link_folder`, as the RelativePath of a link kept in that
// folder: ".\name" for a target in the folder itself, "..\..\dir\name" otherwise. Both must be
// absolute drive paths; components compare ignoring ASCII letter case. Nothing when no
// relative path exists (another drive, a path that is not "X:\...", "." or ".." components).
std::optional<std::wstring> relative_link_path(std::wstring_view link_folder,
                                               std::wstring_view target);

}  // namespace lumeno
