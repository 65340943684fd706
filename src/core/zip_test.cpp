/*
 * Runs the ZIP reader over archives assembled in memory by the builder in
 * support/zip_test_builder.h. Valid archives are opened and their content compared with the items
 * they were built from. For malformed ones, broken_cases patches a valid archive at the offsets
 * recorded in Built, and first_failure opens and reads the result, so a row expects one exact text
 * whether open_zip or read_zip_entry refuses it. The same table can be written out as seed files.
 */
#include "core/zip.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/zip_test_builder.h"

namespace lumeno {
namespace {

using namespace ziptest;

// Pseudo-random bytes from a linear congruential generator, the same on every run for a given
// seed. The unsigned arithmetic wraps modulo 2^32, and the top byte of each state is used.
Bytes pattern(std::size_t size, std::uint32_t seed = 1) {
  Bytes out(size);
  std::uint32_t x = seed;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// A cycle of seven characters, which deflate shrinks strongly, so a small input yields a lot of
// output. The index stops short of the literal's terminating zero.
Bytes repetitive(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<std::uint8_t>("lumeno "[i % 7]);
  return out;
}

// Reads an entry fully; the content, or the failure text.
Result<Bytes> read_all(const ZipArchive& archive, const ZipEntry& entry) {
  Bytes out;
  // The limit on the piece size is checked here, so it holds for every test that reads through
  // this helper. On failure the part collected so far is dropped.
  LUMENO_RETURN_IF_ERROR(read_zip_entry(archive, entry, [&](ByteView piece) -> Result<> {
    EXPECT_LE(piece.size(), kZipStreamBufferSize);
    out.insert(out.end(), piece.begin(), piece.end());
    return {};
  }));
  return out;
}

// Opens and reads every entry: the first failure text, or "" when all is well.
std::string first_failure(const Bytes& bytes) {
  auto archive = open_zip(bytes);
  if (!archive)
    return archive.error().message;
  for (const ZipEntry& entry : archive->entries) {
    auto content = read_all(*archive, entry);
    if (!content)
      return content.error().message;
  }
  return "";
}

// Items without .method are deflated. The larger sizes exceed one stream buffer: 70000 stored
// bytes arrive in two pieces, and 200000 inflated bytes need at least four.
std::vector<Item> sample_items() {
  return {
      Item{.name = "resources/", .data = {}, .method = 0},
      Item{.name = "resources/a.bin", .data = pattern(70000), .method = 0},
      Item{.name = "resources/b.txt", .data = repetitive(200000)},
      Item{.name = "c.bin", .data = pattern(1000, 7)},
  };
}

TEST(Zip, ReadsStoredDeflatedAndFolderEntries) {
  const std::vector<Item> items = sample_items();
  const Built zip = build(items, "release 0.2.10");
  auto archive = open_zip(zip.bytes);
  ASSERT_TRUE(archive) << archive.error().message;
  ASSERT_EQ(archive->entries.size(), items.size());
  EXPECT_EQ(archive->comment, "release 0.2.10");
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i].name);
    const ZipEntry& entry = archive->entries[i];
    EXPECT_EQ(entry.name, items[i].name);
    // Only the first item's name ends with a slash.
    EXPECT_EQ(entry.folder, i == 0);
    EXPECT_EQ(entry.size, items[i].data.size());
    auto content = read_all(*archive, entry);
    ASSERT_TRUE(content) << content.error().message;
    EXPECT_EQ(*content, items[i].data);
  }
}

TEST(Zip, EmptyArchiveHasNoEntries) {
  const Built zip = build({});
  // Just the end record, the shortest input find_end accepts. Its directory is empty and lies at
  // offset 0, right where the record begins.
  ASSERT_EQ(zip.bytes.size(), 22u);
  auto archive = open_zip(zip.bytes);
  ASSERT_TRUE(archive) << archive.error().message;
  EXPECT_TRUE(archive->entries.empty());
}

TEST(Zip, CommentIsReadAndMayContainTheEndSignature) {
  // A comment holding "PK\5\6" must not be mistaken for the record: the record is the one whose
  // comment ends exactly at the end of the archive.
  const std::string comment = std::string("note PK\x05\x06", 9) + std::string(30, 'x');
  const Built zip = build({Item{.name = "a", .data = text("A")}}, comment);
  auto archive = open_zip(zip.bytes);
  ASSERT_TRUE(archive) << archive.error().message;
  EXPECT_EQ(archive->comment, comment);
  ASSERT_EQ(archive->entries.size(), 1u);
}

