#pragma once

#include <string>

#include "core/result.h"
#include "platform/win/prelude.h"

namespace lumeno::win {

// "<system message> (os error N)": the one form in which an OS failure reaches the user.
// The system message is FormatMessageW's text without its trailing line break; when the
// system has none, the text is only "(os error N)" preceded by "Unknown error".
std::string os_error_text(DWORD code);

// A failed Result with os_error_text(code).
inline std::unexpected<Error> os_fail(DWORD code) { return fail(os_error_text(code)); }

// Same, with GetLastError().
inline std::unexpected<Error> last_os_fail() { return os_fail(GetLastError()); }

}  // namespace lumeno::win
