/*
 * Turns the bytes of a ZIP archive into a checked list of entries and streams out the content of
 * one entry at a time. open_zip starts from the back: find_end locates the directory, a loop walks
 * its records, and check_local compares each with its local header, sets data_offset and returns
 * the span the entry takes up. The spans are then sorted to rule out overlaps. read_zip_entry
 * relies on the offset and sizes set there. Fields are read through View, whose readers do not
 * check bounds, so a range must be proved before it is read.
 */
#include "core/zip.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "core/utf.h"

namespace lumeno {
namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
// Lengths of the fixed parts only. Names, extra fields and comments come on top, so these are the
// least a record can take.
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::uint16_t kZip64ExtraId = 0x0001;

constexpr std::uint16_t kFlagEncrypted = 1u << 0;
constexpr std::uint16_t kFlagDescriptor = 1u << 3;
constexpr std::uint16_t kFlagStrongEncryption = 1u << 6;
constexpr std::uint16_t kFlagUtf8 = 1u << 11;
constexpr std::uint16_t kFlagMaskedHeaders = 1u << 13;

constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;

// Encrypted entries, unknown compression methods and lack of memory are reported without this
// prefix.
const std::string kBroken = "Повреждённый архив: ";

std::string quoted(const std::string& name) {
  return "«" + name + "»";
}

// Little-endian fields at checked positions. Every read states its bounds first.
struct View {
  ByteView bytes;
  // The size is compared with what remains after the offset, because offset + size could wrap
  // around for values taken from the archive. With 100 bytes, has(90, 10) holds, while has(90, 11)
  // and has(101, 0) do not.
  bool has(std::uint64_t offset, std::uint64_t size) const {
    return offset <= bytes.size() && size <= bytes.size() - offset;
  }
  std::uint16_t u16(std::uint64_t at) const {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
  }
  std::uint32_t u32(std::uint64_t at) const {
    // Each byte is widened before the shift: as a plain int, a top byte of 0x80 or more shifted by
    // 24 would reach the sign bit.
    return static_cast<std::uint32_t>(bytes[at]) |
           (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
  }
  std::uint64_t u64(std::uint64_t at) const {
    return static_cast<std::uint64_t>(u32(at)) | (static_cast<std::uint64_t>(u32(at + 4)) << 32);
  }
  ByteView span(std::uint64_t at, std::uint64_t size) const {
    return bytes.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(size));
  }
};

// The values a ZIP64 extended-information field carries for the 32-bit fields set to all ones.
struct Zip64Values {
  std::uint64_t size;
  std::uint64_t compressed_size;
  std::uint64_t offset;
  // Set once a marked value has been replaced. For a central record it reaches check_local as
  // zip64_sizes and helps to choose the width of the data descriptor.
  bool used = false;
};

// Looks for the ZIP64 field in `extra` and replaces the values marked as all ones, in the
// order the format fixes (size, compressed size, offset). False when a value is marked but
// missing, or the extra field is malformed.
bool apply_zip64(ByteView extra,
                 Zip64Values& v,
                 bool size_max,
                 bool compressed_max,
                 bool offset_max) {
  const View x{extra};
  std::uint64_t at = 0;
  std::optional<ByteView> field;
  // Walks the fields, each an id, a length and that many bytes. A length that runs past the end is
  // refused even when no value is marked.
  while (x.has(at, 4)) {
    const std::uint16_t id = x.u16(at);
    const std::uint16_t length = x.u16(at + 2);
    if (!x.has(at + 4, length))
      return false;
    // The first ZIP64 field counts; a later duplicate is skipped like a field with another id.
    if (id == kZip64ExtraId && !field)
      field = x.span(at + 4, length);
    at += 4 + static_cast<std::uint64_t>(length);
  }
  // Trailing bytes shorter than a field header are tolerated: some writers pad extra fields.
  if (!size_max && !compressed_max && !offset_max)
    return true;
  if (!field)
    return false;
  const View f{*field};
  std::uint64_t pos = 0;
  // Takes the next 8 bytes of the field and moves on, or fails when fewer remain.
  auto take = [&](std::uint64_t& out) {
    if (!f.has(pos, 8))
      return false;
    out = f.u64(pos);
    pos += 8;
    return true;
  };
  // The field holds just the marked values, without gaps, so the order of these three steps
  // decides which bytes each one gets. With size and offset marked but not the compressed size,
  // the size comes from bytes 0 to 7 and the offset from bytes 8 to 15.
  if (size_max && !take(v.size))
    return false;
  if (compressed_max && !take(v.compressed_size))
    return false;
  if (offset_max && !take(v.offset))
    return false;
  v.used = true;
  return true;
}

std::string decode_name(ByteView raw, bool utf8) {
  if (!utf8)
    return cp437_to_utf8(raw);
  // Round trip through UTF-16: invalid sequences become U+FFFD, so the text is valid UTF-8.
  const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  return utf16_to_utf8_lossy(utf8_to_utf16(text));
}

struct EndRecord {
  std::uint64_t position = 0;  // where the records after the central directory begin
  std::uint64_t entries = 0;
  std::uint64_t cd_size = 0;
  std::uint64_t cd_offset = 0;
  ByteView comment;
};

Result<EndRecord> find_end(const View& v) {
  const std::size_t size = v.bytes.size();
  if (size < kEndSize)
    return fail(kBroken + "не найдена запись конца центрального каталога");
  // The record is the last thing in the archive, followed only by its comment (at most
  // 65535 bytes); search backwards for a signature whose comment ends exactly at the end.
  const std::size_t lowest = size - kEndSize > 0xFFFF ? size - kEndSize - 0xFFFF : 0;
  std::optional<std::size_t> found;
  // The counter is lowered between the test and the body, so it starts one above the last possible
  // position and the body still sees `lowest` itself, even when that is 0. For 22 bytes it starts
  // at 1 and tries position 0 once.
  for (std::size_t at = size - kEndSize + 1; at-- > lowest;) {
    if (v.u32(at) == kEndSignature && at + kEndSize + v.u16(at + 20) == size) {
      found = at;
      break;
    }
  }
  if (!found)
    return fail(kBroken + "не найдена запись конца центрального каталога");
  const std::size_t at = *found;
  EndRecord end;
  end.position = at;
  end.comment = v.span(at + kEndSize, v.u16(at + 20));
  const std::uint16_t disk = v.u16(at + 4);
  const std::uint16_t cd_disk = v.u16(at + 6);
  const std::uint16_t disk_entries = v.u16(at + 8);
  const std::uint16_t entries = v.u16(at + 10);
  const std::uint32_t cd_size = v.u32(at + 12);
  const std::uint32_t cd_offset = v.u32(at + 16);
  // A ZIP64 locator in front of the record is enough, even if no classic value is all ones: the
  // ZIP64 records are then checked and used as well.
  const bool zip64 =
      (disk_entries == 0xFFFF || entries == 0xFFFF || cd_size == 0xFFFFFFFF ||
       cd_offset == 0xFFFFFFFF) ||
      (at >= kZip64LocatorSize && v.u32(at - kZip64LocatorSize) == kZip64LocatorSignature);
  if (!zip64) {
    if (disk != 0 || cd_disk != 0)
      return fail(kBroken + "многотомные архивы не поддерживаются");
    if (disk_entries != entries)
      return fail(kBroken + "число записей не совпадает");
    end.entries = entries;
    end.cd_size = cd_size;
    end.cd_offset = cd_offset;
    return end;
  }
  // ZIP64: the locator sits right before the end record and points at the ZIP64 end record,
  // which must end where the locator begins.
  if (at < kZip64LocatorSize || v.u32(at - kZip64LocatorSize) != kZip64LocatorSignature)
    return fail(kBroken + "не найдена запись конца центрального каталога ZIP64");
  const std::uint64_t locator = at - kZip64LocatorSize;
  // The disk holding the ZIP64 end record must be 0; a total of 0 disks is accepted as well as 1.
  if (v.u32(locator + 4) != 0 || v.u32(locator + 16) > 1)
    return fail(kBroken + "многотомные архивы не поддерживаются");
  const std::uint64_t record = v.u64(locator + 8);
  // has() must come first: it keeps record + 56 from wrapping and makes the reads after it valid.
  // The record's own size field leaves out its first 12 bytes (signature and that field), so for a
  // record at 1000 and a locator at 1056 it must say 44. A longer record passes too if its size
  // leads exactly to the locator.
  if (!v.has(record, kZip64EndSize) || record + kZip64EndSize > locator ||
      v.u32(record) != kZip64EndSignature || v.u64(record + 4) != locator - record - 12)
    return fail(kBroken + "неверная запись конца центрального каталога ZIP64");
  if (v.u32(record + 16) != 0 || v.u32(record + 20) != 0)
    return fail(kBroken + "многотомные архивы не поддерживаются");
  // With ZIP64 the directory has to end at this record, not at the classic one, and open_zip
  // compares against this position.
  end.position = record;
  end.entries = v.u64(record + 32);
  end.cd_size = v.u64(record + 40);
  end.cd_offset = v.u64(record + 48);
  if (v.u64(record + 24) != end.entries)
    return fail(kBroken + "число записей не совпадает");
  // Where the classic record holds a real value, it must agree with the ZIP64 one.
  if ((entries != 0xFFFF && entries != end.entries) ||
      (cd_size != 0xFFFFFFFF && cd_size != end.cd_size) ||
      (cd_offset != 0xFFFFFFFF && cd_offset != end.cd_offset))
    return fail(kBroken + "записи конца центрального каталога не совпадают");
  return end;
}

// One entry's span in the archive: [begin, end), local header to the end of its data
// (and of its data descriptor).
struct Span {
  std::uint64_t begin;
  std::uint64_t end;
};

// Checks the local header of `entry` (whose central record gave `local_offset`) and returns
// the span the entry occupies. Fills entry.data_offset.
Result<Span> check_local(const View& v,
                         ZipEntry& entry,
                         ByteView central_name,
                         std::uint64_t local_offset,
                         std::uint64_t cd_offset,
                         bool zip64_sizes) {
  const std::string bad_header = kBroken + "локальный заголовок " + quoted(entry.name) +
                                 " не совпадает с центральным каталогом";
  // The first test keeps the subtraction in the last one from wrapping. open_zip has already
  // confirmed that cd_offset lies inside the buffer, so anything proved to end at or before it can
  // be read.
  if (local_offset > cd_offset || !v.has(local_offset, kLocalSize) ||
      cd_offset - local_offset < kLocalSize)
    return fail(kBroken + "заголовок " + quoted(entry.name) + " вне архива");
  if (v.u32(local_offset) != kLocalSignature)
    return fail(bad_header);
  const std::uint16_t flags = v.u16(local_offset + 6);
  const std::uint16_t method = v.u16(local_offset + 8);
  const std::uint32_t crc = v.u32(local_offset + 14);
  const std::uint32_t compressed32 = v.u32(local_offset + 18);
  const std::uint32_t size32 = v.u32(local_offset + 22);
  const std::uint16_t name_length = v.u16(local_offset + 26);
  const std::uint16_t extra_length = v.u16(local_offset + 28);
  const std::uint64_t name_at = local_offset + kLocalSize;
  // Cannot wrap: it adds at most two 16-bit lengths and 30 to an offset within the buffer.
  const std::uint64_t data_at = name_at + name_length + extra_length;
  if (data_at > cd_offset)
    return fail(kBroken + "заголовок " + quoted(entry.name) + " вне архива");
  // These flags change how the name or the data must be read, so both headers have to agree on
  // them. A difference in another bit is tolerated.
  constexpr std::uint16_t kMustAgree =
      kFlagEncrypted | kFlagDescriptor | kFlagUtf8 | kFlagStrongEncryption | kFlagMaskedHeaders;
  if ((flags & kMustAgree) != (entry.flags & kMustAgree) || method != entry.method)
    return fail(bad_header);
  const ByteView local_name = v.span(name_at, name_length);
  // The raw bytes are compared, not the decoded names: different invalid sequences can decode to
  // the same U+FFFD text and would look equal.
  if (!std::equal(local_name.begin(), local_name.end(), central_name.begin(), central_name.end()))
    return fail(bad_header);

  // A local header has no offset field, so the offset stays 0 and is passed below as not marked.
  Zip64Values local{size32, compressed32, 0};
  const bool local_zip64 = compressed32 == 0xFFFFFFFF || size32 == 0xFFFFFFFF;
  if (!apply_zip64(v.span(name_at + name_length, extra_length), local, size32 == 0xFFFFFFFF,
                   compressed32 == 0xFFFFFFFF, false))
    return fail(bad_header);

  // Without a descriptor the local header is the only other place that states these values, so
  // they must match the central record exactly.
  if ((entry.flags & kFlagDescriptor) == 0) {
    if (crc != entry.crc32 || local.size != entry.size ||
        local.compressed_size != entry.compressed_size)
      return fail(bad_header);
  } else {
    // With a data descriptor the local header may leave the values at zero.
    auto agrees = [](std::uint64_t local_value, std::uint64_t central) {
      return local_value == 0 || local_value == central;
    };
    if (!agrees(crc, entry.crc32) || !agrees(local.size, entry.size) ||
        !agrees(local.compressed_size, entry.compressed_size))
      return fail(bad_header);
  }

  // data_at is at most cd_offset here, so the subtraction cannot wrap, and the end computed below
  // stays at or before the directory.
  if (entry.compressed_size > cd_offset - data_at)
    return fail(kBroken + "данные " + quoted(entry.name) + " выходят за пределы архива");
  entry.data_offset = data_at;
  std::uint64_t end = data_at + entry.compressed_size;

  if ((entry.flags & kFlagDescriptor) != 0) {
    // crc-32, then both sizes (8 bytes each for ZIP64 entries), optionally after a signature.
    const bool wide = zip64_sizes || local_zip64;
    const std::uint64_t sizes_length = wide ? 16 : 8;
    // Tests for a descriptor whose CRC starts at `at`, after making sure that all of it lies
    // before the directory.
    auto matches = [&](std::uint64_t at) {
      if (at > cd_offset || cd_offset - at < 4 + sizes_length)
        return false;
      const std::uint64_t c = wide ? v.u64(at + 4) : v.u32(at + 4);
      const std::uint64_t s = wide ? v.u64(at + 12) : v.u32(at + 8);
      return v.u32(at) == entry.crc32 && c == entry.compressed_size && s == entry.size;
    };
    // The signature is optional, and a CRC may happen to have the same value. So the signed form
    // counts only if the fields after it match too; otherwise the same position is tried as the
    // CRC itself. The descriptor becomes part of the span, which lets the overlap check cover it.
    if (v.has(end, 4) && v.u32(end) == kDescriptorSignature && matches(end + 4))
      end += 4 + 4 + sizes_length;
    else if (matches(end))
      end += 4 + sizes_length;
    else
      return fail(kBroken + "описатель данных " + quoted(entry.name) +
                  " не совпадает с центральным каталогом");
  }
  return Span{local_offset, end};
}

}  // namespace

