// Windows path text rules that every part of the program shares (discovery, the install run, the
// engine, temporary folders). Pure text work: nothing is resolved or looked up, and the paths
// keep the form their source gave them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumeno {

// True when `path` is absolute: a drive letter with colon and separator ("C:\", "c:/"), a UNC
// path ("\\server\share"), or a device or verbatim path ("\\.\", "\\?\"). "C:x", "\x" and
// relative paths are not.
bool is_absolute_path(std::wstring_view path);

// `folder` joined with `name` the usual Windows way: a backslash between them unless `folder` is
// empty or already ends with a backslash or a slash (a verbatim "\\?\" path does not tolerate a
// doubled separator). An empty folder gives `name` alone, a relative path: never "\name", which
// would mean the root of the current drive.
std::wstring join_path(std::wstring_view folder, std::wstring_view name);

// The last component of `path` (trailing separators ignored); empty when there is none.
std::wstring_view last_component(std::wstring_view path);

// `path` without its last component and the separators before it, but never shorter than its
// root: "C:\a\lumeno.exe" -> "C:\a", "C:\lumeno.exe" -> "C:\". Nothing when `path` has no
// last component to remove or nothing would be left.
std::optional<std::wstring> parent_folder(std::wstring_view path);

// `text` without the double-quote characters at its start and at its end (repeated quotes
// included); quotes inside stay.
std::wstring trim_quotes(std::wstring_view text);

}  // namespace lumeno
