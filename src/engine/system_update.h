// The machine-wide update: the verified system package (the machine-wide installer of the new
// version) is written to a private maintenance folder, checked again from disk, run elevated
// and silently ("/S /UPDATE"), waited for, and its result confirmed in the registry.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/result.h"
#include "platform/win/prelude.h"
#include "release/release_descriptor.h"

namespace lumeno {

inline constexpr std::wstring_view kMaintenanceFolderPrefix = L"Lumeno-maintenance-";
inline constexpr std::wstring_view kSystemInstallerFileName = L"Lumeno-system.exe";
inline constexpr std::wstring_view kSystemInstallerArguments = L"/S /UPDATE";

inline constexpr std::string_view kSystemDigestMismatchMessage =
    "Неверная контрольная сумма системного пакета";
inline constexpr std::string_view kSystemFolderChangedMessage =
    "Папка системной установки изменилась";
inline constexpr std::string_view kSystemNotStartedPrefix = "Windows не запустила обновление: ";
inline constexpr std::string_view kSystemNoProcessMessage = "Windows не вернула процесс обновления";
inline constexpr std::string_view kSystemNotConfirmedMessage =
    "Windows не подтвердила установку новой версии";

// `package`: the verified system package (borrowed). `release`: its version and
// system_sha256 are used. `target`: the machine-wide installation's folder the run is for.
// Blocks until the installer has exited (no time limit). The maintenance folder is removed on
// every way out, after the installer handle is closed. Messages: see the constants above;
// "Обновление не завершено (код N)" for a non-zero exit code N (unsigned decimal); the system
// error text for file, folder and wait failures (folder creation: with " at path " and the
// quoted path).
[[nodiscard]] Result<> update_system_installation(ByteView package,
                                                  const ReleaseDescriptor& release,
                                                  const std::wstring& target);

// The two steps of the update that touch the installer file and the process; tests wrap the real
// ones (system_update_operations) to look at the file or to change the machine between steps.
struct SystemUpdateOperations {
  // Creates the new file `path` (never an existing one) holding `data`, closed on return:
  // ERROR_SUCCESS or the system error code.
  std::function<DWORD(const std::wstring& path, ByteView data)> write_installer;
  // Called after the digest and registry checks, with the installer's read handle held: starts
  // it elevated with kSystemInstallerArguments and waits for it. Its exit code, or the failure
  // (kSystemNotStartedPrefix + system text, kSystemNoProcessMessage, a wait failure).
  std::function<Result<DWORD>(const std::wstring& installer)> run_installer;
};
const SystemUpdateOperations& system_update_operations();

// update_system_installation with its operations given.
[[nodiscard]] Result<> update_system_installation_with(const SystemUpdateOperations& operations,
                                                       ByteView package,
                                                       const ReleaseDescriptor& release,
                                                       const std::wstring& target);

}  // namespace lumeno
