// The portable installation with the product's code, for tools/bench/install.sh and
// tools/bench/install-update.sh:
//   install_bench.exe PACKAGE.zip TARGET_FOLDER
//   install_bench.exe --update PACKAGE_A.zip PACKAGE_B.zip TARGET_FOLDER
// installs the package into three absent folders (TARGET_FOLDER-1, -2, -3), then the same
// package three times over the first one (nothing changes), and prints
//   first S unchanged S written N written_first N handed N handed_first N peak_mib M
//   idle_mib I package_mib P
// S: the best of the three runs in seconds; N: the bytes this process wrote (its I/O counters)
// during the unchanged runs (written_first: per first installation, which shows whether the
// counters count: Wine leaves them at 0); handed: the bytes the installation gave WriteFile in
// the unchanged runs (handed_first: per first installation); M: the peak working set of the whole
// program, I: the working set of the program before it read anything (its idle baseline); P: the
// package's size. The package is read into one exact-size buffer before each run, as the download
// hands it over, so the peak includes it.
// With --update: A is installed into three absent folders (TARGET_FOLDER-u1, -u2, -u3, not
// timed), then B over each of them, and it prints
//   update S handed N
// S: the best of the three updates in seconds; N: the bytes handed to WriteFile per update.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/portable/install.h"
#include "engine/portable/install_with.h"
#include "platform/win/prelude.h"

#include <psapi.h>

namespace {

lumeno::Bytes read_package(const wchar_t* path) {
  lumeno::Bytes bytes(static_cast<std::size_t>(std::filesystem::file_size(path)));
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The bytes the installations handed to WriteFile (Wine's I/O counters stay at 0).
ULONGLONG g_handed_to_write = 0;

const lumeno::portable::InstallFileSystem& counting_file_system() {
  static const lumeno::portable::InstallFileSystem fs = [] {
    lumeno::portable::InstallFileSystem counting = lumeno::portable::system_install_file_system();
    counting.write = [](const lumeno::portable::OpenFile& file, lumeno::ByteView data) {
      g_handed_to_write += data.size();
      return lumeno::portable::system_install_file_system().write(file, data);
    };
    return counting;
  }();
  return fs;
}

// Seconds of one installation, or a negative number after printing why it failed.
double timed_install(const wchar_t* package, const std::wstring& target) {
  lumeno::Bytes bytes = read_package(package);
  const auto start = std::chrono::steady_clock::now();
  auto result =
      lumeno::portable::install_portable_with(counting_file_system(), target, std::move(bytes));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "install_bench: %s\n", result.error().message.c_str());
    return -1;
  }
  return seconds;
}

PROCESS_MEMORY_COUNTERS memory() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof(counters);
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters));
  return counters;
}

ULONGLONG bytes_written() {
  IO_COUNTERS io{};
  GetProcessIoCounters(GetCurrentProcess(), &io);
  return io.WriteTransferCount;
}

constexpr double kMiB = 1048576.0;

}  // namespace

// A to B over three fresh installations of A; the best time of the three updates.
static int update_runs(const wchar_t* package_a,
                       const wchar_t* package_b,
                       const std::wstring& target) {
  double best = 1e9;
  ULONGLONG handed = 0;
  for (int run = 1; run <= 3; ++run) {
    const std::wstring folder = target + L"-u" + std::to_wstring(run);
    if (timed_install(package_a, folder) < 0)
      return 1;
    const ULONGLONG handed_before = g_handed_to_write;
    const double t = timed_install(package_b, folder);
    if (t < 0)
      return 1;
    handed = g_handed_to_write - handed_before;
    best = std::min(best, t);
  }
  std::printf("update %.3f handed %llu\n", best, handed);
  return 0;
}

int wmain(int argc, wchar_t** argv) {
  if (argc == 5 && std::wstring(argv[1]) == L"--update")
    return update_runs(argv[2], argv[3], argv[4]);
  if (argc != 3) {
    std::fprintf(stderr,
                 "usage: install_bench PACKAGE.zip TARGET_FOLDER\n"
                 "       install_bench --update PACKAGE_A.zip PACKAGE_B.zip TARGET_FOLDER\n");
    return 2;
  }
  const double idle = static_cast<double>(memory().WorkingSetSize) / kMiB;
  const std::wstring target = argv[2];
  const ULONGLONG at_start = bytes_written();
  const ULONGLONG handed_at_start = g_handed_to_write;
  double first = 1e9;
  for (int run = 1; run <= 3; ++run) {
    const double t = timed_install(argv[1], target + L"-" + std::to_wstring(run));
    if (t < 0)
      return 1;
    first = std::min(first, t);
  }
  const ULONGLONG before = bytes_written();
  const ULONGLONG written_first = (before - at_start) / 3;
  const ULONGLONG handed_before = g_handed_to_write;
  const ULONGLONG handed_first = (handed_before - handed_at_start) / 3;
  double unchanged = 1e9;
  for (int run = 1; run <= 3; ++run) {
    const double t = timed_install(argv[1], target + L"-1");
    if (t < 0)
      return 1;
    unchanged = std::min(unchanged, t);
  }
  const ULONGLONG written = bytes_written() - before;
  const ULONGLONG handed = g_handed_to_write - handed_before;
  // The peak working set: Wine does not count heap blocks in the peak private bytes.
  const double peak = static_cast<double>(memory().PeakWorkingSetSize) / kMiB;
  std::printf(
      "first %.3f unchanged %.3f written %llu written_first %llu handed %llu handed_first %llu "
      "peak_mib %.1f idle_mib %.1f package_mib %.1f\n",
      first, unchanged, written, written_first, handed, handed_first, peak, idle,
      static_cast<double>(std::filesystem::file_size(argv[1])) / kMiB);
  return 0;
}
