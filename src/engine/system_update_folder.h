// The maintenance folder's protection: created with an access list of its own that lets in only
// the current user, SYSTEM and the Administrators (no entries inherited from the temporary
// folder above), so that no other account can read the installer, replace it or plant files
// beside it while the update runs.
#pragma once

#include <string>
#include <string_view>

#include "platform/win/prelude.h"

namespace lumeno::system_update_detail {

// "D:P(A;OICI;FA;;;<user>)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)": a protected DACL, full access for
// the three, inherited by files and folders created inside.
std::wstring private_folder_sddl(std::wstring_view user_sid);

// The current process user's SID in text form ("S-1-5-21-..."), or empty with `*error` set.
std::wstring current_user_sid(DWORD* error);

// One CreateDirectoryW call for `path` with that access list: 0 or the system error code.
DWORD create_private_folder(const std::wstring& path);

}  // namespace lumeno::system_update_detail
