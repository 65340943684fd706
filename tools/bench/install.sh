#!/usr/bin/env bash
# install: the portable installation (under Wine) of a ~90 MB package with the six files into a
# new folder, then the same package again over it (nothing changes: the bytes written are
# counted), next to the host's `unzip -o` writing the same files into a folder on the same disk
# in the same run, best of 3 on each side; plus the installation's peak memory over an idle
# program's. Uses the mingw build (the installation is Windows code), which ./dev bench builds
# first:
# builds: mingw install_bench
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
mingw="$root/build/mingw"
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
over_idle="$(awk -v p="$(get peak_mib)" -v i="$(get idle_mib)" 'BEGIN {printf "%.1f", p - i}')"
# Bytes written: the process's I/O counters where they count (Windows); Wine leaves them at 0,
# so there the bytes the installation handed to WriteFile are shown.
if [[ "$(get written_first)" != 0 ]]; then
  written="$(get written) bytes (the process's I/O counters; $(get written_first) for a first installation)"
else
  written="$(get handed) bytes (handed to WriteFile; $(get handed_first) for a first installation; Wine's I/O counters stay at 0)"
fi
echo "install-unchanged: $(get unchanged) s; unzip -o $best s; ratio $(ratio "$(get unchanged)"); written $written (the same package over itself: compared in place, nothing staged; best of 3 each)"
echo "install-first: $(get first) s; unzip -o $best s (best of 3 each, same files); ratio $(ratio "$(get first)") (${package_mb} MB package, under Wine, files flushed)"
echo "install-peak-memory: ${over_idle} MiB over idle for a $(get package_mib) MiB package (peak working set of the runs above, the package held in memory, minus the same program's working set before it read anything: $(get idle_mib) MiB)"
