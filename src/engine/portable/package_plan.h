// The installed folder layout and the rules for the package's entry names (portable: no
// Windows headers, tested natively).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/zip.h"

namespace lumeno::portable {

// The six files of an installation, relative to its folder, in the order they are replaced.
// They are at the same time the entry names the package must use.
inline constexpr std::array<std::string_view, 6> kPackageFiles = {
    "resources/nebula/nebula-cert.exe",
    "resources/nebula/nebula.exe",
    "resources/nebula/lumeno-lan-svc.exe",
    "resources/nebula/wintun.dll",
    "uninstall.exe",
    "lumeno.exe",
};

// Every backslash becomes a forward slash; nothing else changes (no case folding, no "./" or
// ".." resolution).
std::string normalise_entry_name(std::string_view name);

// The row of kPackageFiles whose path equals `normalised` exactly (case-sensitive), or
// kPackageFiles.size() when there is none.
std::size_t package_row(std::string_view normalised);

// For each row of kPackageFiles, the index of the archive entry that holds it. Entries are met
// in central-directory order; folder entries are skipped whatever their name. Failures:
//   a file entry outside the table: "Неизвестный файл в архиве: " + normalised name;
//   a second entry for a row:       "Повтор файла: " + normalised name;
//   a row without entry:            "Архив Lumeno неполный".
// The whole archive is judged this way before anything is written.
using PackagePlan = std::array<std::size_t, kPackageFiles.size()>;
[[nodiscard]] Result<PackagePlan> plan_package(const ZipArchive& archive);

}  // namespace lumeno::portable
