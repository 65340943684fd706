// The replacement journal's records and their text (portable: no Windows headers, tested
// natively too).
//
// The journal lists, in order, every step of the replace stage that changes the installation:
// a folder about to be made for a new file, a file that is new, a file whose previous version is
// kept as a second hard link, a file whose previous version is moved away, and at the end the
// commit. Each record is written to the journal file in the staging folder and flushed before
// its step is taken, so a run that ends abruptly leaves a journal that covers every change it
// made; the next run undoes them, newest first, unless the journal ends with the commit. The
// undo of each record looks at what is on disk, so undoing a record whose step never happened,
// or undoing twice, is harmless.
//
// On disk: the first line names the format, "lumeno-update-journal 2"; then one line per record:
//   dir <folder>   a folder of the installation, recorded before it is made
//   new <path>     a file placed where there was none
//   link <path>    the installed file kept as the hard link old\<path>, then replaced by one rename
//   move <path>    the installed file moved to old\<path>, then the new file moved in
//   done           every file placed and the changed folders flushed: nothing is to be undone
// Every line ends with "\n"; paths are relative to the installation folder in the package
// table's form (forward slashes). Lines are appended one at a time and each is flushed before
// the next is written, so only an unterminated last line can be torn. Any complete line that is
// not one of these (another format, CRLF line ends, damage) makes the whole journal unreadable:
// the repair then refuses to touch that staging folder.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumeno::portable {

struct JournalRecord {
  enum class Kind { Folder, New, Linked, Moved, Done };
  Kind kind;
  // Folder: a parent folder of a package table path. New, Linked, Moved: a package table path.
  // Done: empty.
  std::string path;

  bool operator==(const JournalRecord&) const = default;
};

// The first line of every journal file, its line end included.
inline constexpr std::string_view kJournalFormatLine = "lumeno-update-journal 2\n";

// The record as one line of the journal file.
std::string journal_line(const JournalRecord& record);

// The records of a journal file's text, in order; an unterminated last line (torn by a crash)
// is left out, and so is a torn first line (nothing was recorded yet). Nothing when a complete
// line is not understood: the format line missing or different, an unknown tag, a path outside
// the table, anything after `done`.
std::optional<std::vector<JournalRecord>> parse_journal(std::string_view text);

}  // namespace lumeno::portable
