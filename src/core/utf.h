// UTF-16 <-> UTF-8. Paths and arguments are std::wstring whose units are UTF-16 code units
// (on Windows by definition; in the native test build tests put UTF-16 units in them too).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumeno {

// UTF-8 form of `text`, or nothing when it holds an unpaired surrogate (such a path cannot be
// sent to the page: "path contains invalid UTF-8 characters").
std::optional<std::string> utf16_to_utf8(std::wstring_view text);

// Like utf16_to_utf8, but an unpaired surrogate becomes U+FFFD. For messages only.
std::string utf16_to_utf8_lossy(std::wstring_view text);

// UTF-16 form of `text`; invalid UTF-8 sequences become U+FFFD.
std::wstring utf8_to_utf16(std::string_view text);

}  // namespace lumeno
