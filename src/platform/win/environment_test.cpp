/*
 * Checks the environment reads against state set up in this process, and the argument splitting in
 * a second run of the same executable. child_arguments puts a file path in LUMENO_ARGS_CHILD_OUT
 * and starts this program again; the child's kArgsChild initializer finds the variable, writes its
 * arguments to that file and exits, and the parent reads them back. Environment variables and the
 * current directory belong to the whole process, so the code removes or restores what it sets.
 */
#include "platform/win/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/utf.h"
#include "platform/win/files.h"
#include "platform/win/prelude.h"
#include "platform/win/unique_handle.h"

namespace lumeno::win {
namespace {

// When started as its own child with LUMENO_ARGS_CHILD_OUT set, this program writes the
// arguments it sees (UTF-16, each followed by a NUL) to that file and ends before any test runs.
const bool kArgsChild = [] {
  const wchar_t* out = _wgetenv(L"LUMENO_ARGS_CHILD_OUT");
  if (out == nullptr)
    return false;
  std::wstring all;
  // An empty argument still leaves its own NUL, so the parent can tell it from no argument at all.
  for (const std::wstring& arg : command_line_arguments())
    all += arg + L'\0';
  std::ofstream(out, std::ios::binary)
      .write(reinterpret_cast<const char*>(all.data()),
             static_cast<std::streamsize>(all.size() * 2));
  // Runs during static initialization, before main, so the child never starts tests or children of
  // its own. The temporary stream above is already destroyed, which flushed and closed the file.
  ExitProcess(0);
}();

// The process id separates runs that overlap, and the counter separates calls within one run.
std::wstring unique_name(const wchar_t* what) {
  LARGE_INTEGER ticks{};
  QueryPerformanceCounter(&ticks);
  return std::wstring(L"LUMENO_TEST_") + what + L"_" + std::to_wstring(GetCurrentProcessId()) +
         L"_" + std::to_wstring(ticks.QuadPart);
}

TEST(EnvironmentVariable, MissingEmptyAndLong) {
  const std::wstring name = unique_name(L"ENV");
  EXPECT_EQ(environment_variable(name), std::nullopt);
  ASSERT_TRUE(SetEnvironmentVariableW(name.c_str(), L""));
  EXPECT_EQ(environment_variable(name), std::wstring());
  ASSERT_TRUE(SetEnvironmentVariableW(name.c_str(), L"C:\\Users\\Юзер\\AppData\\Local"));
  EXPECT_EQ(environment_variable(name), L"C:\\Users\\Юзер\\AppData\\Local");
  // Longer than the 256 units environment_variable starts with, so its first query answers 5001
  // and the value comes from a second pass.
  const std::wstring long_value(5000, L'x');
  ASSERT_TRUE(SetEnvironmentVariableW(name.c_str(), long_value.c_str()));
  EXPECT_EQ(environment_variable(name), long_value);
  // A null value deletes the variable, whereas the empty text above kept it in existence.
  ASSERT_TRUE(SetEnvironmentVariableW(name.c_str(), nullptr));
  EXPECT_EQ(environment_variable(name), std::nullopt);
}

TEST(CurrentDirectory, AsWindowsReportsIt) {
  std::optional<std::wstring> before = current_directory();
  ASSERT_TRUE(before.has_value());
  wchar_t temp[MAX_PATH + 1];
  ASSERT_NE(GetTempPathW(MAX_PATH + 1, temp), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(temp));
  std::optional<std::wstring> now = current_directory();
  // Restored before the assertions on the result, so a failed one does not leave later tests in
  // the temporary folder.
  SetCurrentDirectoryW(before->c_str());
  ASSERT_TRUE(now.has_value());
  // Compared as folders, not as text: GetTempPathW ends its path with a backslash.
  EXPECT_TRUE(same_folder(*now, temp));
  EXPECT_EQ(current_directory(), before);
}

// Runs this program again with `tail` after its own quoted path and returns the arguments the
// child saw.
std::vector<std::wstring> child_arguments(const std::wstring& tail) {
  wchar_t self[MAX_PATH + 1];
  GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
  wchar_t temp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, temp);
  const std::wstring out = std::wstring(temp) + unique_name(L"args") + L".bin";
  // The child inherits a copy of this environment when it is created, so the variable can be
  // cleared right after CreateProcessW returns.
  SetEnvironmentVariableW(L"LUMENO_ARGS_CHILD_OUT", out.c_str());
  // The quotes keep a program path with spaces as one argument, the one command_line_arguments
  // drops. CreateProcessW may write to the command line, hence a mutable string.
  std::wstring command = L"\"" + std::wstring(self) + L"\" " + tail;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  BOOL started =
      CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(L"LUMENO_ARGS_CHILD_OUT", nullptr);
  EXPECT_TRUE(started);
  if (!started)
    return {};
  unique_handle process(pi.hProcess);
  unique_handle thread(pi.hThread);
  if (WaitForSingleObject(process.get(), 60000) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "the child did not end within 60 s";
    TerminateProcess(process.get(), 1);
    // TerminateProcess only starts the ending; the wait lets the child release the output file
    // before it is read and deleted.
    WaitForSingleObject(process.get(), 10000);
  }
  std::ifstream in(std::filesystem::path(out), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  DeleteFileW(out.c_str());
  std::wstring all(bytes.size() / 2, L'\0');
  std::memcpy(all.data(), bytes.data(), all.size() * 2);
  std::vector<std::wstring> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // For "/update", NUL, "/R", NUL the ends are at 7 and 10, giving substr(0, 7) and then
    // substr(8, 2).
    if (all[i] == L'\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

TEST(CommandLineArguments, SplitByTheStandardRulesWithoutTheProgram) {
  EXPECT_EQ(child_arguments(L""), std::vector<std::wstring>{});
  EXPECT_EQ(child_arguments(L"/update /R"), (std::vector<std::wstring>{L"/update", L"/R"}));
  EXPECT_EQ(child_arguments(L"/update \"/LUMENO-EXE=C:\\Program Files\\Lumeno\\lumeno.exe\" x"),
            (std::vector<std::wstring>{
                L"/update", L"/LUMENO-EXE=C:\\Program Files\\Lumeno\\lumeno.exe", L"x"}));
  // Quotes inside an argument are removed without splitting it, a bare pair of quotes is an empty
  // argument, and two backslashes before a closing quote stand for one.
  EXPECT_EQ(child_arguments(L"/LUMENO-EXE=\"C:\\a b\\lumeno.exe\" /args \"\" \"D:\\Лумено\\\\\""),
            (std::vector<std::wstring>{L"/LUMENO-EXE=C:\\a b\\lumeno.exe", L"/args", L"",
                                       L"D:\\Лумено\\"}));
  // An unpaired surrogate reaches the program unchanged.
  EXPECT_EQ(child_arguments(std::wstring(L"/update a") + wchar_t(0xD800) + L"b"),
            (std::vector<std::wstring>{L"/update", std::wstring(L"a") + wchar_t(0xD800) + L"b"}));
}

}  // namespace
}  // namespace lumeno::win
