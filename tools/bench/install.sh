#!/usr/bin/env bash
# install: the portable installation (under Wine) of a ~90 MB package with the six files into a
# new folder, then the same package again over it (nothing changes), next to the host's
# `unzip -o` writing the same files into a folder on the same disk in the same run; plus the
# installation's peak memory. Uses the mingw build (the installation is Windows code).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
mingw="$root/build/mingw"
if [[ ! -f "$mingw/build.ninja" ]]; then
  cmake --preset mingw >/dev/null
fi
cmake --build "$mingw" --target install_bench >/dev/null
tmp="$(mktemp -d "$mingw/install-bench.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
files="$tmp/files"
mkdir -p "$files/resources/nebula"
# Two large incompressible files and four compressible ones, as a real release has.
head -c 55000000 /dev/urandom >"$files/lumeno.exe"
head -c 25000000 /dev/urandom >"$files/resources/nebula/wintun.dll"
awk 'BEGIN { srand(7); for (i = 0; i < 400000; i++) printf "line %d value %d lumeno nebula %x\n", i, int(rand() * 100000), int(rand() * 65536) }' \
  >"$files/resources/nebula/nebula.exe"
for f in resources/nebula/nebula-cert.exe resources/nebula/lumeno-lan-svc.exe uninstall.exe; do
  cp "$files/resources/nebula/nebula.exe" "$files/$f"
done
(cd "$files" && zip -q -r -6 "$tmp/package.zip" .)
package_mb="$(awk -v b="$(stat -c %s "$tmp/package.zip")" 'BEGIN {printf "%.1f", b / 1e6}')"

"$mingw/wine-run" --start >/dev/null
ours="$("$mingw/wine-run" "$mingw/src/engine/portable/install_bench.exe" \
  "Z:${tmp//\//\\}\\package.zip" "Z:${tmp//\//\\}\\Lumeno")"
get() { awk -v k="$1" '{for (i = 1; i < NF; i++) if ($i == k) print $(i + 1)}' <<<"$ours"; }
best=""
for _ in 1 2 3; do
  rm -rf "$tmp/unzipped"
  start="$(date +%s.%N)"
  unzip -q -o "$tmp/package.zip" -d "$tmp/unzipped"
  sync -f "$tmp/unzipped/lumeno.exe"
  end="$(date +%s.%N)"
  t="$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}')"
  if [[ -z "$best" ]] || awk -v a="$t" -v b="$best" 'BEGIN {exit !(a < b)}'; then best="$t"; fi
done
ratio() { awk -v a="$1" -v b="$best" 'BEGIN {printf "%.2f", a / b}'; }
echo "install-first: $(get first) s; unzip -o $best s (best of 3, same files); ratio $(ratio "$(get first)") (${package_mb} MB package, under Wine, files flushed)"
echo "install-unchanged: $(get unchanged) s; unzip -o $best s; ratio $(ratio "$(get unchanged)") (the same package over itself: everything staged and checked, nothing moved)"
echo "install-peak-memory: $(get peak_mib) MiB resident (peak working set) for a ${package_mb} MB package (held in memory while installing)"
