// Portable file installation: places the six files of the verified portable package (a ZIP
// archive in memory) into a per-user installation folder, so that the folder afterwards holds
// either the complete new release or, after any failure, exactly the previous installation.
//
// The module owns: the package file table and the entry-name rules (package_plan.h), the
// folder lock `.lumeno-install.lock`, the staging folder `.lumeno-update-XXXXXX` with its `new`
// and `old` subfolders and its journal file (replace_journal.h), the rollback, the repair of
// what an earlier run left unfinished (repair.cpp), and the thin file-system interface every
// file operation of the installation goes through (install_file_system.h), which tests use to
// make the N-th operation fail or to end the process there.
//
// Crash safety: a changed file's backup is a second hard link of it, and the new version takes
// its name in one replacing rename, so the name holds a whole file at every instant (two renames
// only where links or the replacement are refused). Every step that changes the installation
// is written to the journal and flushed before it is taken, and a run that placed every file
// flushes the changed folders and ends the journal with a commit record; the next run into the
// folder undoes the steps of any run that ended abruptly before its commit, before anything
// else, once it has checked that the leftover holds nothing but what this program makes (no
// link anywhere, a journal it reads entirely, every file the size and digest its journal
// records); one that disagrees is left as it is until a verified package makes the folder whole
// (repair.h). Files whose content is
// already the package's are compared in place (size, then bytes) and neither staged nor touched.
// Before its first write a run adds up what it will write on the folder's volume and refuses,
// naming the drive and both sizes, when that is more than the space available to the user
// (space_needed.h).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/result.h"

namespace lumeno::portable {

// One installation folder taken for a run: its lock and the folders held (opaque).
class HeldFolder;

// Takes the installation folder `target` for one run, before its package is known: when the
// folder exists, it is held, its lock taken and whatever an earlier run left unfinished in it
// repaired. A leftover that disagrees with its journal (a backup whose bytes changed, a planted
// file or link) is left as it is, and its refusal kept for leftover_refusal: a run that then
// installs a verified package makes the folder whole and sets the leftover aside; one that gets
// none ends with that refusal. A failure (an undo that failed, a lock taken) is the whole
// message for the user. A folder that does not exist yet is taken by install_portable, which
// creates it. The folder stays taken until the result is released.
[[nodiscard]] Result<std::shared_ptr<HeldFolder>> take_folder(const std::wstring& target);

// The refusal, naming the leftover, of a leftover that the take found disagreeing with its
// journal, while it is still there: the whole message for a run that has no verified package
// to install (offline, a failed download or verification). Nothing when there is none.
[[nodiscard]] std::optional<std::string> leftover_refusal(const HeldFolder& folder);

// Installs the package into the taken folder. As below; a leftover the take found disagreeing
// with its journal is set aside once the folder holds the whole package, and a package that
// cannot be read or is not this program's fails with that leftover's refusal instead.
[[nodiscard]] Result<> install_portable(HeldFolder& folder, Bytes package);

// Installs the package into `target` (created with its missing parents if needed). Takes the
// package over and releases it before returning. Blocks; emits no progress. On failure the
// message is the whole text for the user; files already in `target` are as they were, except
// when a rollback itself failed (the message then names the staging folder that keeps the
// previous versions, which the next run puts back), or when putting back what an earlier run
// left failed (the message names that run's staging folder; nothing else was touched).
[[nodiscard]] Result<> install_portable(const std::wstring& target, Bytes package);

}  // namespace lumeno::portable
