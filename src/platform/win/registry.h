// Registry reads shared by discovery, the per-user registration and the machine-wide update:
// opening keys in an explicit view and reading values as text.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "core/result.h"
#include "platform/win/prelude.h"
#include "platform/win/unique_handle.h"

namespace lumeno::win {

// Which registry view a key of HKEY_LOCAL_MACHINE\SOFTWARE is opened in. A 64-bit process sees
// the 64-bit view by default; the 32-bit view is where 32-bit installers register.
enum class RegistryView { Bits64, Bits32 };

// KEY_WOW64_64KEY or KEY_WOW64_32KEY.
REGSAM view_flag(RegistryView view);

// Opens `subkey` of `root` with `access` in `view`. Fails with the OS error text (a missing key is
// "(os error 2)").
[[nodiscard]] Result<unique_hkey> open_key(HKEY root,
                                           const std::wstring& subkey,
                                           REGSAM access,
                                           RegistryView view);

// The text of a value's raw data, or nothing when `type` is not a text type. REG_SZ,
// REG_EXPAND_SZ and REG_MULTI_SZ are text: the data is read as UTF-16 (an odd trailing byte is
// ignored), unpaired surrogates become U+FFFD, every NUL at the end is removed, and for
// REG_MULTI_SZ each NUL left inside becomes a line feed. REG_EXPAND_SZ is not expanded.
std::optional<std::wstring> registry_text(DWORD type, std::span<const std::byte> data);

// Reads value `name` (empty: the default value) of `key` as text (registry_text). Nothing when
// the value does not exist or is not of a text type; fails only on other OS errors (access
// denied, ...). Values of any size are read: the first query uses a 2048-byte buffer and is
// repeated with the size Windows reports for as long as it answers ERROR_MORE_DATA.
[[nodiscard]] Result<std::optional<std::wstring>> read_text_value(HKEY key,
                                                                  const std::wstring& name);

}  // namespace lumeno::win