TEST(Zip, NamesAreUtf8WithTheFlagElseCodePage437) {
  // Without .flags an item carries the UTF-8 flag; .flags = 0 sends the name through code page
  // 437. The last name ends with a backslash, which counts as a folder just like a slash.
  const Built zip = build({
      Item{.name = "\xD0\xBB\xD1\x83\xD0\xBC\xD0\xB5\xD0\xBD\xD0\xBE.txt", .data = text("1")},
      Item{.name = "\x80\x9B\xE1\xFF.txt", .data = text("2"), .flags = 0},
      Item{.name = "bad\xFF.txt", .data = text("3")},
      Item{.name = "win\\dir\\", .data = {}, .method = 0, .flags = 0},
  });
  auto archive = open_zip(zip.bytes);
  ASSERT_TRUE(archive) << archive.error().message;
  EXPECT_EQ(archive->entries[0].name, "\xD0\xBB\xD1\x83\xD0\xBC\xD0\xB5\xD0\xBD\xD0\xBE.txt");
  EXPECT_EQ(archive->entries[1].name, "\xC3\x87\xC2\xA2\xC3\x9F\xC2\xA0.txt");  // Ç¢ß nbsp
  EXPECT_EQ(archive->entries[2].name, "bad\xEF\xBF\xBD.txt");                   // U+FFFD
  EXPECT_TRUE(archive->entries[3].folder);
  EXPECT_FALSE(archive->entries[0].folder);
}

TEST(Zip, DataDescriptorsWithAndWithoutSignature) {
  // Covers the forms check_local tells apart. For "b" the CRC follows the data directly, with no
  // signature. "c" adds ZIP64, where marked sizes make the reader expect 8 bytes for each size in
  // the descriptor instead of 4.
  const Built zip = build({
      Item{.name = "a", .data = repetitive(5000), .descriptor = true},
      Item{.name = "b",
           .data = pattern(300),
           .method = 0,
           .descriptor = true,
           .descriptor_signature = false},
      Item{.name = "c", .data = pattern(90000), .descriptor = true, .zip64 = true},
  });
  EXPECT_EQ(first_failure(zip.bytes), "");
}

TEST(Zip, Zip64RecordsAndExtraFields) {
  // Only the first item asks for ZIP64 fields, so one archive mixes both kinds of entry under a
  // ZIP64 end record.
  const std::vector<Item> items = {
      Item{.name = "big", .data = repetitive(100000), .zip64 = true},
      Item{.name = "small", .data = text("x"), .method = 0},
  };
  const Built zip = build(items, "", /*zip64_end=*/true);
  auto archive = open_zip(zip.bytes);
  ASSERT_TRUE(archive) << archive.error().message;
  ASSERT_EQ(archive->entries.size(), 2u);
  EXPECT_EQ(*read_all(*archive, archive->entries[0]), items[0].data);
  EXPECT_EQ(*read_all(*archive, archive->entries[1]), items[1].data);
}

TEST(Zip, EveryTruncationIsRefused) {
  const Built zip = build(sample_items());
  // Tries each length from 0 to 199 and then 200, 297, 394 and so on, since every cut is opened
  // afresh and the sample runs to more than 70000 bytes.
  for (std::size_t size = 0; size < zip.bytes.size(); size += (size < 200 ? 1 : 97)) {
    SCOPED_TRACE(size);
    const Bytes cut(zip.bytes.begin(), zip.bytes.begin() + static_cast<std::ptrdiff_t>(size));
    const std::string failure = first_failure(cut);
    // rfind with position 0 tests for a prefix. An empty text, meaning that the cut archive was
    // accepted, fails this too.
    EXPECT_EQ(failure.rfind("Повреждённый архив: ", 0), 0u) << failure;
  }
}

TEST(Zip, SinkFailureStopsTheRead) {
  const Built zip = build({Item{.name = "a", .data = pattern(200000)}});
  auto archive = open_zip(zip.bytes);
  ASSERT_TRUE(archive);
  int calls = 0;
  auto read = read_zip_entry(*archive, archive->entries[0], [&](ByteView) -> Result<> {
    ++calls;
    return fail("disk full");
  });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "disk full");
  // The content is longer than three full buffers, so a single call shows that the read stopped at
  // the first failure. The text comes back as the sink gave it, without a prefix.
  EXPECT_EQ(calls, 1);
}

