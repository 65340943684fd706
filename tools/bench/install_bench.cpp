// The portable installation with the product's code, for tools/bench/install.sh:
//   install_bench.exe PACKAGE.zip TARGET_FOLDER
// installs the package into the (absent) folder, then the same package again over it, and
// prints "first S unchanged S peak_mib M" (peak: the process's peak working set, which
// includes the package held in memory as the installation receives it).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "engine/portable/install.h"
#include "platform/win/prelude.h"

#include <psapi.h>

namespace {

// Read in one piece of the exact size, as the download hands the package over.
lumeno::Bytes read_package(const wchar_t* path) {
  lumeno::Bytes bytes(static_cast<std::size_t>(std::filesystem::file_size(path)));
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Seconds of one installation, or a negative number after printing why it failed.
double timed_install(const wchar_t* package, const wchar_t* target) {
  lumeno::Bytes bytes = read_package(package);
  const auto start = std::chrono::steady_clock::now();
  auto result = lumeno::portable::install_portable(target, std::move(bytes));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "install_bench: %s\n", result.error().message.c_str());
    return -1;
  }
  return seconds;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: install_bench PACKAGE.zip TARGET_FOLDER\n");
    return 2;
  }
  const double first = timed_install(argv[1], argv[2]);
  const double unchanged = first < 0 ? -1 : timed_install(argv[1], argv[2]);
  if (unchanged < 0)
    return 1;
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof(counters);
  GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                       sizeof(counters));
  // The peak working set: Wine does not count heap blocks in the peak private bytes.
  std::printf("first %.3f unchanged %.3f peak_mib %.1f\n", first, unchanged,
              static_cast<double>(counters.PeakWorkingSetSize) / 1048576.0);
  return 0;
}
