// Portable file installation: places the six files of the verified portable package (a ZIP
// archive in memory) into a per-user installation folder, so that the folder afterwards holds
// either the complete new release or, after any failure, exactly the previous installation.
//
// The module owns: the package file table and the entry-name rules (package_plan.h), the
// folder lock `.lumeno-install.lock`, the staging folder `.lumeno-update-XXXXXX` with its `new`
// and `old` subfolders, the replacement journal and the rollback (install.cpp), and the thin
// file-system interface every file operation of the installation goes through
// (install_file_system.h), which tests use to make the N-th operation fail.
#pragma once

#include <string>

#include "core/bytes.h"
#include "core/result.h"

namespace lumeno::portable {

// Installs the package into `target` (created with its missing parents if needed). Takes the
// package over and releases it before returning. Blocks; emits no progress. On failure the
// message is the whole text for the user; files already in `target` are as they were, except
// when a rollback itself failed (the message then names the staging folder that keeps the
// previous versions).
[[nodiscard]] Result<> install_portable(const std::wstring& target, Bytes package);

}  // namespace lumeno::portable
