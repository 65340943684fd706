/*
 * Checks the journal's text form in both directions: records are written with journal_line and
 * read back with parse_journal, and hand-built texts probe which damage is tolerated. The first
 * two tests go the full round, from records to text and back, comparing the text byte for byte as
 * well. The last test is a table of texts, each with the number of records it must yield, or
 * nothing where the whole journal must be refused. Its texts are cut and joined from one format
 * line and one `link` line, so a case differs from a readable journal mainly in the damage it
 * names.
 */
#include "engine/portable/replace_journal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lumeno::portable {
namespace {

using Kind = JournalRecord::Kind;

// Adds the lines just as given, without checking order or repeats, so the caller must pass records
// that parse_journal accepts if the text is to be read back.
std::string journal_of(const std::vector<JournalRecord>& records) {
  std::string text(kJournalFormatLine);
  for (const JournalRecord& record : records)
    text += journal_line(record);
  return text;
}

// A digest whose bytes are `first`, `first` + 1, ...
FileDigest digest_from(std::uint8_t first) {
  // The cast keeps the low 8 bits, so a high `first` would wrap past 255 to 0. digest_from(0)
  // gives 00, 01, ... 1f, and digest_from(1) ends in 20.
  FileDigest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i)
    digest[i] = static_cast<std::uint8_t>(first + i);
  return digest;
}

TEST(ReplaceJournal, LinesReadBackAsTheRecordsWritten) {
  // Equality compares all the fields, so a field that the line does not carry must keep its
  // default here: the `new` record has an empty digest, the others a zero CRC-32. The sizes are
  // the two ends of the range: 18446744073709551615 is the largest 64-bit value and fills all 20
  // digits allowed, and 0 is written as one digit.
  const std::vector<JournalRecord> records = {
      {Kind::Folder, "resources"},
      {Kind::Folder, "resources/nebula"},
      {Kind::New, "resources/nebula/wintun.dll", 7, {}, 0xf0e1d2c3},
      {Kind::Linked, "resources/nebula/nebula.exe", 18446744073709551615u, digest_from(0)},
      {Kind::Moved, "lumeno.exe", 0, FileDigest{}},
      {Kind::Done, ""},
  };
  const std::string text = journal_of(records);
  // The literal text catches a mistake that writing and reading would share, such as the CRC-32
  // bytes reversed in both: a round trip alone would still pass.
  EXPECT_EQ(text,
            "lumeno-update-journal 4\ndir resources\ndir resources/nebula\n"
            "new 7 f0e1d2c3 resources/nebula/wintun.dll\n"
            "link 18446744073709551615 000102030405060708090a0b0c0d0e0f"
            "101112131415161718191a1b1c1d1e1f resources/nebula/nebula.exe\n"
            "move 0 " +
                std::string(64, '0') + " lumeno.exe\ndone\n");
  EXPECT_EQ(parse_journal(text), records);
}

// The digest is kept in all its 256 bits: records that differ in one byte anywhere read back
// different.
TEST(ReplaceJournal, EveryByteOfTheDigestIsKept) {
  // The first and last bytes and two between them, so that a digest cut short or partly
  // overwritten shows up.
  for (std::size_t byte : {0u, 7u, 16u, 31u}) {
    SCOPED_TRACE(byte);
    FileDigest other = digest_from(1);
    // Flips the highest bit, which changes only the first of the byte's two hex digits: byte 0
    // goes from 01 to 81, byte 31 from 20 to a0.
    other[byte] ^= 0x80;
    const JournalRecord a{Kind::Linked, "lumeno.exe", 5, digest_from(1)};
    const JournalRecord b{Kind::Linked, "lumeno.exe", 5, other};
    const auto read_a = parse_journal(journal_of({a}));
    const auto read_b = parse_journal(journal_of({b}));
    // Must stop the test here, since the next lines look inside both results.
    ASSERT_TRUE(read_a && read_b);
    EXPECT_NE(read_a->front().digest, read_b->front().digest);
    EXPECT_EQ(read_b->front(), b);
  }
}

