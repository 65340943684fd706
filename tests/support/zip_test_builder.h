// Test-only: builds ZIP archives byte by byte so tests can craft every malformed case by
// patching a field of a valid archive at a known position.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/bytes.h"

namespace lumeno::ziptest {

// Serialises a list of entries into a complete ZIP archive in memory. `build` writes local headers
// with their data, then the central directory, then the end record, and returns the offset of each
// header. A test corrupts one value by adding a field position to such an offset and calling
// `set16` or `set32`, for example `set16(b.bytes, b.central[0] + central_field::kMethod, 99)`.
// Inputs are not validated, so contradictory items are written as given.
struct Item {
  std::string name;  // raw name bytes
  Bytes data;
  std::uint16_t method = 8;      // 0 stored, 8 deflate (others are written stored)
  std::uint16_t flags = 0x0800;  // UTF-8 names
  bool descriptor = false;       // sizes and CRC after the data (flag bit 3 is added)
  // Matters only when `descriptor` is set.
  bool descriptor_signature = true;
  bool zip64 = false;  // sizes and offset in a ZIP64 extra field
};

// `local[i]` and `central[i]` belong to `items[i]`. Patching in place keeps the offsets valid;
// inserting or erasing bytes shifts everything after that point.
struct Built {
  Bytes bytes;
  std::vector<std::size_t> local;    // offset of each local header
  std::vector<std::size_t> central;  // offset of each central record
  std::size_t end = 0;               // offset of the end-of-central-directory record
};

// Negative window bits produce a raw deflate stream without zlib's header and trailer, which is
// the form ZIP stores. The buffer is sized by `deflateBound`, so one `Z_FINISH` call can complete
// the stream.
inline Bytes deflate_raw(const Bytes& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, static_cast<uLong>(data.size())) + 16);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::uint32_t crc_of(const Bytes& data) {
  return static_cast<std::uint32_t>(crc32_z(0, data.data(), data.size()));
}

