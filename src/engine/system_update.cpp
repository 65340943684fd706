#include "engine/system_update.h"

#include <algorithm>
#include <string>
#include <vector>

#include <objbase.h>
#include <shellapi.h>

#include "core/hex.h"
#include "core/sha256.h"
#include "engine/system_update_folder.h"
#include "engine/system_update_test_hooks.h"
#include "platform/win/error.h"
#include "platform/win/files.h"
#include "platform/win/temp_folder.h"
#include "platform/win/unique_handle.h"
#include "release/discovery.h"

namespace lumeno {

#if defined(LUMENO_ENGINE_TEST_HOOKS)
namespace test_hooks {
std::function<void(const std::wstring&)> after_installer_written;
std::function<void(const std::wstring&)> before_installer_start;
}  // namespace test_hooks
#define LUMENO_TEST_HOOK(name, ...)  \
  do {                               \
    if (test_hooks::name)            \
      test_hooks::name(__VA_ARGS__); \
  } while (0)
#else
#define LUMENO_TEST_HOOK(name, ...) \
  do {                              \
  } while (0)
#endif

namespace {

using system_update_detail::create_private_folder;

constexpr DWORD kReadBlock = 65536;
constexpr ULONG kStartMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;  // 0x140
#if defined(_WIN64)
static_assert(sizeof(SHELLEXECUTEINFOW) == 112);
#endif

// COM on the calling thread for the shell's start of the installer, undone on the way out
// when this call set it up.
class ScopedCom {
 public:
  ScopedCom() {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    initialized_ = SUCCEEDED(hr);  // S_OK or S_FALSE; a thread already in another mode stays so
  }
  ScopedCom(const ScopedCom&) = delete;
  ScopedCom& operator=(const ScopedCom&) = delete;
  ~ScopedCom() {
    if (initialized_)
      CoUninitialize();
  }

 private:
  bool initialized_ = false;
};

// A new file (never an existing one) holding `data`, shared with readers only while written.
DWORD write_new_file(const std::wstring& path, ByteView data) {
  win::unique_hfile file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                     CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file)
    return GetLastError();
  return win::write_all(file.get(), data);
}

Result<std::string> digest_through(HANDLE file) {
  Sha256 hash;
  std::vector<std::uint8_t> block(kReadBlock);
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file, block.data(), kReadBlock, &read, nullptr))
      return win::last_os_fail();
    if (read == 0)
      break;
    hash.update(ByteView(block.data(), read));
  }
  const Sha256Digest digest = hash.finish();
  return hex_lower(digest);
}

// The record still names `target`'s folder (and, when `version` is given, that version).
enum class Check { FolderOnly, FolderAndVersion };
bool record_matches(const std::wstring& target, Check check, const std::string& version) {
  const std::optional<MachineInstall> record = find_machine_install();
  if (!record || !win::same_folder(record->folder, target))
    return false;
  return check == Check::FolderOnly || record->version == version;
}

}  // namespace

Result<> update_system_installation(ByteView package,
                                    const ReleaseDescriptor& release,
                                    const std::wstring& target) {
  auto temp = win::user_temp_folder();
  if (!temp)
    return std::unexpected(temp.error());
  auto created = win::create_unique_folder(*temp, kMaintenanceFolderPrefix, create_private_folder);
  if (!created)
    return std::unexpected(created.error());
  // Declared before the installer handle: the handle is closed first, then the folder goes.
  win::ScopedFolder folder(std::move(*created));
  const std::wstring installer = win::join_path(folder.path(), kSystemInstallerFileName);

  if (DWORD error = write_new_file(installer, package); error != ERROR_SUCCESS)
    return win::os_fail(error);
  LUMENO_TEST_HOOK(after_installer_written, installer);

  // Held with read sharing only until the end: nobody can change, replace or delete the file
  // between the digest check and the end of the installer's run.
  win::unique_hfile handle(CreateFileW(installer.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle)
    return win::last_os_fail();
  auto digest = digest_through(handle.get());
  if (!digest)
    return std::unexpected(digest.error());
  if (*digest != release.system_sha256)
    return fail(std::string(kSystemDigestMismatchMessage));

  if (!record_matches(target, Check::FolderOnly, release.version))
    return fail(std::string(kSystemFolderChangedMessage));
  LUMENO_TEST_HOOK(before_installer_start, installer);

  DWORD exit_code = 0;
  {
    ScopedCom com;
    const std::wstring parameters(kSystemInstallerArguments);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = kStartMask;
    info.hwnd = nullptr;
    info.lpVerb = L"runas";
    info.lpFile = installer.c_str();
    info.lpParameters = parameters.c_str();
    info.lpDirectory = nullptr;
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) {
      const DWORD error = GetLastError();
      return fail(std::string(kSystemNotStartedPrefix) + win::os_error_text(error));
    }
    if (!info.hProcess)
      return fail(std::string(kSystemNoProcessMessage));
    win::unique_handle process(info.hProcess);
    if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0)
      return win::last_os_fail();
    if (!GetExitCodeProcess(process.get(), &exit_code))
      return win::last_os_fail();
  }
  if (exit_code != 0)
    return fail("Обновление не завершено (код " + std::to_string(exit_code) + ")");

  if (!record_matches(target, Check::FolderAndVersion, release.version))
    return fail(std::string(kSystemNotConfirmedMessage));
  return {};
}

}  // namespace lumeno
