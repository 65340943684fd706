// The replacement journal's records and their text (portable: no Windows headers, tested
// natively too).
//
// The journal lists, in order, every step of the replace stage that changes the installation:
// a file whose previous version is being backed up, a file that is new, a folder that was
// made for a new file. Each record is written to the journal file in the staging folder and
// flushed before its step is done, so a run that ends abruptly leaves a journal that covers
// every change it made; the next run undoes them, newest first. The undo of each record looks
// at what is on disk, so undoing a record whose step never happened, or undoing twice, is
// harmless.
//
// On disk, one line per record: "old <path>", "new <path>" or "dir <path>", each ended by "\n",
// with the path relative to the installation folder in the package table's form (forward
// slashes).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lumeno::portable {

struct JournalRecord {
  enum class Kind { BackedUp, New, Folder };
  Kind kind;
  // BackedUp and New: a path of the package file table. Folder: a parent folder of one.
  std::string path;

  bool operator==(const JournalRecord&) const = default;
};

// The record as one line of the journal file.
std::string journal_line(const JournalRecord& record);

// The records of a journal file's text, in order. Records are appended one at a time, so only
// the last line can be torn by a crash: reading stops at the first line that is incomplete or
// is not a record of this program's table, and what follows is ignored.
std::vector<JournalRecord> parse_journal(std::string_view text);

}  // namespace lumeno::portable