// One malformed archive per row: how to break a valid one, and the exact refusal.
struct Broken {
  const char* what;
  // A function rather than finished bytes: each row builds its own archive, so one row's damage
  // cannot carry over to another.
  std::function<Bytes()> make;
  std::string failure;
};

// The base for most rows, whose numbers depend on it: entry 0 is deflated from 3000 bytes, entry 1
// is 500 bytes stored and the last before the directory. Both names are 7 bytes long, which is why
// rows below find the data at kName + 7.
Built two_entries() {
  return build({Item{.name = "one.txt", .data = repetitive(3000)},
                Item{.name = "two.bin", .data = pattern(500), .method = 0}});
}

// Sets a 32-bit field in both the local header and the central record of entry `i`.
void set_both(Built& z,
              std::size_t i,
              std::size_t local_at,
              std::size_t central_at,
              std::uint32_t value) {
  set32(z.bytes, z.local[i] + local_at, value);
  set32(z.bytes, z.central[i] + central_at, value);
}

// Written out again because the reader keeps its own in an unnamed namespace; a changed text there
// makes these rows fail.
const std::string kBroken = "Повреждённый архив: ";

// The first check that fails supplies the text, so a row must leave everything tested earlier
// intact. Unqualified field names belong to the local header; the other two records have fields of
// the same names and are reached through their namespaces.
std::vector<Broken> broken_cases() {
  using namespace local_field;
  namespace cf = central_field;
  namespace ef = end_field;
  return {
      {"no end record", [] { return text("not a zip archive at all, just some bytes"); },
       kBroken + "не найдена запись конца центрального каталога"},
      {"bytes after the end record",
       [] {
         Built z = two_entries();
         // The record still declares an empty comment, so it no longer ends where the archive
         // does.
         z.bytes.push_back(0);
         return z.bytes;
       },
       kBroken + "не найдена запись конца центрального каталога"},
      {"comment length beyond the end",
       [] {
         Built z = two_entries();
         set16(z.bytes, z.end + ef::kCommentLength, 5);
         return z.bytes;
       },
       kBroken + "не найдена запись конца центрального каталога"},
      {"multi-disk",
       [] {
         Built z = two_entries();
         set16(z.bytes, z.end + ef::kDisk, 1);
         return z.bytes;
       },
       kBroken + "многотомные архивы не поддерживаются"},
      {"entry counts disagree",
       [] {
         Built z = two_entries();
         set16(z.bytes, z.end + ef::kDiskEntries, 1);
         return z.bytes;
       },
       kBroken + "число записей не совпадает"},
      {"fewer entries declared than recorded",
       [] {
         Built z = two_entries();
         // Both counts are lowered so that they agree with each other. The loop then stops after
         // one record with directory bytes left over.
         set16(z.bytes, z.end + ef::kDiskEntries, 1);
         set16(z.bytes, z.end + ef::kEntries, 1);
         return z.bytes;
       },
       kBroken + "число записей не совпадает с центральным каталогом"},
      {"more entries declared than recorded",
       [] {
         Built z = two_entries();
         // The directory is too short for three records of 46 bytes, so the count is refused
         // before the loop starts.
         set16(z.bytes, z.end + ef::kDiskEntries, 3);
         set16(z.bytes, z.end + ef::kEntries, 3);
         return z.bytes;
       },
       kBroken + "число записей не совпадает с центральным каталогом"},
      {"huge entry count",
       [] {
         Built z = two_entries();
         // 0xFFFE is the largest count that is still a real one; 0xFFFF would send find_end
         // looking for ZIP64 records.
         set16(z.bytes, z.end + ef::kDiskEntries, 0xFFFE);
         set16(z.bytes, z.end + ef::kEntries, 0xFFFE);
         return z.bytes;
       },
       kBroken + "число записей не совпадает с центральным каталогом"},
      {"directory offset out of range",
       [] {
         Built z = two_entries();
         // Far outside the archive, but not all ones, which would mean ZIP64.
         set32(z.bytes, z.end + ef::kCdOffset, 0x7FFFFFFF);
         return z.bytes;
       },
       kBroken + "центральный каталог не там, где указано"},
      {"directory size wrong",
       [] {
         Built z = two_entries();
         // One byte short, so the directory would no longer end where the end record begins.
         set32(z.bytes, z.end + ef::kCdSize, get32(z.bytes, z.end + ef::kCdSize) - 1);
         return z.bytes;
       },
       kBroken + "центральный каталог не там, где указано"},
      {"bytes prepended",
       [] {
         Built z = two_entries();
         // The end record is still found, as the search runs from the back. But it now lies 16
         // bytes further on, so its distance from the unchanged directory offset no longer equals
         // the directory size.
         z.bytes.insert(z.bytes.begin(), 16, 0);
         return z.bytes;
       },
       kBroken + "центральный каталог не там, где указано"},
      {"central signature wrong",
       [] {
         Built z = two_entries();
         // Damages the second record, so the first one has already been accepted when the refusal
         // comes.
         z.bytes[z.central[1]] = 'X';
         return z.bytes;
       },
       kBroken + "запись центрального каталога повреждена"},
      {"central name runs past the directory",
       [] {
         Built z = two_entries();
         set16(z.bytes, z.central[1] + cf::kNameLength, 200);
         return z.bytes;
       },
       kBroken + "запись центрального каталога повреждена"},
      {"entry on another disk",
       [] {
         Built z = two_entries();
         set16(z.bytes, z.central[0] + cf::kDisk, 2);
         return z.bytes;
       },
       kBroken + "многотомные архивы не поддерживаются"},
      {"local offset out of range",
       [] {
         Built z = two_entries();
         set32(z.bytes, z.central[1] + cf::kOffset, 0x10000000);
         return z.bytes;
       },
       kBroken + "заголовок «two.bin» вне архива"},
      {"local offset inside the central directory",
       [] {
         Built z = two_entries();
         // The offset equals the start of the directory, which leaves 0 bytes in front of it where
         // a header needs 30.
         set32(z.bytes, z.central[1] + cf::kOffset, static_cast<std::uint32_t>(z.central[0]));
         return z.bytes;
       },
       kBroken + "заголовок «two.bin» вне архива"},
      {"local signature wrong",
       [] {
         Built z = two_entries();
         z.bytes[z.local[0] + 1] = 'Q';
         return z.bytes;
       },
       kBroken + "локальный заголовок «one.txt» не совпадает с центральным каталогом"},
      {"local name differs",
       [] {
         Built z = two_entries();
         // Only the case differs: names are compared byte by byte, without folding.
         z.bytes[z.local[0] + kName] = 'O';
         return z.bytes;
       },
       kBroken + "локальный заголовок «one.txt» не совпадает с центральным каталогом"},
      {"local method differs",
       [] {
         Built z = two_entries();
         set16(z.bytes, z.local[0] + kMethod, 0);
         return z.bytes;
       },
       kBroken + "локальный заголовок «one.txt» не совпадает с центральным каталогом"},
      {"local crc differs",
       [] {
         Built z = two_entries();
         set32(z.bytes, z.local[1] + kCrc, 1);
         return z.bytes;
       },
       kBroken + "локальный заголовок «two.bin» не совпадает с центральным каталогом"},
      {"central size lies alone",
       [] {
         Built z = two_entries();
         // There is no data descriptor, so the sizes in both headers have to be equal.
         set32(z.bytes, z.central[0] + cf::kSize, 2999);
         return z.bytes;
       },
       kBroken + "локальный заголовок «one.txt» не совпадает с центральным каталогом"},
      {"local encryption flag differs",
       [] {
         Built z = two_entries();
         // Bit 11 (UTF-8) stays set and bit 0 (encrypted) is added, so encryption is the only
         // difference.
         set16(z.bytes, z.local[1] + kFlags, 0x0801);
         return z.bytes;
       },
       kBroken + "локальный заголовок «two.bin» не совпадает с центральным каталогом"},
      {"two records for one entry (overlap)",
       [] {
         // Both central records name "one.txt" at the same offset.
         Built z = build({Item{.name = "one.txt", .data = text("1")},
                          Item{.name = "one.txt", .data = text("1")}});
         // Offset 0 is the first entry's header. Name, sizes and CRC are the same for both items,
         // so check_local accepts the second record, and only the comparison of spans notices.
         set32(z.bytes, z.central[1] + cf::kOffset, 0);
         return z.bytes;
       },
       kBroken + "данные записей перекрываются"},
      {"compressed size reaches into the next entry",
       [] {
         Built z = two_entries();
         const std::uint32_t c = get32(z.bytes, z.central[0] + cf::kCompressed);
         // Ten more bytes end inside the second entry, well before the directory, so the bounds
         // check passes and the overlap check answers.
         set_both(z, 0, kCompressed, cf::kCompressed, c + 10);
         return z.bytes;
       },
       kBroken + "данные записей перекрываются"},
      {"compressed size reaches into the directory",
       [] {
         Built z = two_entries();
         // The data ends right at the directory, so 510 instead of 500 reaches 10 bytes into it.
         set_both(z, 1, kCompressed, cf::kCompressed, 510);
         set_both(z, 1, kSize, cf::kSize, 510);
         return z.bytes;
       },
       kBroken + "данные «two.bin» выходят за пределы архива"},
      {"size declared smaller than the content",
       [] {
         Built z = two_entries();
         // open_zip accepts this one. The read refuses it as soon as inflate yields more than 2999
         // bytes.
         set_both(z, 0, kSize, cf::kSize, 2999);
         return z.bytes;
       },
       kBroken + "размер «one.txt» не совпадает с заявленным"},
      {"size declared larger than the content",
       [] {
         Built z = two_entries();
         // Here the stream ends properly with 3000 bytes produced, so the comparison after the
         // loop answers.
         set_both(z, 0, kSize, cf::kSize, 3001);
         return z.bytes;
       },
       kBroken + "размер «one.txt» не совпадает с заявленным"},
      {"stored sizes disagree",
       [] {
         Built z = two_entries();
         // For stored data both sizes must be equal; 500 against 499 is refused before the sink
         // gets anything.
         set_both(z, 1, kSize, cf::kSize, 499);
         return z.bytes;
       },
       kBroken + "размер «two.bin» не совпадает с заявленным"},
      {"data beyond the compressed stream",
       [] {
         Built z = build({Item{.name = "one.txt", .data = repetitive(3000)}});
         // Two bytes after the deflate stream, counted in the declared compressed size.
         const std::size_t data_end = z.central[0];
         const std::uint32_t c = get32(z.bytes, z.central[0] + cf::kCompressed);
         z.bytes.insert(z.bytes.begin() + static_cast<std::ptrdiff_t>(data_end), {0xAA, 0xBB});
         // The insertion moved the directory and the end record by 2, so their recorded offsets
         // must follow before they are used for patching. The local header comes before the
         // insertion and stays where it was. The directory offset in the end record has to grow by
         // 2 as well, or open_zip would refuse the archive first.
         Built fixed = z;
         for (auto& off : fixed.central)
           off += 2;
         fixed.end += 2;
         set_both(fixed, 0, kCompressed, cf::kCompressed, c + 2);
         set32(fixed.bytes, fixed.end + end_field::kCdOffset,
               get32(fixed.bytes, fixed.end + end_field::kCdOffset) + 2);
         return fixed.bytes;
       },
       kBroken + "лишние данные после сжатого содержимого «one.txt»"},
      {"deflate stream cut short",
       [] {
         Built z = two_entries();
         const std::uint32_t c = get32(z.bytes, z.central[0] + cf::kCompressed);
         // The three bytes cut off become a gap before the next entry, which open_zip accepts.
         // inflate then runs out of input before the stream ends.
         set_both(z, 0, kCompressed, cf::kCompressed, c - 3);
         return z.bytes;
       },
       kBroken + "данные «one.txt» повреждены"},
      {"deflate stream corrupt",
       [] {
         Built z = two_entries();
         z.bytes[z.local[0] + kName + 7] = 0xFF;  // first byte of data: block type 3 is invalid
         return z.bytes;
       },
       kBroken + "данные «one.txt» повреждены"},
      {"crc wrong",
       [] {
         Built z = two_entries();
         set_both(z, 1, kCrc, cf::kCrc, 0x12345678);
         return z.bytes;
       },
       kBroken + "контрольная сумма «two.bin» не совпадает"},
      {"stored byte flipped",
       [] {
         Built z = two_entries();
         // Flips one bit of the content at index 100. The sizes still agree, so only the CRC can
         // tell.
         z.bytes[z.local[1] + kName + 7 + 100] ^= 1;
         return z.bytes;
       },
       kBroken + "контрольная сумма «two.bin» не совпадает"},
      {"unsupported method",
       [] {
         Built z = two_entries();
         // Set in both headers, so the archive opens and it is the read that refuses the method.
         set16(z.bytes, z.local[1] + kMethod, 12);
         set16(z.bytes, z.central[1] + central_field::kMethod, 12);
         return z.bytes;
       },
       "Неподдерживаемый архив: метод сжатия 12 у «two.bin»"},
      {"encrypted",
       [] {
         Built z = two_entries();
         set16(z.bytes, z.local[0] + kFlags, 0x0801);
         set16(z.bytes, z.central[0] + central_field::kFlags, 0x0801);
         return z.bytes;
       },
       "Неподдерживаемый архив: «one.txt» зашифрован"},
      {"descriptor disagrees",
       [] {
         Built z =
             build({Item{.name = "d", .data = text("data"), .method = 0, .descriptor = true}});
         // The descriptor ends where the directory begins. Its last 12 bytes are the CRC and two
         // 4-byte sizes, so the CRC starts 12 bytes before the first central record.
         set32(z.bytes, z.central[0] - 12, 0xDEADBEEF);  // the descriptor's crc
         return z.bytes;
       },
       kBroken + "описатель данных «d» не совпадает с центральным каталогом"},
      {"zip64 end record missing",
       [] {
         Built z = two_entries();
         // All ones means that the real offset is in a ZIP64 record, but no locator stands in
         // front of the end record.
         set32(z.bytes, z.end + end_field::kCdOffset, 0xFFFFFFFF);
         return z.bytes;
       },
       kBroken + "не найдена запись конца центрального каталога ZIP64"},
      {"zip64 extra field missing",
       [] {
         Built z = two_entries();
         // Marks the size as moved to a ZIP64 field that the record does not have, so apply_zip64
         // fails before the local header is looked at.
         set32(z.bytes, z.central[1] + central_field::kSize, 0xFFFFFFFF);
         return z.bytes;
       },
       kBroken + "запись центрального каталога «two.bin» повреждена"},
  };
}

