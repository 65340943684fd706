// The ZIP reader's speed: opens the archive given (already in memory, as the installation has
// its package) and reads every entry through inflate and CRC-32 into a sink that drops the
// bytes. Prints "seconds <best of 3>" and "peak_rss_mb <n>" and "package_mb <n>".
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/zip.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: unzip_bench FILE.zip\n");
    return 2;
  }
  // One allocation of the exact size, as the download holds the package.
  std::ifstream in(argv[1], std::ios::binary);
  lumeno::Bytes package(static_cast<std::size_t>(std::filesystem::file_size(argv[1])));
  in.read(reinterpret_cast<char*>(package.data()), static_cast<std::streamsize>(package.size()));
  double best = 1e9;
  std::uint64_t total = 0;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    auto archive = lumeno::open_zip(package);
    if (!archive) {
      std::fprintf(stderr, "%s\n", archive.error().message.c_str());
      return 1;
    }
    total = 0;
    for (const lumeno::ZipEntry& entry : archive->entries) {
      auto read = lumeno::read_zip_entry(*archive, entry, [&](lumeno::ByteView piece) -> lumeno::Result<> {
        total += piece.size();
        return {};
      });
      if (!read) {
        std::fprintf(stderr, "%s\n", read.error().message.c_str());
        return 1;
      }
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("seconds %.3f\n", best);
  std::printf("bytes %llu\n", static_cast<unsigned long long>(total));
  std::printf("peak_rss_mb %.1f\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  std::printf("package_mb %.1f\n", static_cast<double>(package.size()) / (1024.0 * 1024.0));
  return 0;
}
