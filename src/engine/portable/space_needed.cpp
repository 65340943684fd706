/*
 * Works out how many bytes a run needs on its volume and builds the messages for a full disk.
 * space_needed adds up the staged files, the journal at its largest and one allocation unit per
 * new folder, taking the journal's line lengths from journal_line itself so that the two cannot
 * drift apart. The message side is separate: volume_name reduces a path to a short name, size_text
 * prints a byte count, and not_enough_space joins a name with two sizes. Nothing here touches the
 * disk or keeps state; the caller supplies what it has measured.
 */
#include "engine/portable/space_needed.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <vector>

#include "core/utf.h"
#include "engine/portable/package_plan.h"
#include "engine/portable/replace_journal.h"

namespace lumeno::portable {
namespace {

// `unit` must not be 0. Only a remainder adds a unit: with 4096, 5000 bytes become 8192, 4096 stay
// 4096 and 0 stays 0.
std::uint64_t rounded_up(std::uint64_t bytes, std::uint64_t unit) {
  const std::uint64_t units = bytes / unit + (bytes % unit != 0 ? 1 : 0);
  return units * unit;
}

// The folders `path` lies in ("resources", "resources/nebula"), added to `folders` once each.
void add_parents(std::string_view path, std::vector<std::string_view>& folders) {
  // Each slash ends one level, so parents come before children, and a file at the top adds
  // nothing. The entries are views into `path`, whose text must outlive `folders`.
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    const std::string_view level = path.substr(0, slash);
    if (std::find(folders.begin(), folders.end(), level) == folders.end())
      folders.push_back(level);
  }
}

bool is_separator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

// Looks at the first two characters only, so "C:\mnt\stick" passes too; a caller that needs a bare
// root must check the length.
bool is_drive(std::wstring_view path) {
  return path.size() >= 2 && path[1] == L':' &&
         ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
}

std::string drive_of(std::wstring_view path) {
  // Needs a path that is_drive accepted: the letter is then ASCII and the narrowing loses nothing.
  const char letter = static_cast<char>(path[0]);
  return std::string(
             1, letter >= 'a' && letter <= 'z' ? static_cast<char>(letter - 'a' + 'A') : letter) +
         ":";
}

// "\\?\C:\x" -> "C:\x", "\\?\UNC\server\share" -> "\\server\share"; other forms as they are.
std::wstring without_verbatim_prefix(std::wstring_view path) {
  constexpr std::wstring_view kVerbatim = L"\\\\?\\";
  if (!path.starts_with(kVerbatim))
    return std::wstring(path);
  const std::wstring_view rest = path.substr(kVerbatim.size());
  // Tested before the drive form. Dropping the four characters "UNC\" and putting two backslashes
  // in front turns "\\?\UNC\nas\media" into "\\nas\media".
  if (rest.size() >= 4 && (rest[0] == L'U' || rest[0] == L'u') &&
      (rest[1] == L'N' || rest[1] == L'n') && (rest[2] == L'C' || rest[2] == L'c') &&
      is_separator(rest[3]))
    return L"\\\\" + std::wstring(rest.substr(4));
  if (is_drive(rest))
    return std::wstring(rest);
  return std::wstring(path);
}

// "\\server\share" of a UNC path, or nothing.
std::optional<std::wstring> share_of(std::wstring_view path) {
  if (path.size() < 3 || !is_separator(path[0]) || !is_separator(path[1]) || is_separator(path[2]))
    return std::nullopt;
  std::size_t at = 2;
  while (at < path.size() && !is_separator(path[at]))
    ++at;  // the server
  // "\\server" and "\\server\" end here: a server without a share names no volume.
  if (at + 1 >= path.size())
    return std::nullopt;
  ++at;
  while (at < path.size() && !is_separator(path[at]))
    ++at;  // the share
  return std::wstring(path.substr(0, at));
}

// Leaves at least one character, so a path of separators alone does not become empty.
std::wstring without_trailing_separators(std::wstring_view path) {
  while (path.size() > 1 && is_separator(path.back()))
    path.remove_suffix(1);
  return std::wstring(path);
}

}  // namespace

std::uint64_t largest_journal() {
  std::vector<std::string_view> folders;
  for (std::string_view file : kPackageFiles)
    add_parents(file, folders);
  FileDigest widest;
  widest.fill(0xff);
  // Prints as 20 digits, the widest a size can be.
  const std::uint64_t longest = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t bytes = kJournalFormatLine.size();
  for (std::string_view folder : folders)
    bytes += journal_line({JournalRecord::Kind::Folder, std::string(folder)}).size();
  for (std::string_view file : kPackageFiles) {
    // `New` needs no line of its own in the sum: a file is either new or kept as a backup, and a
    // `new` line with its 8 digest digits is shorter than a `link` line with 64.
    for (const JournalRecord::Kind kind : {JournalRecord::Kind::Linked, JournalRecord::Kind::Moved})
      bytes += journal_line({kind, std::string(file), longest, widest}).size();
  }
  return bytes + journal_line({JournalRecord::Kind::Done, {}}).size();
}