// With LUMENO_ZIP_SEEDS set to a folder, the table's archives (and a few valid ones) are also
// written there: that is how tests/fuzz/zip/ was seeded.
void write_seed(const std::string& name, const Bytes& bytes) {
  const char* folder = std::getenv("LUMENO_ZIP_SEEDS");
  if (folder == nullptr)
    return;
  std::string file = std::string(folder) + "/";
  // Turns the row's description into a file name: "crc wrong" becomes crc-wrong.zip. Descriptions
  // must differ in more than punctuation, or one file would replace another.
  for (char c : name)
    file += (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '-';
  std::ofstream(file + ".zip", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

TEST(Zip, MalformedArchivesAreRefusedWithClearText) {
  for (const Broken& row : broken_cases()) {
    SCOPED_TRACE(row.what);
    const Bytes bytes = row.make();
    // Written before the comparison, so a row whose text does not match still yields its seed.
    write_seed(row.what, bytes);
    EXPECT_EQ(first_failure(bytes), row.failure);
  }
  write_seed("valid sample",
             build({Item{.name = "resources/", .data = {}, .method = 0},
                    Item{.name = "resources/a.bin", .data = pattern(300), .method = 0},
                    Item{.name = "b.txt", .data = repetitive(2000)}},
                   "release")
                 .bytes);
  write_seed("valid empty", build({}).bytes);
  write_seed("valid descriptors",
             build({Item{.name = "a", .data = repetitive(500), .descriptor = true},
                    Item{.name = "b",
                         .data = pattern(40),
                         .method = 0,
                         .descriptor = true,
                         .descriptor_signature = false}})
                 .bytes);
  write_seed("valid zip64",
             build({Item{.name = "z", .data = repetitive(900), .zip64 = true},
                    Item{.name = "\x80", .data = text("x"), .method = 0, .flags = 0}},
                   "c", true)
                 .bytes);
}

TEST(Zip, Cp437Table) {
  const Bytes all = [] {
    Bytes b;
    // The counter is an int because a std::uint8_t could not reach the limit 0x100.
    for (int i = 0x20; i < 0x100; ++i)
      b.push_back(static_cast<std::uint8_t>(i));
    return b;
  }();
  const std::string text = cp437_to_utf8(all);
  EXPECT_EQ(text.substr(0, 3), " !\"");
  EXPECT_NE(text.find("\xE2\x96\x91\xE2\x96\x92\xE2\x96\x93"), std::string::npos);  // ░▒▓ at B0
  // Five bytes hold the last two characters: three for 0xFE and two for 0xFF.
  EXPECT_EQ(text.substr(text.size() - 5), "\xE2\x96\xA0\xC2\xA0");  // ■ and no-break space
}

}  // namespace
}  // namespace lumeno
