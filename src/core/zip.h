// ZIP reader over a byte buffer in memory (the downloaded package), after the published ZIP
// format (APPNOTE): the end-of-central-directory record (with its comment, and the ZIP64
// records where the archive uses them), the central directory, and each entry's local header,
// cross-checked against it. Stored and deflated entries are read as a stream checked against
// the entry's sizes and CRC-32.
//
// open_zip validates the whole layout before any entry is read: every record lies inside the
// buffer, the counts agree, no entry's bytes overlap another's or the central directory, and
// each local header tells the same as its central record. read_zip_entry refuses encrypted
// entries and compression methods other than stored (0) and deflate (8), and refuses data that
// is corrupt, shorter or longer than declared, or followed by bytes the declared compressed size
// does not account for.
//
// Memory: the archive is read in place; reading an entry uses one buffer of
// kZipStreamBufferSize bytes plus zlib's inflate state.
//
// Texts of failures are this reader's own (Russian, as everything the user sees).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"

namespace lumeno {

inline constexpr std::size_t kZipStreamBufferSize = 65536;

struct ZipEntry {
  // The name decoded to UTF-8: as UTF-8 when the entry's language-encoding flag (bit 11) is set
  // (invalid sequences become U+FFFD), from code page 437 otherwise.
  std::string name;
  bool folder = false;  // the name ends with "/" or "\"
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;         // uncompressed
  std::uint64_t data_offset = 0;  // first byte of the entry's data in the archive
};

struct ZipArchive {
  ByteView bytes;  // the caller keeps the buffer alive as long as the archive is used
  std::vector<ZipEntry> entries;  // in central-directory order
  std::string comment;            // the archive comment, decoded like a name without the flag
};

// Reads and checks the archive's structure. The buffer is not copied.
[[nodiscard]] Result<ZipArchive> open_zip(ByteView bytes);

// Receives an entry's content in order, in pieces of at most kZipStreamBufferSize bytes. A
// failure stops the read and is returned unchanged.
using ZipSink = std::function<Result<>(ByteView piece)>;

// Streams the uncompressed content of `entry` (one of `archive.entries`) into `sink`. The
// sizes and the CRC-32 are checked as the end is reached: when this fails, the sink may have
// received part (or all) of the content, which the caller must then discard.
[[nodiscard]] Result<> read_zip_entry(const ZipArchive& archive, const ZipEntry& entry,
                                      const ZipSink& sink);

// Code page 437 to UTF-8 (bytes below 0x80 are ASCII).
std::string cp437_to_utf8(ByteView text);

}  // namespace lumeno
