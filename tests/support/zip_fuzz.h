// The ZIP reader's fuzzing entry: opens any bytes as an archive and reads every entry, checking
// the reader's promises (pieces never exceed the stream buffer; a successful read delivers
// exactly the declared size). Shared by the libFuzzer target and the corpus replay test.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "core/zip.h"

namespace lumeno {

inline void zip_fuzz_one(const std::uint8_t* data, std::size_t size) {
  auto archive = open_zip(ByteView(data, size));
  if (!archive)
    return;
  for (const ZipEntry& entry : archive->entries) {
    std::uint64_t total = 0;
    auto read = read_zip_entry(*archive, entry, [&](ByteView piece) -> Result<> {
      if (piece.size() > kZipStreamBufferSize || piece.empty())
        std::abort();
      total += piece.size();
      return {};
    });
    if (read && total != entry.size)
      std::abort();
    if (!read && read.error().message.empty())
      std::abort();
  }
}

}  // namespace lumeno