// Little-endian: 0x1234 becomes 34 12. Bits above the low 16 are dropped.
inline void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
inline void put64(Bytes& b, std::uint64_t v) {
  put32(b, static_cast<std::uint32_t>(v));
  put32(b, static_cast<std::uint32_t>(v >> 32));
}
// Overwrites without growing the buffer, so `at + 1` must already lie inside it.
inline void set16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void set32(Bytes& b, std::size_t at, std::uint32_t v) {
  set16(b, at, v & 0xFFFF);
  set16(b, at + 2, v >> 16);
}
inline std::uint32_t get32(const Bytes& b, std::size_t at) {
  // The top byte is widened to unsigned before the shift, because 0x80 or more shifted by 24 does
  // not fit a signed int.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

inline Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// Field positions inside a local header and a central record.
namespace local_field {
// Relative to `Built::local[i]`. The fixed part is 30 bytes, so the data starts at 30 + name
// length + extra length.
inline constexpr std::size_t kFlags = 6, kMethod = 8, kCrc = 14, kCompressed = 18, kSize = 22,
                             kNameLength = 26, kName = 30;
}
namespace central_field {
// Relative to `Built::central[i]`.
inline constexpr std::size_t kFlags = 8, kMethod = 10, kCrc = 16, kCompressed = 20, kSize = 24,
                             kNameLength = 28, kDisk = 34, kOffset = 42, kName = 46;
}
namespace end_field {
// Relative to `Built::end`; the comment text starts at 22.
inline constexpr std::size_t kDisk = 4, kCdDisk = 6, kDiskEntries = 8, kEntries = 10, kCdSize = 12,
                             kCdOffset = 16, kCommentLength = 20;
}

// One stored item named "a" with 3 data bytes gives a local part of 30 + 1 + 3 = 34 bytes, a
// central record at 34 of 46 + 1 = 47 bytes, and `end` at 81.
inline Built build(const std::vector<Item>& items,
                   const std::string& comment = "",
                   bool zip64_end = false) {
  Built out;
  Bytes& b = out.bytes;
  struct Done {
    std::uint32_t crc;
    std::uint64_t compressed, size;
    std::size_t offset;
  };
  std::vector<Done> done;
  for (const Item& item : items) {
    // Any method other than 8 keeps the raw bytes, so an entry can claim an unsupported method
    // while its sizes and CRC still agree.
    const Bytes body = item.method == 8 ? deflate_raw(item.data) : item.data;
    const std::uint32_t crc = crc_of(item.data);
    const std::uint16_t flags = static_cast<std::uint16_t>(item.flags | (item.descriptor ? 8 : 0));
    out.local.push_back(b.size());
    put32(b, 0x04034b50);
    put16(b, item.zip64 ? 45 : 20);
    put16(b, flags);
    put16(b, item.method);
    put16(b, 0);
    // DOS date 1980-01-01: year 0, month 1 shifted by 5, day 1.
    put16(b, 0x21);
    put32(b, item.descriptor ? 0 : crc);
    // All ones sends the reader to the ZIP64 extra field, and takes precedence over the
    // descriptor's zero.
    put32(b, item.zip64 ? 0xFFFFFFFF
                        : (item.descriptor ? 0 : static_cast<std::uint32_t>(body.size())));
    put32(b, item.zip64 ? 0xFFFFFFFF
                        : (item.descriptor ? 0 : static_cast<std::uint32_t>(item.data.size())));
    put16(b, static_cast<std::uint32_t>(item.name.size()));
    put16(b, item.zip64 ? 20 : 0);
    b.insert(b.end(), item.name.begin(), item.name.end());
    if (item.zip64) {
      put16(b, 1);
      put16(b, 16);
      // Uncompressed size comes first here, the reverse of the header's 32-bit fields.
      put64(b, item.data.size());
      put64(b, body.size());
    }
    b.insert(b.end(), body.begin(), body.end());
    if (item.descriptor) {
      if (item.descriptor_signature)
        put32(b, 0x08074b50);
      put32(b, crc);
      if (item.zip64) {
        put64(b, body.size());
        put64(b, item.data.size());
      } else {
        put32(b, static_cast<std::uint32_t>(body.size()));
        put32(b, static_cast<std::uint32_t>(item.data.size()));
      }
    }
    done.push_back({crc, body.size(), item.data.size(), out.local.back()});
  }
  const std::size_t cd_offset = b.size();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    out.central.push_back(b.size());
    put32(b, 0x02014b50);
    put16(b, item.zip64 ? 45 : 20);
    put16(b, item.zip64 ? 45 : 20);
    put16(b, static_cast<std::uint16_t>(item.flags | (item.descriptor ? 8 : 0)));
    put16(b, item.method);
    put16(b, 0);
    put16(b, 0x21);
    // The central record carries the real CRC and sizes even when the local header left them zero
    // for a descriptor.
    put32(b, done[i].crc);
    put32(b, item.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(done[i].compressed));
    put32(b, item.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(done[i].size));
    put16(b, static_cast<std::uint32_t>(item.name.size()));
    // 4 bytes of extra header plus three 8-byte values; the local form has no offset and takes 20.
    put16(b, item.zip64 ? 28 : 0);
    put16(b, 0);
    put16(b, 0);
    put16(b, 0);
    put32(b, 0);
    put32(b, item.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(done[i].offset));
    b.insert(b.end(), item.name.begin(), item.name.end());
    if (item.zip64) {
      put16(b, 1);
      put16(b, 24);
      put64(b, done[i].size);
      put64(b, done[i].compressed);
      put64(b, done[i].offset);
    }
  }
  // Measured before the ZIP64 end structures are appended, since they are not part of the
  // directory.
  const std::size_t cd_size = b.size() - cd_offset;
  if (zip64_end) {
    const std::size_t record = b.size();
    put32(b, 0x06064b50);
    // The record's 56 bytes less its signature and this size field (4 + 8).
    put64(b, 44);
    put16(b, 45);
    put16(b, 45);
    put32(b, 0);
    put32(b, 0);
    put64(b, items.size());
    put64(b, items.size());
    put64(b, cd_size);
    put64(b, cd_offset);
    put32(b, 0x07064b50);
    put32(b, 0);
    // The locator points back to the ZIP64 end record.
    put64(b, record);
    put32(b, 1);
  }
  out.end = b.size();
  put32(b, 0x06054b50);
  put16(b, 0);
  put16(b, 0);
  // Saturated counts, size and offset defer to the ZIP64 record.
  put16(b, zip64_end ? 0xFFFF : static_cast<std::uint32_t>(items.size()));
  put16(b, zip64_end ? 0xFFFF : static_cast<std::uint32_t>(items.size()));
  put32(b, zip64_end ? 0xFFFFFFFF : static_cast<std::uint32_t>(cd_size));
  put32(b, zip64_end ? 0xFFFFFFFF : static_cast<std::uint32_t>(cd_offset));
  put16(b, static_cast<std::uint32_t>(comment.size()));
  b.insert(b.end(), comment.begin(), comment.end());
  return out;
}

}  // namespace lumeno::ziptest
