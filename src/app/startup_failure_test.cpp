// The start-up failure path of the program itself: exit code 101, and writing the line to
// standard error never fails the program when it has no standard error at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win/prelude.h"
#include "platform/win/unique_handle.h"
#include "support/test_paths.h"

namespace lumeno {
namespace {

// The environment of this process plus `extra` ("NAME=value"), as CreateProcessW takes it.
std::vector<wchar_t> environment_with(const std::wstring& extra) {
  std::vector<wchar_t> block;
  wchar_t* env = GetEnvironmentStringsW();
  for (const wchar_t* p = env; *p != L'\0'; p += wcslen(p) + 1) {
    if (std::wstring(p).starts_with(L"LUMENO_DEV_"))
      continue;
    block.insert(block.end(), p, p + wcslen(p) + 1);
  }
  FreeEnvironmentStringsW(env);
  block.insert(block.end(), extra.begin(), extra.end());
  block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

TEST(StartupFailure, EndsWith101EvenWithoutAnyStandardHandle) {
  const std::wstring exe = testing::env_dir("LUMENO_EXE_DIR") + L"\\LumenoSetup-dev.exe";
  std::wstring command_line = L"\"" + exe + L"\"";
  std::vector<wchar_t> environment = environment_with(L"LUMENO_DEV_SHELL_PORT=not-a-port");
  for (DWORD flags : {DWORD{0}, DWORD{DETACHED_PROCESS}}) {
    SCOPED_TRACE(flags);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;  // all three null: no standard error to write to
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                               CREATE_UNICODE_ENVIRONMENT | flags, environment.data(), nullptr,
                               &startup, &info))
        << GetLastError();
    win::unique_handle process(info.hProcess), thread(info.hThread);
    ASSERT_EQ(WaitForSingleObject(process.get(), 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(process.get(), &code));
    EXPECT_EQ(code, 101u);
  }
}

}  // namespace
}  // namespace lumeno
