#include "engine/portable/replace_journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumeno::portable {
namespace {

using Kind = JournalRecord::Kind;

TEST(ReplaceJournal, LinesReadBackAsTheRecordsWritten) {
  const std::vector<JournalRecord> records = {
      {Kind::BackedUp, "resources/nebula/nebula.exe"},
      {Kind::New, "resources/nebula/wintun.dll"},
      {Kind::Folder, "resources"},
      {Kind::Folder, "resources/nebula"},
      {Kind::BackedUp, "lumeno.exe"},
  };
  std::string text;
  for (const JournalRecord& record : records)
    text += journal_line(record);
  EXPECT_EQ(text.substr(0, 32), "old resources/nebula/nebula.exe\n");
  EXPECT_EQ(parse_journal(text), records);
}

TEST(ReplaceJournal, ReadingStopsAtATornOrForeignLine) {
  const JournalRecord first{Kind::BackedUp, "uninstall.exe"};
  const std::string good = journal_line(first);
  struct Case {
    const char* what;
    std::string text;
    std::size_t records;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"one record", good, 1},
      {"torn last line", good + "new lumeno.e", 1},
      {"zeros after a power cut", good + std::string(8, '\0') + "\n" + good, 1},
      {"a path outside the table", good + "old Lumeno.exe\n" + good, 1},
      {"a file as folder", good + "dir lumeno.exe\n", 1},
      {"a folder outside the table", good + "dir resources/other\n", 1},
      {"a folder as file", good + "new resources\n", 1},
      {"no path", good + "old \n", 1},
      {"unknown tag", "put lumeno.exe\n" + good, 0},
      {"carriage return", "old lumeno.exe\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto records = parse_journal(c.text);
    ASSERT_EQ(records.size(), c.records);
    for (const auto& record : records)
      EXPECT_EQ(record, first);
  }
}

}  // namespace
}  // namespace lumeno::portable
