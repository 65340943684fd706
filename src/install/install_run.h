// The install run (command run_install): one first installation or update, from the page's
// request to its answer. Busy guard, the mode and target worked out anew, the package kind,
// the download, and then everything that blocks (verification, files, registry, shell, the
// machine-wide installer) as one job on a thread of its own (run_blocking), with the run's
// progress events.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/progress.h"
#include "core/result.h"
#include "pipeline/download.h"
#include "release/release_descriptor.h"
#include "release/setup_mode.h"

namespace lumeno {

namespace portable {
class HeldFolder;
}

inline constexpr std::string_view kInstallBusyMessage = "Установка уже идёт";
inline constexpr std::string_view kChooseFolderMessage = "Выберите папку установленного Lumeno";
inline constexpr std::string_view kNoLumenoInFolderMessage =
    "В выбранной папке нет установленного lumeno.exe";
inline constexpr std::string_view kNoLocalAppDataMessage = "Windows не вернула LocalAppData";
inline constexpr std::string_view kPreparingText = "Подготовка загрузки…";
inline constexpr std::string_view kVerifyingText = "Проверка пакета…";
inline constexpr std::string_view kInstallingFilesText = "Установка файлов Lumeno…";
inline constexpr std::string_view kUpdatingSystemText =
    "Обновление системной установки и службы LAN…";

// The operations a run calls. The program uses the real ones (real_install_steps); tests may
// replace one to play a failure the machine cannot produce on demand.
struct InstallSteps {
  std::function<Result<SetupInfo>(const ReleaseDescriptor&)> setup_info;  // this process's mode
  std::function<Result<std::wstring>()> user_folder;
  std::function<Result<Bytes>(const DownloadRequest&, const EmitProgress&)> download;
  // Takes the portable installation's folder before the download: its lock, its folders held,
  // an interrupted update there undone (engine/portable/install.h).
  std::function<Result<std::shared_ptr<portable::HeldFolder>>(const std::wstring& target)>
      take_portable_folder;
  std::function<Result<>(portable::HeldFolder& folder, Bytes package)> install_portable;
  std::function<Result<>(const std::wstring& target, const std::string& version)>
      register_user_install;
  std::function<Result<>(const std::wstring& lumeno_exe)> create_shortcuts;
  std::function<Result<>(ByteView package, const ReleaseDescriptor&, const std::wstring& target)>
      update_system_installation;
};
InstallSteps real_install_steps();

struct InstallRunEnv {
  std::atomic<bool>* busy;                                     // SetupState's busy flag
  std::function<void(const std::wstring&)> set_installed_dir;  // replaces it under its lock
  const ReleaseDescriptor* release;
  EmitProgress emit;
  // Runs the install job on a thread of its own and waits for it; gives the job's result, or
  // the runtime's description of an end without one.
  std::function<Result<>(std::function<Result<>()>)> run_blocking;
  // Time-outs of the download: the fixed ones in the product, shorter in the test build.
  DownloadSettings download = {};
  InstallSteps steps = real_install_steps();
};

// One install run. `target`: the folder the page names, used only for an update whose mode does
// not name one itself. An update's folder must hold lumeno.exe, or an interrupted update of ours
// (whose repair puts lumeno.exe back). Once the folder of a portable installation is known, and
// before the download, the run takes it (lock, holds) and undoes an interrupted update there, or
// fails naming the leftover: a folder left half-updated is repaired even when the download
// then fails. The folder stays taken until the run ends. Answers "Установка уже идёт" at once when
// a run is active (the flag is left to that run); otherwise clears the busy flag before it returns,
// whatever the outcome, and records the target as the installed folder only on success. Events, in
// order: 1 "Подготовка загрузки…", the download's (2..80), 84 "Проверка пакета…", 90 (files or the
// machine-wide update), 100 "Готово · v<version>". Nothing is ever installed into, registered
// for or linked from a relative folder: a per-user folder that is not absolute fails with
// "Windows не вернула LocalAppData" before any download. The support log gets the run's lines:
// "install: started" (+ " with a target"), "install: <pct>% <text>" for each event, and
// "install: succeeded" or "install: failed: <message>".
[[nodiscard]] Result<> run_install(const InstallRunEnv& env, std::optional<std::wstring> target);

}  // namespace lumeno