std::string cp437_to_utf8(ByteView text) {
  // Code points for bytes 0x80 to 0xFF, indexed by the byte minus 0x80.
  static constexpr std::array<char16_t, 128> kHigh = {
      0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8,
      0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2,
      0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1,
      0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD,
      0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562,
      0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534,
      0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560,
      0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
      0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393,
      0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6,
      0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0,
      0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};
  std::string out;
  out.reserve(text.size());
  for (std::uint8_t byte : text) {
    if (byte < 0x80) {
      out += static_cast<char>(byte);
      continue;
    }
    const char16_t c = kHigh[byte - 0x80];
    // The table holds nothing below 0x80, so two or three UTF-8 bytes cover it. Byte 0x80 is
    // U+00C7 and becomes C3 87; byte 0xFE is U+25A0 and becomes E2 96 A0.
    if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

Result<ZipArchive> open_zip(ByteView bytes) {
  const View v{bytes};
  const EndRecord end = LUMENO_TRY(find_end(v));
  // The central directory ends exactly where the end records begin: nothing unaccounted for
  // lies between them, and nothing is prepended that would shift every offset.
  if (end.cd_offset > end.position || end.cd_size != end.position - end.cd_offset)
    return fail(kBroken + "центральный каталог не там, где указано");
  // A record takes at least 46 bytes, so a directory of 460 bytes can hold 10 at most. This must
  // precede the reserve calls, which would otherwise ask for memory on the word of an unchecked
  // count.
  if (end.entries > end.cd_size / kCentralSize)
    return fail(kBroken + "число записей не совпадает с центральным каталогом");

  ZipArchive archive;
  archive.bytes = bytes;
  archive.comment = cp437_to_utf8(end.comment);
  archive.entries.reserve(static_cast<std::size_t>(end.entries));
  std::vector<Span> spans;
  spans.reserve(static_cast<std::size_t>(end.entries));

  const std::uint64_t cd_end = end.cd_offset + end.cd_size;
  std::uint64_t at = end.cd_offset;
  for (std::uint64_t i = 0; i < end.entries; ++i) {
    // `at` stays at or below cd_end, because each step forward was first compared with what
    // remains. The subtraction therefore cannot wrap, and the fixed fields read below lie inside
    // the directory.
    if (cd_end - at < kCentralSize || v.u32(at) != kCentralSignature)
      return fail(kBroken + "запись центрального каталога повреждена");
    ZipEntry entry;
    entry.flags = v.u16(at + 8);
    entry.method = v.u16(at + 10);
    entry.crc32 = v.u32(at + 16);
    const std::uint32_t compressed32 = v.u32(at + 20);
    const std::uint32_t size32 = v.u32(at + 24);
    const std::uint16_t name_length = v.u16(at + 28);
    const std::uint16_t extra_length = v.u16(at + 30);
    const std::uint16_t comment_length = v.u16(at + 32);
    const std::uint16_t disk = v.u16(at + 34);
    const std::uint32_t offset32 = v.u32(at + 42);
    const std::uint64_t record_length =
        kCentralSize + static_cast<std::uint64_t>(name_length) + extra_length + comment_length;
    if (cd_end - at < record_length)
      return fail(kBroken + "запись центрального каталога повреждена");
    const ByteView raw_name = v.span(at + kCentralSize, name_length);
    entry.name = decode_name(raw_name, (entry.flags & kFlagUtf8) != 0);
    // Judged by the raw bytes, before decoding. The test for an empty name is needed because
    // back() on an empty view is undefined.
    entry.folder = !raw_name.empty() && (raw_name.back() == '/' || raw_name.back() == '\\');

    Zip64Values values{size32, compressed32, offset32};
    if (!apply_zip64(v.span(at + kCentralSize + name_length, extra_length), values,
                     size32 == 0xFFFFFFFF, compressed32 == 0xFFFFFFFF, offset32 == 0xFFFFFFFF))
      return fail(kBroken + "запись центрального каталога " + quoted(entry.name) + " повреждена");
    // 0xFFFF is let through as the ZIP64 marker for this field.
    if (disk != 0 && disk != 0xFFFF)
      return fail(kBroken + "многотомные архивы не поддерживаются");
    entry.size = values.size;
    entry.compressed_size = values.compressed_size;

    // The sizes must be set before this call, which compares them with the local header, and the
    // entry may be moved into the list only after it, since the call fills in data_offset.
    spans.push_back(
        LUMENO_TRY(check_local(v, entry, raw_name, values.offset, end.cd_offset, values.used)));
    archive.entries.push_back(std::move(entry));
    at += record_length;
  }
  // Bytes left over mean that the directory holds more than the declared number of records.
  if (at != cd_end)
    return fail(kBroken + "число записей не совпадает с центральным каталогом");

  // No two entries share bytes: a shared byte would let one entry's data pose as another's.
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  // Once sorted by start, comparing neighbours is enough: if none overlap, the ends rise along
  // with the starts. [0, 50) followed by [50, 90) passes, followed by [40, 90) it does not. Gaps
  // between entries are accepted.
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].begin < spans[i - 1].end)
      return fail(kBroken + "данные записей перекрываются");
  }
  return archive;
}

