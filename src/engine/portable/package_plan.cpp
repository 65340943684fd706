/*
 * Matches an archive's entries to the fixed table of installed files, whatever order they come in.
 * One pass over the entries fills the rows and stops at the first unknown or repeated name; a
 * second pass looks for rows left empty, so a missing file is reported only when no entry was at
 * fault.
 */
#include "engine/portable/package_plan.h"

namespace lumeno::portable {

std::string normalise_entry_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '\\')
      c = '/';
  }
  return out;
}

std::size_t package_row(std::string_view normalised) {
  for (std::size_t row = 0; row < kPackageFiles.size(); ++row) {
    if (kPackageFiles[row] == normalised)
      return row;
  }
  return kPackageFiles.size();
}

Result<PackagePlan> plan_package(const ZipArchive& archive) {
  // Marks an unfilled row; 0 would not do, since it is the index of the first entry.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  PackagePlan plan;
  plan.fill(kNone);
  for (std::size_t index = 0; index < archive.entries.size(); ++index) {
    const ZipEntry& entry = archive.entries[index];
    if (entry.folder)
      continue;
    const std::string name = normalise_entry_name(entry.name);
    const std::size_t row = package_row(name);
    if (row == kPackageFiles.size())
      return fail("Неизвестный файл в архиве: " + name);
    if (plan[row] != kNone)
      return fail("Повтор файла: " + name);
    plan[row] = index;
  }
  for (std::size_t index : plan) {
    if (index == kNone)
      return fail("Архив Lumeno неполный");
  }
  return plan;
}

}  // namespace lumeno::portable
