#include "app/launch.h"

#include <optional>
#include <string>
#include <vector>

#include "platform/win/error.h"
#include "platform/win/prelude.h"
#include "platform/win/unique_handle.h"

namespace lumeno {

Result<> launch_installed_app(App& app) {
  // Copied under the lock; nothing below holds it.
  std::optional<std::wstring> folder = copy_installed_dir(app.state);
  if (!folder)
    return fail(std::string(kNotInstalledYetText));

  std::wstring exe = *folder;
  if (exe.empty() || (exe.back() != L'\\' && exe.back() != L'/'))
    exe += L'\\';
  exe += L"lumeno.exe";

  // The application name goes unquoted (CreateProcessW takes it as a file name and searches
  // nothing); the command line is the quoted path alone, so the program sees its own path as
  // argv[0] even when the folder has spaces. CreateProcessW may write into the command line.
  std::wstring quoted = L"\"" + exe + L"\"";
  std::vector<wchar_t> command_line(quoted.begin(), quoted.end());
  command_line.push_back(L'\0');

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  // Handle inheritance stays on so the application gets the standard handles the setup program
  // has; every handle of ours is created non-inheritable, so nothing else leaks into it.
  if (!CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT, nullptr, folder->c_str(), &startup, &process))
    return win::last_os_fail();
  // Not waited for: the application lives on after the setup program has ended.
  win::unique_handle process_handle(process.hProcess);
  win::unique_handle thread_handle(process.hThread);

  request_exit(app, 0);
  return {};
}

}  // namespace lumeno
