// SetupState: the program's one shared in-memory state, created empty at start and never
// persisted. `installed_dir` and `busy` are independent: `busy` is never touched under the lock,
// and the lock is held only to copy or replace `installed_dir`.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace lumeno {

struct SetupState {
  // The folder of the last successful install run of this process; set by run_install at the
  // end of a successful run, never cleared. Guarded by `installed_dir_lock`.
  std::optional<std::wstring> installed_dir;
  std::mutex installed_dir_lock;
  // True while an install run is active: taken by run_install with one atomic swap, stored false
  // when the run ends. The close guard and close_setup only load it.
  std::atomic<bool> busy{false};
};

// A copy of `installed_dir`, taken under its lock (no other lock is held meanwhile).
inline std::optional<std::wstring> copy_installed_dir(SetupState& state) {
  std::lock_guard lock(state.installed_dir_lock);
  return state.installed_dir;
}

// Replaces `installed_dir` under its lock.
inline void set_installed_dir(SetupState& state, std::wstring folder) {
  std::lock_guard lock(state.installed_dir_lock);
  state.installed_dir = std::move(folder);
}

}  // namespace lumeno