namespace {

// Ties zlib's inflate state to a scope, so that each return from read_zip_entry frees it. A copy
// would free the same state twice, hence no copying.
struct InflateStream {
  z_stream z{};
  bool ready = false;
  // Negative window bits select raw deflate, without zlib's header and trailer, which is how ZIP
  // stores it. If this fails, `ready` stays false and the destructor leaves the stream alone.
  InflateStream() { ready = inflateInit2(&z, -MAX_WBITS) == Z_OK; }
  ~InflateStream() {
    if (ready)
      inflateEnd(&z);
  }
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;
};

// Continues a running CRC that starts at 0, so the pieces add up to the value for the whole
// content. Callers pass non-empty pieces only; an entry without content keeps 0, which is the
// CRC-32 of no data. crc32_z takes the length as size_t.
std::uint32_t crc_update(std::uint32_t crc, ByteView data) {
  return static_cast<std::uint32_t>(crc32_z(crc, data.data(), data.size()));
}

}  // namespace

Result<> read_zip_entry(const ZipArchive& archive, const ZipEntry& entry, const ZipSink& sink) {
  const std::string name = quoted(entry.name);
  if ((entry.flags & (kFlagEncrypted | kFlagStrongEncryption | kFlagMaskedHeaders)) != 0)
    return fail("Неподдерживаемый архив: " + name + " зашифрован");
  const View v{archive.bytes};
  // The entry is a plain struct handed in by the caller, so its range is checked again against
  // this archive's buffer.
  if (!v.has(entry.data_offset, entry.compressed_size))
    return fail(kBroken + "данные " + name + " выходят за пределы архива");
  const ByteView input = v.span(entry.data_offset, entry.compressed_size);
  const std::string wrong_size = kBroken + "размер " + name + " не совпадает с заявленным";
  std::uint32_t crc = 0;

  if (entry.method == kMethodStored) {
    if (entry.compressed_size != entry.size)
      return fail(wrong_size);
    // The pieces point straight into the archive, with no copy made. 70000 bytes arrive as 65536
    // and 4464.
    for (std::size_t at = 0; at < input.size(); at += kZipStreamBufferSize) {
      const ByteView piece = input.subspan(at, std::min(kZipStreamBufferSize, input.size() - at));
      crc = crc_update(crc, piece);
      LUMENO_RETURN_IF_ERROR(sink(piece));
    }
  } else if (entry.method == kMethodDeflate) {
    InflateStream stream;
    if (!stream.ready)
      return fail("Недостаточно памяти для распаковки " + name);
    std::vector<std::uint8_t> buffer(kZipStreamBufferSize);
    std::size_t fed = 0;  // bytes of `input` handed to zlib so far
    std::uint64_t produced = 0;
    const std::string corrupt = kBroken + "данные " + name + " повреждены";
    for (;;) {
      // zlib counts its input in a uInt, so a larger entry is fed in portions of at most 1 GiB,
      // each after the previous one is used up.
      if (stream.z.avail_in == 0 && fed < input.size()) {
        const std::size_t chunk = std::min<std::size_t>(input.size() - fed, 1u << 30);
        // The cast is needed because next_in is not a pointer to const by default; inflate only
        // reads from it.
        stream.z.next_in = const_cast<Bytef*>(input.data() + fed);
        stream.z.avail_in = static_cast<uInt>(chunk);
        fed += chunk;
      }
      stream.z.next_out = buffer.data();
      stream.z.avail_out = static_cast<uInt>(buffer.size());
      const int status = inflate(&stream.z, Z_NO_FLUSH);
      const std::size_t out = buffer.size() - stream.z.avail_out;
      // Z_BUF_ERROR only says that this call made no progress, so it is not refused here; the end
      // of the loop decides whether the input has run out.
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
        return fail(status == Z_MEM_ERROR ? "Недостаточно памяти для распаковки " + name : corrupt);
      // Checked before the sink is called, so the sink does not receive more than the declared
      // size, however far the data would expand. It also keeps `produced` at or below entry.size,
      // so the subtraction cannot wrap.
      if (out > entry.size - produced)
        return fail(wrong_size);
      if (out > 0) {
        const ByteView piece(buffer.data(), out);
        crc = crc_update(crc, piece);
        produced += out;
        LUMENO_RETURN_IF_ERROR(sink(piece));
      }
      if (status == Z_STREAM_END)
        break;
      // No progress with all input consumed: the stream stops before its end.
      if (status == Z_BUF_ERROR && stream.z.avail_in == 0 && fed == input.size())
        return fail(corrupt);
    }
    // The stream has ended, yet bytes of the declared compressed size remain, either in the
    // current portion or not yet fed.
    if (stream.z.avail_in != 0 || fed != input.size())
      return fail(kBroken + "лишние данные после сжатого содержимого " + name);
    if (produced != entry.size)
      return fail(wrong_size);
  } else {
    return fail("Неподдерживаемый архив: метод сжатия " + std::to_string(entry.method) + " у " +
                name);
  }
  // Reached by both methods once the length has been confirmed; by now the sink has had the whole
  // content.
  if (crc != entry.crc32)
    return fail(kBroken + "контрольная сумма " + name + " не совпадает");
  return {};
}

}  // namespace lumeno