// Only an unterminated last line may be torn; any complete line not understood makes the whole
// journal unreadable, whatever came before it.
TEST(ReplaceJournal, ReadEntirelyOrNotAtAll) {
  const std::string head(kJournalFormatLine);
  // The record that opens every case expected to yield any. Its size must keep two digits: "link "
  // and "12 " make the 8 characters that the next line skips to reach the digest.
  const std::string good = journal_line({Kind::Linked, "uninstall.exe", 12, digest_from(3)});
  const std::string id_hex = good.substr(8, 64);  // after "link 12 "
  const std::string crc_hex = "0a1b2c3d";
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::size_t> records;  // nothing: unreadable
  };
  // A tail without a line end is dropped if a valid line could begin so: "don" may become "done",
  // but a `new` line's ninth hex digit fits nothing, as its CRC-32 has 8. After `done` even a good
  // beginning such as "mo" is refused. A `move` may repeat a path only directly after a `link`
  // with equal size and digest: size 13 after 12 fails, and so does a second `move`, whose
  // preceding record is then a `move`.
  const Case cases[] = {
      {"empty", "", 0},
      {"torn format line", head.substr(0, 10), 0},
      {"format line alone", head, 0},
      {"one record", head + good, 1},
      {"torn in the path", head + good + "new 5 " + crc_hex + " resources/nebula/wint", 1},
      {"torn in a new line's CRC-32", head + good + "new 5 0a1b", 1},
      {"torn in a new line after 9 digits", head + good + "new 5 0a1b2c3d4", std::nullopt},
      {"torn after the digest", head + good + "move 5 " + id_hex, 1},
      {"torn in the digest", head + good + "move 5 " + id_hex.substr(0, 9), 1},
      {"torn in the size", head + good + "link 12", 1},
      {"torn in a tag", head + good + "mo", 1},
      {"torn folder line", head + good + "dir resources/neb", 1},
      {"committed", head + good + "done\n", 2},
      {"torn commit", head + good + "don", 1},
      {"zeros without a line end after a power cut", head + good + std::string(8, '\0'),
       std::nullopt},
      {"a journal of zeros", std::string(head.size() + good.size(), '\0'), std::nullopt},
      {"the format line, then zeros", head + std::string(good.size(), '\0'), std::nullopt},
      {"junk without a line end", "x", std::nullopt},
      {"a torn line that is no line's beginning", head + good + "link lumeno.e", std::nullopt},
      {"a torn path outside the table", head + good + "new 5 " + crc_hex + " Lum", std::nullopt},
      {"a torn line after done", head + good + "done\nmo", std::nullopt},
      {"no format line", good, std::nullopt},
      {"the previous version", "lumeno-update-journal 2\nlink uninstall.exe\n", std::nullopt},
      {"the format of file ids",
       "lumeno-update-journal 3\nlink 12 000102030405060708090a0b0c0d0e0f uninstall.exe\n",
       std::nullopt},
      {"a file id where the digest belongs",
       head + "link 12 000102030405060708090a0b0c0d0e0f uninstall.exe\n", std::nullopt},
      {"CRLF line ends", head.substr(0, head.size() - 1) + "\r\n" + good, std::nullopt},
      {"CRLF after the format line", head + good.substr(0, good.size() - 1) + "\r\n", std::nullopt},
      {"zeros, then a line", head + good + std::string(8, '\0') + "\n" + good, std::nullopt},
      {"unknown complete line in the middle", head + good + "put lumeno.exe\n" + good,
       std::nullopt},
      {"a path without size and digest", head + "link uninstall.exe\n", std::nullopt},
      {"a digest of 63 digits", head + "link 12 " + id_hex.substr(1) + " uninstall.exe\n",
       std::nullopt},
      {"a digest in capitals", head + "link 12 " + std::string(64, 'A') + " uninstall.exe\n",
       std::nullopt},
      {"a size too large", head + "link 18446744073709551616 " + id_hex + " uninstall.exe\n",
       std::nullopt},
      {"the same file twice", head + good + good, std::nullopt},
      {"a link refused, then the move of the same file",
       head + good + "move 12 " + id_hex + " uninstall.exe\n", 2},
      {"a move, then the link of the same file",
       head + "move 12 " + id_hex + " uninstall.exe\n" + good, std::nullopt},
      {"a link refused, then the move of another file as this one",
       head + good + "move 13 " + id_hex + " uninstall.exe\n", std::nullopt},
      {"a link refused, then two moves",
       head + good + "move 12 " + id_hex + " uninstall.exe\nmove 12 " + id_hex + " uninstall.exe\n",
       std::nullopt},
      {"new, then link of the same file", head + "new 12 " + crc_hex + " uninstall.exe\n" + good,
       std::nullopt},
      {"the same folder twice", head + "dir resources\ndir resources\n", std::nullopt},
      {"a path outside the table", head + good + "link 1 " + id_hex + " Lumeno.exe\n",
       std::nullopt},
      {"a file as folder", head + "dir lumeno.exe\n", std::nullopt},
      {"a folder outside the table", head + "dir resources/other\n", std::nullopt},
      {"a folder as file", head + "new 1 " + crc_hex + " resources\n", std::nullopt},
      {"a new line with a SHA-256", head + "new 1 " + id_hex + " lumeno.exe\n", std::nullopt},
      {"a link line with a CRC-32", head + "link 1 " + crc_hex + " lumeno.exe\n", std::nullopt},
      {"a new line read back", head + good + "new 1 " + crc_hex + " lumeno.exe\n", 2},
      {"no path", head + "move 1 " + id_hex + " \n", std::nullopt},
      {"a path after done", head + "done lumeno.exe\n", std::nullopt},
      {"a record after done", head + "done\n" + good, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto records = parse_journal(c.text);
    // A mismatch ends the whole test, so the cases after it are not run; the trace names the one
    // that failed.
    ASSERT_EQ(records.has_value(), c.records.has_value());
    if (!records)
      continue;
    ASSERT_EQ(records->size(), *c.records);
    if (!records->empty()) {
      // The count alone would not show that the record before a torn tail survived unchanged. The
      // parentheses keep the commas in the braces from being taken as macro arguments.
      EXPECT_EQ(records->front(),
                (JournalRecord{Kind::Linked, "uninstall.exe", 12, digest_from(3)}));
    }
  }
}

}  // namespace
}  // namespace lumeno::portable
