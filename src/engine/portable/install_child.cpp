// Test helper for install_test: runs an installation and stops in the middle of it, so the test
// can kill this process while it holds the folder lock.
//   portable_install_child TARGET PACKAGE.zip MARKER
// When the installation reaches its first move, MARKER is created and the process waits (at
// most 60 s) to be killed.
#include <fstream>
#include <iterator>
#include <string>

#include "engine/portable/install_with.h"
#include "platform/win/unique_handle.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 4)
    return 2;
  std::ifstream in(argv[2], std::ios::binary);
  lumeno::Bytes package(std::istreambuf_iterator<char>(in), {});
  const std::wstring marker = argv[3];
  lumeno::portable::InstallFileSystem fs = lumeno::portable::system_install_file_system();
  const auto real_move = fs.move;
  fs.move = [&](const std::wstring& from, const std::wstring& to) -> DWORD {
    lumeno::win::unique_hfile(CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
    Sleep(60000);
    return real_move(from, to);
  };
  return lumeno::portable::install_portable_with(fs, argv[1], std::move(package)) ? 0 : 1;
}
