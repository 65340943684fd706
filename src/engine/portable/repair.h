// The repair of what earlier runs into an installation folder left unfinished: each leftover
// staging folder `.lumeno-update-XXXXXX` is checked against its journal without following a
// link and, where it agrees, its steps are undone; and the undo of a journal's steps, which the
// installation's own rollback uses too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "engine/portable/held_folder.h"
#include "engine/portable/install_file_system.h"
#include "engine/portable/replace_journal.h"

namespace lumeno::portable {

// Undoes the journaled steps of the staging folder `staging`, newest first, so that the
// installation in `folder` is again wholly what it was before them. Every record is undone even
// after a failure; the result is the first failure, which names the installed file it concerns.
// Folders made for new files are removed (when empty, and released first) only once every file
// is back. With `logged`, each step undone gets a line in the support log.
Result<> undo(const InstallFileSystem& fs,
              HeldFolder& folder,
              const std::wstring& staging,
              const std::vector<JournalRecord>& records,
              bool logged);

// The name a leftover that disagrees with its journal is set aside under: this prefix and the
// leftover's 6 characters. No run repairs or removes it; the support log names it.
inline constexpr std::wstring_view kKeptPrefix = L".lumeno-kept-";

// Repairs and removes the staging folders that earlier runs left in the installation: one whose
// run ended abruptly, or whose rollback failed. Each then goes (best effort: a file still in use
// keeps it, without a journal). A staging folder that is a link (a junction or symbolic link
// someone put there) was never made by this program: it is removed as a link, and nothing it
// leads to is read or touched. A leftover that disagrees with its journal is left as it is and
// added to `folder.disagreeing` (its refusal, the first one's, in `folder.refusal`): whether the
// run refuses or goes on is the caller's to decide. A failed undo ends the repair with its
// message, and leaves that folder and everything else as they are.
Result<> repair_leftovers(const InstallFileSystem& fs, HeldFolder& folder);

// Sets aside the leftovers `folder.disagreeing` names, once the installation is whole: each
// renamed, as it is, to kKeptPrefix and its 6 characters (never replacing an entry there), and
// named in the support log; one that cannot be renamed stays, named there too.
void set_aside_leftovers(const InstallFileSystem& fs, HeldFolder& folder);

}  // namespace lumeno::portable
