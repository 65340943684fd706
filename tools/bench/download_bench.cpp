// One package download with the product's client and settings, for tools/bench/download.sh:
//   download_bench.exe URL EXTRA_ROOTS_PEM_FILE
// prints "bytes N seconds S peak_ws_mib M events E" (M: the process's peak working set; under
// Wine 8 the peak private bytes are not a peak). With --idle it downloads nothing and prints
// only "peak_ws_mib M": the baseline of the same program.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "pipeline/download.h"
#include "platform/win/prelude.h"

#include <psapi.h>

namespace {

double peak_working_set_mib() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof(counters);
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters));
  return static_cast<double>(counters.PeakWorkingSetSize) / 1048576.0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 2 && std::wstring(argv[1]) == L"--idle") {
    std::printf("peak_ws_mib %.1f\n", peak_working_set_mib());
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: download_bench URL EXTRA_ROOTS_PEM\n");
    return 2;
  }
  std::string url;
  for (const wchar_t* c = argv[1]; *c; ++c)
    url += static_cast<char>(*c);
  std::ifstream in(argv[2], std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t events = 0;
  const auto start = std::chrono::steady_clock::now();
  auto result = lumeno::download_package(
      {.url = url, .version = "bench", .extra_roots_pem = pem, .max_size = 134217728},
      [&events](std::uint32_t, const std::string&) { ++events; });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "download_bench: %s\n", result.error().message.c_str());
    return 1;
  }
  std::printf("bytes %zu seconds %.3f peak_ws_mib %.1f events %zu\n", result->size(), seconds,
              peak_working_set_mib(), events);
  return 0;
}
