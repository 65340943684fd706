#include "engine/portable/replace_journal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lumeno::portable {
namespace {

using Kind = JournalRecord::Kind;

std::string journal_of(const std::vector<JournalRecord>& records) {
  std::string text(kJournalFormatLine);
  for (const JournalRecord& record : records)
    text += journal_line(record);
  return text;
}

TEST(ReplaceJournal, LinesReadBackAsTheRecordsWritten) {
  const std::vector<JournalRecord> records = {
      {Kind::Folder, "resources"},
      {Kind::Folder, "resources/nebula"},
      {Kind::New, "resources/nebula/wintun.dll"},
      {Kind::Linked, "resources/nebula/nebula.exe"},
      {Kind::Moved, "lumeno.exe"},
      {Kind::Done, ""},
  };
  const std::string text = journal_of(records);
  EXPECT_EQ(text,
            "lumeno-update-journal 2\ndir resources\ndir resources/nebula\n"
            "new resources/nebula/wintun.dll\nlink resources/nebula/nebula.exe\n"
            "move lumeno.exe\ndone\n");
  EXPECT_EQ(parse_journal(text), records);
}

// Only an unterminated last line may be torn; any complete line not understood makes the whole
// journal unreadable, whatever came before it.
TEST(ReplaceJournal, ReadEntirelyOrNotAtAll) {
  const std::string head(kJournalFormatLine);
  const std::string good = journal_line({Kind::Linked, "uninstall.exe"});
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::size_t> records;  // nothing: unreadable
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"torn format line", head.substr(0, 10), 0},
      {"format line alone", head, 0},
      {"one record", head + good, 1},
      {"torn last line", head + good + "new lumeno.e", 1},
      {"zeros without a line end after a power cut", head + good + std::string(8, '\0'), 1},
      {"committed", head + good + "done\n", 2},
      {"torn commit", head + good + "don", 1},
      {"no format line", good, std::nullopt},
      {"another version", "lumeno-update-journal 3\n" + good, std::nullopt},
      {"CRLF line ends", "lumeno-update-journal 2\r\nlink uninstall.exe\r\n", std::nullopt},
      {"CRLF after the format line", head + "link uninstall.exe\r\n", std::nullopt},
      {"zeros, then a line", head + good + std::string(8, '\0') + "\n" + good, std::nullopt},
      {"unknown complete line in the middle", head + good + "put lumeno.exe\n" + good,
       std::nullopt},
      {"the previous tag", head + "old lumeno.exe\n", std::nullopt},
      {"a path outside the table", head + good + "link Lumeno.exe\n", std::nullopt},
      {"a file as folder", head + "dir lumeno.exe\n", std::nullopt},
      {"a folder outside the table", head + "dir resources/other\n", std::nullopt},
      {"a folder as file", head + "new resources\n", std::nullopt},
      {"no path", head + "move \n", std::nullopt},
      {"a path after done", head + "done lumeno.exe\n", std::nullopt},
      {"a record after done", head + "done\n" + good, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto records = parse_journal(c.text);
    ASSERT_EQ(records.has_value(), c.records.has_value());
    if (!records)
      continue;
    ASSERT_EQ(records->size(), *c.records);
    if (!records->empty()) {
      EXPECT_EQ(records->front(), (JournalRecord{Kind::Linked, "uninstall.exe"}));
    }
  }
}

}  // namespace
}  // namespace lumeno::portable
