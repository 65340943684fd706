#include "install/install_run.h"

#include <memory>
#include <utility>

#include "core/path.h"
#include "engine/portable/install.h"
#include "engine/registration.h"
#include "engine/shortcuts.h"
#include "engine/system_update.h"
#include "pipeline/verify.h"
#include "platform/win/files.h"
#include "platform/win/support_log.h"
#include "release/discovery.h"

namespace lumeno {
namespace {

// Clears the busy flag on every way out of a run that took it.
class BusyRelease {
 public:
  explicit BusyRelease(std::atomic<bool>* busy) : busy_(busy) {}
  BusyRelease(const BusyRelease&) = delete;
  BusyRelease& operator=(const BusyRelease&) = delete;
  ~BusyRelease() { busy_->store(false); }

 private:
  std::atomic<bool>* busy_;
};

// What the blocking job owns. Shared with the job's callable, so that however the blocking
// pool moves or copies the callable, the package itself is never copied.
struct InstallJob {
  std::shared_ptr<portable::HeldFolder> folder;  // the portable installation's, taken
  Bytes package;
  std::wstring target;
  std::wstring user_folder;
  std::string version;
  std::string expected_sha256;
  bool system = false;
  bool update = false;
};

void emit(const InstallRunEnv& env, std::uint32_t pct, std::string_view text) {
  env.emit(pct, std::string(text));
}

// A run that gets no verified package leaves a folder whose leftover disagrees with its journal
// as the take found it, not whole: its message is then that leftover's refusal, which names it
// (the failure itself goes to the support log).
[[nodiscard]] Result<> or_leftover_refusal(const portable::HeldFolder* folder, Result<> result) {
  if (result || !folder)
    return result;
  if (auto refusal = portable::leftover_refusal(*folder)) {
    support_log::write("install: no verified package: " + result.error().message);
    return fail(std::move(*refusal));
  }
  return result;
}

[[nodiscard]] Result<> run_job(const InstallRunEnv& env, InstallJob& job) {
  emit(env, 84, kVerifyingText);
  LUMENO_RETURN_IF_ERROR(
      or_leftover_refusal(job.folder.get(), verify_package(job.package, job.expected_sha256)));
  if (job.system) {
    emit(env, 90, kUpdatingSystemText);
    return env.steps.update_system_installation(job.package, *env.release, job.target);
  }
  emit(env, 90, kInstallingFilesText);
  LUMENO_RETURN_IF_ERROR(env.steps.install_portable(*job.folder, std::move(job.package)));
  // A first installation always goes into the per-user folder itself: it is registered and
  // linked without asking the file system. An update is registered only when its folder is
  // the per-user folder; any other folder gets neither registration nor shortcut.
  if (job.update && !win::same_folder(job.target, job.user_folder))
    return {};
  LUMENO_RETURN_IF_ERROR(env.steps.register_user_install(job.target, job.version));
  if (!job.update)
    LUMENO_RETURN_IF_ERROR(env.steps.create_shortcuts(join_path(job.target, kLumenoExe)));
  return {};
}

[[nodiscard]] Result<> run(const InstallRunEnv& env, std::optional<std::wstring> target_argument) {
  if (env.busy->exchange(true))
    return fail(std::string(kInstallBusyMessage));
  const BusyRelease release_busy(env.busy);
  const ReleaseDescriptor& release = *env.release;

  const SetupInfo info = LUMENO_TRY(env.steps.setup_info(release));
  const std::wstring user_folder = LUMENO_TRY(env.steps.user_folder());
  // An empty or relative LOCALAPPDATA would make every later step act relative to the current
  // folder: the same refusal as a missing one.
  if (!is_absolute_path(user_folder))
    return fail(std::string(kNoLocalAppDataMessage));

  std::wstring target;
  if (!info.update) {
    target = user_folder;
  } else {
    if (info.target)
      target = *info.target;
    else if (target_argument)
      target = std::move(*target_argument);
    else
      return fail(std::string(kChooseFolderMessage));
    // lumeno.exe, or an interrupted update of ours that lost it (repaired below).
    if (!is_absolute_path(target) ||
        (!win::is_regular_file(join_path(target, kLumenoExe)) && !holds_interrupted_update(target)))
      return fail(std::string(kNoLumenoInFolderMessage));
  }

  bool system = false;
  if (info.update) {
    const auto machine = find_machine_install();
    system = machine && win::same_folder(machine->folder, target);
  }
  const PackageKind kind = system ? PackageKind::System : PackageKind::Portable;

  // Repair first: the folder is taken and an interrupted update there undone before anything is
  // downloaded, so that an offline run or a failed download still leaves it whole. Blocking
  // file work, on the blocking pool like the job.
  std::shared_ptr<portable::HeldFolder> folder;
  if (!system) {
    LUMENO_RETURN_IF_ERROR(env.run_blocking([&env, &folder, &target]() -> Result<> {
      folder = LUMENO_TRY(env.steps.take_portable_folder(target));
      return {};
    }));
  }

  emit(env, 1, kPreparingText);
  auto downloaded = env.steps.download(DownloadRequest{.url = package_url(release, kind),
                                                       .version = info.version,
                                                       .extra_roots_pem = release.extra_roots_pem,
                                                       .max_size = release.max_package_size,
                                                       .settings = env.download},
                                       env.emit);
  if (!downloaded)
    return or_leftover_refusal(folder.get(), std::unexpected(std::move(downloaded).error()));
  Bytes package = std::move(*downloaded);

  auto job = std::make_shared<InstallJob>(InstallJob{
      .folder = std::move(folder),
      .package = std::move(package),
      .target = target,
      .user_folder = user_folder,
      .version = info.version,
      .expected_sha256 = package_sha256(release, kind),
      .system = system,
      .update = info.update,
  });
  LUMENO_RETURN_IF_ERROR(env.run_blocking([&env, job] { return run_job(env, *job); }));

  emit(env, 100, "Готово · v" + info.version);
  env.set_installed_dir(target);
  return {};
}

}  // namespace

InstallSteps real_install_steps() {
  return InstallSteps{
      .setup_info = [](const ReleaseDescriptor& release) { return compute_setup_info(release); },
      .user_folder = [] { return lumeno::user_folder(); },
      .download = download_package,
      .take_portable_folder =
          [](const std::wstring& target) { return portable::take_folder(target); },
      .install_portable =
          [](portable::HeldFolder& folder, Bytes package) {
            return portable::install_portable(folder, std::move(package));
          },
      .register_user_install = register_user_install,
      .create_shortcuts = create_shortcuts,
      .update_system_installation = update_system_installation,
  };
}

Result<> run_install(const InstallRunEnv& env, std::optional<std::wstring> target) {
  // The run's lines of the support log, all formed here: its start, every progress event the
  // page gets, and its outcome.
  support_log::write(std::string("install: started") + (target ? " with a target" : ""));
  InstallRunEnv logged = env;
  logged.emit = [page = env.emit](std::uint32_t pct, const std::string& text) {
    support_log::write("install: " + std::to_string(pct) + "% " + text);
    if (page)
      page(pct, text);
  };
  Result<> outcome = run(logged, std::move(target));
  support_log::write(outcome ? "install: succeeded"
                             : "install: failed: " + outcome.error().message);
  return outcome;
}

}  // namespace lumeno