// Example with a unit of 4096: one staged file of 5000 bytes at "resources/nebula/wintun.dll", not
// installed, both its folders missing and the installation folder present. The data takes 8192
// bytes; the folders are the staging folder, `new`, two below it and two in the installation, so 6
// units or 24576 bytes; the rounded journal comes on top.
std::uint64_t space_needed(const SpacePlan& plan, std::uint64_t unit) {
  // Keeps rounded_up from dividing by zero.
  unit = std::max<std::uint64_t>(unit, 1);
  std::uint64_t bytes = 0;
  std::uint64_t folders = plan.missing_levels;
  std::vector<std::string_view> staged_folders;  // below `new`
  std::vector<std::string_view> backup_folders;  // below `old`
  bool staged = false;
  bool backup = false;
  for (const RowSpace& row : plan.rows) {
    if (!row.staged)
      continue;
    staged = true;
    bytes += rounded_up(row.size, unit);
    add_parents(row.path, staged_folders);
    if (row.installed) {
      backup = true;
      add_parents(row.path, backup_folders);
    }
  }
  if (staged) {
    bytes += rounded_up(largest_journal(), unit);
    folders += 2 + staged_folders.size();  // the staging folder, `new` and its folders
    if (backup)
      folders += 1 + backup_folders.size();  // `old` and its folders
    for (std::string_view missing : plan.missing_folders) {
      // A missing folder that no staged file lies in is not going to be made, so it is not
      // counted.
      if (std::find(staged_folders.begin(), staged_folders.end(), missing) != staged_folders.end())
        ++folders;  // made in the installation for a staged file
    }
  }
  return bytes + folders * unit;
}

std::string volume_name(std::wstring_view volume_root, std::wstring_view target) {
  const std::wstring path = without_verbatim_prefix(volume_root.empty() ? target : volume_root);
  // With a reported root, only "E:" or "E:\" may be shortened to the drive: "C:\mnt\stick\" is
  // another volume mounted in a folder, and "C:" would name the wrong disk. Without a root, the
  // drive of the target is the best name there is.
  if (is_drive(path) &&
      (volume_root.empty() || path.size() == 2 || (path.size() == 3 && is_separator(path[2]))))
    return drive_of(path);
  // A volume GUID path also matches here, with "?" read as the server and the volume as the share,
  // which gives the path without its trailing separator.
  if (std::optional<std::wstring> share = share_of(path))
    return utf16_to_utf8_lossy(*share);
  return utf16_to_utf8_lossy(without_trailing_separators(path));
}

std::string size_text(std::uint64_t bytes, Rounding rounding) {
  constexpr std::array<std::string_view, 3> kUnits = {"КБ", "МБ", "ГБ"};
  std::size_t index = 0;
  std::uint64_t unit = 1024;
  while (index + 1 < kUnits.size() && bytes >= unit * 1024) {
    unit *= 1024;
    ++index;
  }
  auto tenths_in = [&](std::uint64_t in) {
    // The remainder is below 1 ГБ, so ten times it fits in 64 bits, which `bytes * 10` might not.
    const std::uint64_t rest = (bytes % in) * 10;
    std::uint64_t tenths = bytes / in * 10 + rest / in;
    // A single byte shows the difference: rounded up it reads "0.1 КБ", rounded down "0.0 КБ".
    if (rounding == Rounding::Up && rest % in != 0)
      ++tenths;
    return tenths;
  };
  std::uint64_t tenths = tenths_in(unit);
  // 1048575 bytes rounded up give 10240 tenths of a КБ, so they are counted again from the bytes
  // and read "1.0 МБ"; rounded down they stay "1023.9 КБ".
  if (tenths >= 10240 && index + 1 < kUnits.size()) {  // rounded up to 1024.0: the next unit
    unit *= 1024;
    ++index;
    tenths = tenths_in(unit);
  }
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " +
         std::string(kUnits[index]);
}

std::string not_enough_space(std::string_view volume,
                             std::uint64_t needed,
                             std::uint64_t available) {
  // A drive name ends with its own colon ("E: нужно"); any other name is followed by one.
  const std::string_view after = volume.ends_with(':') ? " " : ": ";
  // The opposite roundings keep close values apart: 1025 bytes needed and 1024 free read "1.1 КБ"
  // and "1.0 КБ".
  return "Недостаточно места на диске " + std::string(volume) + std::string(after) + "нужно " +
         size_text(needed, Rounding::Up) + ", свободно " + size_text(available, Rounding::Down);
}

bool is_disk_full(std::string_view error_text) {
  // The text before the number is part of the match, so "(os error 1112)" does not count as 112.
  // The code must end the text: anything added after it hides it.
  return error_text.ends_with(" (os error 112)") || error_text.ends_with(" (os error 39)");
}

std::string replace_failure(std::string_view error_text) {
  std::string message = "Не удалось заменить файлы: " + std::string(error_text);
  if (!is_disk_full(error_text))
    message += ". Закройте Lumeno и его LAN и повторите.";
  return message;
}

}  // namespace lumeno::portable
