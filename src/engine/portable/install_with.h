// install_portable with its file-system table given: the seam for fault-injection tests.
#pragma once

#include <string>

#include "core/bytes.h"
#include "core/result.h"
#include "engine/portable/install_file_system.h"

namespace lumeno::portable {

[[nodiscard]] Result<> install_portable_with(const InstallFileSystem& fs,
                                             const std::wstring& target, Bytes package);

}  // namespace lumeno::portable
