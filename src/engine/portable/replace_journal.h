// The replacement journal's records and their text (portable: no Windows headers, tested
// natively too).
//
// The journal lists, in order, every step of the replace stage that changes the installation:
// a folder about to be made for a new file, a file that is new, a file whose previous version is
// kept as a second hard link, a file whose previous version is moved away, and at the end the
// commit. Each record is written to the journal file in the staging folder and flushed before
// its step is taken, so a run that ends abruptly leaves a journal that covers every change it
// made; the next run undoes them, newest first, unless the journal ends with the commit.
//
// A file record also says which file it is about, so that the repair acts only where the disk
// agrees with it: the size and a digest of the content. For the staged file a `new` places, the
// CRC-32 the package gives for its entry (checked as the entry is extracted, so it costs the run
// nothing; the repair only ever deletes such a file, which the package puts back). For the
// installed file a `link` or `move` keeps as the backup, which the repair may move back into the
// installation, its SHA-256, read once before the record is written. Size and content survive
// what file ids do not: a copy or a restore of the folder, a volume mounted again, a rename on
// FAT or exFAT (whose ids come from a file's place in its folder).
//
// On disk: the first line names the format, "lumeno-update-journal 4"; then one line per record:
//   dir <folder>                 a folder of the installation, recorded before it is made
//   new <size> <crc32> <path>    a file placed where there was none
//   link <size> <sha256> <path>  the installed file kept as the hard link old\<path>, then
//                                replaced by one rename
//   move <size> <sha256> <path>  the installed file moved to old\<path>, then the new file moved in
//   done                         every file placed and the changed folders flushed: nothing is to
//                                be undone
// <size> is decimal, <sha256> 64 lowercase hexadecimal digits (the digest's 32 bytes in order).
// Every line ends with "\n"; paths are relative to the installation folder in the package table's
// form (forward slashes), each folder and each file at most once (but for a `move` right after the
// `link` of the same file: the volume refused the link, and the file was moved instead). Lines are
// appended one at a time and each is flushed before the next is written, so only the last line can
// be unterminated, and then only as the beginning of a line of this form (its step was never
// taken). Anything else (another format, CRLF line ends, an unknown or repeated line, zeros or
// other bytes where a line should be) makes the whole journal unreadable: the repair then refuses
// to touch that staging folder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumeno::portable {

using FileDigest = std::array<std::uint8_t, 32>;  // SHA-256

struct JournalRecord {
  enum class Kind { Folder, New, Linked, Moved, Done };
  Kind kind;
  // Folder: a parent folder of a package table path. New, Linked, Moved: a package table path.
  // Done: empty.
  std::string path;
  // New, Linked, Moved: the size of the file the record is about; Linked, Moved: its SHA-256;
  // New: its CRC-32 (see above).
  std::uint64_t size = 0;
  FileDigest digest{};
  std::uint32_t crc32 = 0;

  bool operator==(const JournalRecord&) const = default;
};

// The first line of every journal file, its line end included.
inline constexpr std::string_view kJournalFormatLine = "lumeno-update-journal 4\n";

// The record as one line of the journal file.
std::string journal_line(const JournalRecord& record);

// The records of a journal file's text, in order; an unterminated last line that is the
// beginning of a valid line (torn by a crash) is left out, and so is a torn format line (nothing
// was recorded yet). Nothing when anything else is found: the format line missing or different,
// a complete line not understood, a folder or file named twice (but for a link refused), anything
// after `done`, an unterminated tail that no valid line begins with.
std::optional<std::vector<JournalRecord>> parse_journal(std::string_view text);

}  // namespace lumeno::portable
