// A portable installation in a process of its own, for the tests that end it abruptly:
//   portable_install_child TARGET PACKAGE.zip --kill-at N [--no-links]
//     ends itself with TerminateProcess (exit code 75) just before the installation's N-th
//     file-system operation (the removal of a staging folder counts as one); runs to the end
//     when there are fewer (exit 0 on success, 1 with
//     the message on stderr on failure; on success "operations N" on stdout, the count of
//     file-system operations the run made). --no-links: hard links are refused, as on FAT volumes.
//   portable_install_child TARGET --repair
//     takes the folder without a package (an offline run): exit 0 when whatever earlier runs
//     left was repaired, 1 with the message on stderr when the take fails or a leftover
//     disagrees with its journal (the refusal that names it).
//   portable_install_child TARGET PACKAGE.zip --wait-at-move MARKER
//     creates MARKER when the installation reaches its first move, then waits (at most 60 s)
//     to be killed, holding the folder lock.
//   portable_install_child --sleep
//     waits 60 s: a stand-in for a running lumeno.exe.
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/portable/held_folder.h"
#include "engine/portable/install_with.h"
#include "platform/win/unique_handle.h"
#include "support/install_fs_hook.h"

namespace {

constexpr UINT kKilled = 75;

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 2 && std::wcscmp(argv[1], L"--sleep") == 0) {
    Sleep(60000);
    return 0;
  }
  if (argc == 3 && std::wcscmp(argv[2], L"--repair") == 0) {
    auto taken = lumeno::portable::take_folder_with(
        lumeno::testing::without_flush(lumeno::portable::system_install_file_system()), argv[1]);
    if (!taken || !(*taken)->disagreeing.empty()) {
      std::fprintf(stderr, "%s\n",
                   taken ? (*taken)->refusal.c_str() : taken.error().message.c_str());
      return 1;
    }
    return 0;
  }
  if (argc < 5)
    return 2;
  std::ifstream in(std::filesystem::path(argv[2]), std::ios::binary);
  lumeno::Bytes package(std::istreambuf_iterator<char>(in), {});
  const std::wstring mode = argv[3];
  const std::wstring arg = argv[4];
  const bool no_links = argc > 5 && std::wcscmp(argv[5], L"--no-links") == 0;
  long count = 0;
  const long kill_at = mode == L"--kill-at" ? std::wcstol(arg.c_str(), nullptr, 10) : 0;
  // Flushes are counted but not done (see without_flush): only a power cut loses what they keep.
  const auto fs = lumeno::testing::hooked_file_system(
      lumeno::testing::without_flush(lumeno::portable::system_install_file_system()),
      [&](const char* op, const std::wstring&) -> DWORD {
        if (++count == kill_at)
          TerminateProcess(GetCurrentProcess(), kKilled);
        if (mode == L"--wait-at-move" && std::string_view(op) == "move") {
          lumeno::win::unique_hfile(CreateFileW(arg.c_str(), GENERIC_WRITE, 0, nullptr,
                                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
          Sleep(60000);
        }
        if (no_links && std::string_view(op) == "hard_link")
          return ERROR_NOT_SUPPORTED;
        return ERROR_SUCCESS;
      });
  auto done = lumeno::portable::install_portable_with(fs, argv[1], std::move(package));
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().message.c_str());
    return 1;
  }
  std::printf("operations %ld\n", count);
  return 0;
}
