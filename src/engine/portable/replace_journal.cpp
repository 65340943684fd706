#include "engine/portable/replace_journal.h"

#include <algorithm>
#include <array>
#include <utility>

#include "engine/portable/package_plan.h"

namespace lumeno::portable {
namespace {

using Kind = JournalRecord::Kind;

constexpr std::array<std::pair<Kind, std::string_view>, 4> kTags = {{
    {Kind::Folder, "dir "},
    {Kind::New, "new "},
    {Kind::Linked, "link "},
    {Kind::Moved, "move "},
}};
constexpr std::string_view kDone = "done";

bool is_table_folder(std::string_view path) {
  return !path.empty() && std::any_of(kPackageFiles.begin(), kPackageFiles.end(), [&](auto file) {
    return file.size() > path.size() && file.starts_with(path) && file[path.size()] == '/';
  });
}

// One complete line (without its "\n") as a record; nothing when it is not one.
std::optional<JournalRecord> parse_line(std::string_view line) {
  if (line == kDone)
    return JournalRecord{Kind::Done, {}};
  for (const auto& [kind, tag] : kTags) {
    if (!line.starts_with(tag))
      continue;
    const std::string_view path = line.substr(tag.size());
    const bool known =
        kind == Kind::Folder ? is_table_folder(path) : package_row(path) != kPackageFiles.size();
    if (!known)
      return std::nullopt;
    return JournalRecord{kind, std::string(path)};
  }
  return std::nullopt;
}

}  // namespace

std::string journal_line(const JournalRecord& record) {
  if (record.kind == Kind::Done)
    return std::string(kDone) + '\n';
  std::string line;
  for (const auto& [kind, tag] : kTags) {
    if (kind == record.kind)
      line = tag;
  }
  line += record.path;
  line += '\n';
  return line;
}

std::optional<std::vector<JournalRecord>> parse_journal(std::string_view text) {
  std::vector<JournalRecord> records;
  if (text.find('\n') == std::string_view::npos)
    return records;  // empty, or the first line torn: nothing recorded
  if (!text.starts_with(kJournalFormatLine))
    return std::nullopt;
  text.remove_prefix(kJournalFormatLine.size());
  for (std::size_t end; (end = text.find('\n')) != std::string_view::npos;) {
    if (!records.empty() && records.back().kind == Kind::Done)
      return std::nullopt;  // nothing follows the commit
    auto record = parse_line(text.substr(0, end));
    if (!record)
      return std::nullopt;
    records.push_back(std::move(*record));
    text.remove_prefix(end + 1);
  }
  return records;  // what is left, if anything, is a torn last line
}

}  // namespace lumeno::portable
