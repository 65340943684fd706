// install_portable and take_folder with their file-system table given: the seam for
// fault-injection tests.
#pragma once

#include <memory>
#include <string>

#include "core/bytes.h"
#include "core/result.h"
#include "engine/portable/install.h"
#include "engine/portable/install_file_system.h"

namespace lumeno::portable {

[[nodiscard]] Result<std::shared_ptr<HeldFolder>> take_folder_with(const InstallFileSystem& fs,
                                                                   const std::wstring& target);

[[nodiscard]] Result<> install_portable_with(const InstallFileSystem& fs,
                                             HeldFolder& folder,
                                             Bytes package);

// Both: the folder taken, then the package installed.
[[nodiscard]] Result<> install_portable_with(const InstallFileSystem& fs,
                                             const std::wstring& target,
                                             Bytes package);

}  // namespace lumeno::portable
