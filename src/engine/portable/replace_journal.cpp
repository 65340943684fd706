#include "engine/portable/replace_journal.h"

#include <algorithm>
#include <array>
#include <span>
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
constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::size_t kMaxSizeDigits = 20;  // 18446744073709551615

bool is_table_folder(std::string_view path) {
  return !path.empty() && std::any_of(kPackageFiles.begin(), kPackageFiles.end(), [&](auto file) {
    return file.size() > path.size() && file.starts_with(path) && file[path.size()] == '/';
  });
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_hex(char c) {
  return kHexDigits.find(c) != std::string_view::npos;
}

// The decimal size at the start of `text` (up to the first non-digit); nothing when there is no
// digit or it does not fit 64 bits.
std::optional<std::uint64_t> parse_size(std::string_view digits) {
  if (digits.empty() || digits.size() > kMaxSizeDigits)
    return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!is_digit(c))
      return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10)
      return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The bytes, in order, of `hex` (2 lowercase digits each) into `out`; false unless `hex` is
// exactly that long and all such digits.
bool parse_hex(std::string_view hex, std::span<std::uint8_t> out) {
  if (hex.size() != 2 * out.size())
    return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t high = kHexDigits.find(hex[2 * i]);
    const std::size_t low = kHexDigits.find(hex[2 * i + 1]);
    if (high == std::string_view::npos || low == std::string_view::npos)
      return false;
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

// The digest's bytes in the line: a `new` line's CRC-32 (most significant byte first), another
// file line's SHA-256.
std::size_t digest_bytes(Kind kind) {
  return kind == Kind::New ? 4 : FileDigest().size();
}

// One complete line (without its "\n") as a record; nothing when it is not one.
std::optional<JournalRecord> parse_line(std::string_view line) {
  if (line == kDone)
    return JournalRecord{Kind::Done, {}};
  for (const auto& [kind, tag] : kTags) {
    if (!line.starts_with(tag))
      continue;
    std::string_view rest = line.substr(tag.size());
    if (kind == Kind::Folder) {
      if (!is_table_folder(rest))
        return std::nullopt;
      return JournalRecord{kind, std::string(rest)};
    }
    const std::size_t size_end = rest.find(' ');
    if (size_end == std::string_view::npos)
      return std::nullopt;
    const auto size = parse_size(rest.substr(0, size_end));
    rest.remove_prefix(size_end + 1);
    const std::size_t digest_end = rest.find(' ');
    if (!size || digest_end == std::string_view::npos)
      return std::nullopt;
    JournalRecord record{kind, {}, *size};
    std::array<std::uint8_t, 4> crc{};
    const bool digest = kind == Kind::New ? parse_hex(rest.substr(0, digest_end), crc)
                                          : parse_hex(rest.substr(0, digest_end), record.digest);
    const std::string_view path = rest.substr(digest_end + 1);
    if (!digest || package_row(path) == kPackageFiles.size())
      return std::nullopt;
    record.path = path;
    for (std::uint8_t byte : crc)
      record.crc32 = record.crc32 << 8 | byte;
    return record;
  }
  return std::nullopt;
}

// Whether some valid line (without its "\n") begins with `tail`.
bool begins_a_line(std::string_view tail) {
  if (kDone.starts_with(tail))
    return true;
  for (const auto& [kind, tag] : kTags) {
    if (tag.starts_with(tail))
      return true;
    if (!tail.starts_with(tag))
      continue;
    std::string_view rest = tail.substr(tag.size());
    if (kind == Kind::Folder) {
      return std::any_of(kPackageFiles.begin(), kPackageFiles.end(), [&](std::string_view file) {
        for (std::size_t slash = file.find('/'); slash != std::string_view::npos;
             slash = file.find('/', slash + 1)) {
          if (file.substr(0, slash).starts_with(rest))
            return true;
        }
        return false;
      });
    }
    // <size> <digest> <path>, cut anywhere.
    std::size_t digits = 0;
    while (digits < rest.size() && is_digit(rest[digits]))
      ++digits;
    if (digits > kMaxSizeDigits)
      return false;
    if (digits == rest.size())
      return true;
    if (digits == 0 || rest[digits] != ' ' || !parse_size(rest.substr(0, digits)))
      return false;
    rest.remove_prefix(digits + 1);
    std::size_t hex = 0;
    while (hex < rest.size() && is_hex(rest[hex]))
      ++hex;
    if (hex == rest.size())
      return hex <= 2 * digest_bytes(kind);
    if (hex != 2 * digest_bytes(kind) || rest[hex] != ' ')
      return false;
    rest.remove_prefix(hex + 1);
    return std::any_of(kPackageFiles.begin(), kPackageFiles.end(),
                       [&](std::string_view file) { return file.starts_with(rest); });
  }
  return false;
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
  if (record.kind != Kind::Folder) {
    line += std::to_string(record.size);
    line += ' ';
    std::array<std::uint8_t, 4> crc{};
    for (std::size_t i = 0; i < crc.size(); ++i)
      crc[i] = static_cast<std::uint8_t>(record.crc32 >> (24 - 8 * i));
    for (std::uint8_t byte : record.kind == Kind::New
                                 ? std::span<const std::uint8_t>(crc)
                                 : std::span<const std::uint8_t>(record.digest)) {
      line += kHexDigits[byte >> 4];
      line += kHexDigits[byte & 15];
    }
    line += ' ';
  }
  line += record.path;
  line += '\n';
  return line;
}

std::optional<std::vector<JournalRecord>> parse_journal(std::string_view text) {
  std::vector<JournalRecord> records;
  if (text.find('\n') == std::string_view::npos) {
    // Empty, or the format line torn: nothing recorded. Any other bytes are damage.
    if (kJournalFormatLine.starts_with(text))
      return records;
    return std::nullopt;
  }
  if (!text.starts_with(kJournalFormatLine))
    return std::nullopt;
  text.remove_prefix(kJournalFormatLine.size());
  for (std::size_t end; (end = text.find('\n')) != std::string_view::npos;) {
    if (!records.empty() && records.back().kind == Kind::Done)
      return std::nullopt;  // nothing follows the commit
    auto record = parse_line(text.substr(0, end));
    if (!record)
      return std::nullopt;
    // Each folder is made once and each file placed once: a name met again is damage (or a
    // journal not written by this program), never a second step. The one exception: a `move`
    // right after the `link` of the same file, which the volume refused to link.
    const bool file = record->kind != Kind::Folder && record->kind != Kind::Done;
    const bool link_refused =
        record->kind == Kind::Moved && !records.empty() && records.back().kind == Kind::Linked &&
        records.back().path == record->path && records.back().size == record->size &&
        records.back().digest == record->digest;
    for (const JournalRecord& earlier : records) {
      const bool earlier_file = earlier.kind != Kind::Folder && earlier.kind != Kind::Done;
      if (record->kind != Kind::Done && earlier.path == record->path && file == earlier_file &&
          !(link_refused && &earlier == &records.back()))
        return std::nullopt;
    }
    records.push_back(std::move(*record));
    text.remove_prefix(end + 1);
  }
  // What is left, if anything, is a torn last line: the beginning of a valid line whose step
  // was never taken, and never after the commit.
  if (!text.empty() &&
      (!begins_a_line(text) || (!records.empty() && records.back().kind == Kind::Done)))
    return std::nullopt;
  return records;
}

}  // namespace lumeno::portable
