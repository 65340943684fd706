#include "engine/system_update.h"

#include <string>

// objbase.h and shellapi.h need the Windows types first.
#include "platform/win/prelude.h"

#include <objbase.h>
#include <shellapi.h>

#include "core/path.h"
#include "core/sha256.h"
#include "engine/system_update_folder.h"
#include "platform/win/com_apartment.h"
#include "platform/win/error.h"
#include "platform/win/files.h"
#include "platform/win/temp_folder.h"
#include "platform/win/unique_handle.h"
#include "release/discovery.h"

namespace lumeno {

namespace {

using system_update_detail::create_private_folder;

constexpr ULONG kStartMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;  // 0x140
#if defined(_WIN64)
static_assert(sizeof(SHELLEXECUTEINFOW) == 112);
#endif

// A new file (never an existing one) holding `data`, shared with readers only while written.
DWORD write_new_file(const std::wstring& path, ByteView data) {
  win::unique_hfile file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                     CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file)
    return GetLastError();
  return win::write_all(file.get(), data);
}

// Starts the installer through the shell ("runas": elevated), silently, and waits for it.
Result<DWORD> run_elevated(const std::wstring& installer) {
  // The shell's start may use COM on this thread.
  const win::ComApartment com(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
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
  DWORD exit_code = 0;
  if (!GetExitCodeProcess(process.get(), &exit_code))
    return win::last_os_fail();
  return exit_code;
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

const SystemUpdateOperations& system_update_operations() {
  static const SystemUpdateOperations operations{
      .write_installer = write_new_file,
      .run_installer = run_elevated,
  };
  return operations;
}

Result<> update_system_installation(ByteView package,
                                    const ReleaseDescriptor& release,
                                    const std::wstring& target) {
  return update_system_installation_with(system_update_operations(), package, release, target);
}

Result<> update_system_installation_with(const SystemUpdateOperations& operations,
                                         ByteView package,
                                         const ReleaseDescriptor& release,
                                         const std::wstring& target) {
  const std::wstring temp = LUMENO_TRY(win::user_temp_folder());
  // Declared before the installer handle: the handle is closed first, then the folder goes.
  win::ScopedFolder folder(
      LUMENO_TRY(win::create_unique_folder(temp, kMaintenanceFolderPrefix, create_private_folder)));
  const std::wstring installer = join_path(folder.path(), kSystemInstallerFileName);

  if (DWORD error = operations.write_installer(installer, package); error != ERROR_SUCCESS)
    return win::os_fail(error);

  // Held with read sharing only until the end: nobody can change, replace or delete the file
  // between the digest check and the end of the installer's run.
  win::unique_hfile handle(CreateFileW(installer.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle)
    return win::last_os_fail();
  if (LUMENO_TRY(win::file_sha256_hex(handle.get())) != release.system_sha256)
    return fail(std::string(kSystemDigestMismatchMessage));

  if (!record_matches(target, Check::FolderOnly, release.version))
    return fail(std::string(kSystemFolderChangedMessage));

  const DWORD exit_code = LUMENO_TRY(operations.run_installer(installer));
  if (exit_code != 0)
    return fail("Обновление не завершено (код " + std::to_string(exit_code) + ")");

  if (!record_matches(target, Check::FolderAndVersion, release.version))
    return fail(std::string(kSystemNotConfirmedMessage));
  return {};
}

}  // namespace lumeno
