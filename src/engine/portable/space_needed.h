// How much a run of the portable installation will write on the installation's volume, the
// refusal when the volume has less available, and the texts of a full disk (portable: no
// Windows headers, tested natively).
//
// What a run writes there, before it can free anything: the staged files (each changed row's
// new content, in `<staging>\new`), the journal, and the folders it makes (the installation
// folder with its missing parents on a first installation, `resources` and `resources\nebula`
// where missing, the staging folder, `new` and `old` with their subfolders). The backups write
// no data: a hard link or a rename only adds or moves a name, and the previous versions keep
// the space they already take until the staging folder is removed. Files whose content is
// already the package's are neither staged nor touched and need nothing.
//
// Each file is rounded up to whole allocation units; the journal is budgeted at the largest
// size any run can give it; each folder made counts one allocation unit (on FAT and exFAT a new
// folder takes at least one cluster; on NTFS a small folder lives in its file record, so there
// this overcounts by a few units at most). The lock file holds no data and is not counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lumeno::portable {

// One row of the package table as the run will treat it.
struct RowSpace {
  std::string_view path;   // the table path, forward slashes
  std::uint64_t size = 0;  // the entry's uncompressed size
  bool staged = false;     // its content differs from the installed file: it is written
  bool installed = false;  // a file is at its place now: a staged row then makes a backup
};

// The run to be measured.
struct SpacePlan {
  std::span<const RowSpace> rows;
  // The installation's folders of the table ("resources", "resources/nebula") that are missing.
  std::span<const std::string_view> missing_folders;
  // The levels of the installation folder itself that are missing (the folder and its missing
  // parents): 0 when it exists.
  std::size_t missing_levels = 0;
};

// The bytes the run takes on a volume whose allocation unit is `unit` bytes (0 counts as 1).
// Nothing when no row is staged and no level is missing.
std::uint64_t space_needed(const SpacePlan& plan, std::uint64_t unit);

// The largest journal a run can write: the format line, a `dir` line for each folder of the
// table, a `link` and then a `move` line for every row (a refused link is followed by a move),
// every size and digest at its longest, and the commit record.
std::uint64_t largest_journal();

// How a refusal names the volume of the installation folder, given the root of that volume as
// the system reports it (`volume_root`, e.g. "E:\", "\\server\share\", "C:\mnt\stick\") or,
// when the system gave none, empty (the installation folder `target` then stands for it):
//   a drive root, also in the "\\?\" form:            "E:" (letter upper-cased)
//   a network share, also as "\\?\UNC\server\share": "\\server\share"
//   anything else (a folder the volume is mounted at,
//   a volume GUID path, the folder itself):           that path without its trailing separator
std::string volume_name(std::wstring_view volume_root, std::wstring_view target);

// A size as the refusal shows it: binary units, one decimal, a dot as the decimal sign, the
// largest unit (КБ, МБ, ГБ) in which the number is at least 1 (КБ below that): "12.4 МБ",
// "512.0 КБ", "0.0 КБ". `Up` rounds the tenth up (what is needed is never understated), `Down`
// rounds it down (what is free is never overstated), so the needed size always reads larger.
enum class Rounding { Up, Down };
std::string size_text(std::uint64_t bytes, Rounding rounding);

// "Недостаточно места на диске E: нужно 12.4 МБ, свободно 3.1 МБ".
std::string not_enough_space(std::string_view volume,
                             std::uint64_t needed,
                             std::uint64_t available);

// Whether an error text is that of a full disk: ERROR_DISK_FULL (112) or
// ERROR_HANDLE_DISK_FULL (39), told by the " (os error N)" that ends every system error text.
bool is_disk_full(std::string_view error_text);

// The message of a replace step that failed with `error_text` and was wholly rolled back:
// "Не удалось заменить файлы: " + the error, followed by ". Закройте Lumeno и его LAN и
// повторите." unless the disk is full (closing the program frees no space).
std::string replace_failure(std::string_view error_text);

}  // namespace lumeno::portable
