#include "platform/win/environment.h"

// shellapi.h needs the Windows types first.
#include "platform/win/prelude.h"

#include <shellapi.h>

#include "platform/win/unique_handle.h"

namespace lumeno::win {

std::optional<std::wstring> environment_variable(const std::wstring& name) {
  std::wstring value(256, L'\0');
  for (;;) {
    // An existing empty variable also answers 0; only the error code tells the two apart.
    SetLastError(ERROR_SUCCESS);
    DWORD len =
        GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (len == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND)
        return std::nullopt;
      return std::wstring();
    }
    if (len < value.size()) {  // success: `len` excludes the terminating NUL
      value.resize(len);
      return value;
    }
    value.resize(len);  // too small: `len` is the size needed, NUL included
  }
}

std::optional<std::wstring> current_directory() {
  std::wstring dir(MAX_PATH, L'\0');
  for (;;) {
    DWORD len = GetCurrentDirectoryW(static_cast<DWORD>(dir.size()), dir.data());
    if (len == 0)
      return std::nullopt;
    if (len < dir.size()) {
      dir.resize(len);
      return dir;
    }
    dir.resize(len);
  }
}

std::vector<std::wstring> command_line_arguments() {
  int count = 0;
  const unique_local_memory<wchar_t*> argv(CommandLineToArgvW(GetCommandLineW(), &count));
  if (!argv)
    return {};
  std::vector<std::wstring> args;
  for (int i = 1; i < count; ++i)
    args.emplace_back(argv.get()[i]);
  return args;
}

}  // namespace lumeno::win
