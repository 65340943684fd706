#include "engine/portable/replace_journal.h"

#include <algorithm>

#include "engine/portable/package_plan.h"

namespace lumeno::portable {
namespace {

constexpr std::string_view kBackedUp = "old ";
constexpr std::string_view kNew = "new ";
constexpr std::string_view kFolder = "dir ";

bool is_table_folder(std::string_view path) {
  return !path.empty() && std::any_of(kPackageFiles.begin(), kPackageFiles.end(), [&](auto file) {
    return file.size() > path.size() && file.starts_with(path) && file[path.size()] == '/';
  });
}

}  // namespace

std::string journal_line(const JournalRecord& record) {
  std::string_view tag = kNew;
  if (record.kind == JournalRecord::Kind::BackedUp)
    tag = kBackedUp;
  else if (record.kind == JournalRecord::Kind::Folder)
    tag = kFolder;
  std::string line(tag);
  line += record.path;
  line += '\n';
  return line;
}

std::vector<JournalRecord> parse_journal(std::string_view text) {
  std::vector<JournalRecord> records;
  for (;;) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos)
      break;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const std::string_view tag = line.substr(0, 4);
    const std::string_view path = line.size() > 4 ? line.substr(4) : std::string_view();
    JournalRecord record{JournalRecord::Kind::New, std::string(path)};
    if (tag == kBackedUp || tag == kNew) {
      if (package_row(path) == kPackageFiles.size())
        break;
      if (tag == kBackedUp)
        record.kind = JournalRecord::Kind::BackedUp;
    } else if (tag == kFolder) {
      if (!is_table_folder(path))
        break;
      record.kind = JournalRecord::Kind::Folder;
    } else {
      break;
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace lumeno::portable
