#!/usr/bin/env bash
# install-update: the portable installation (under Wine) of a release A updated to a release B
# in which every one of the six files changed (a package of about 95 MB, the same make-up as
# install.sh's), next to the host's `unzip -o` of B over an unpacked A in a folder on
# the same disk in the same run; best of 3 on each side, every run over a fresh copy of A (not
# timed). Uses the mingw build (the installation is Windows code), which ./dev bench builds first:
# builds: mingw install_bench
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
mingw="$root/build/mingw"
tmp="$(mktemp -d "$mingw/install-update-bench.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT

# The files of one release into $1, text lines drawn with seed $2: two large incompressible
# files and four compressible ones, as a real release has.
make_release() {
  local files="$1" seed="$2" f
  mkdir -p "$files/resources/nebula"
  head -c 55000000 /dev/urandom >"$files/lumeno.exe"
  head -c 25000000 /dev/urandom >"$files/resources/nebula/wintun.dll"
  awk -v seed="$seed" 'BEGIN { srand(seed); for (i = 0; i < 400000; i++) printf "line %d value %d lumeno nebula %x\n", i, int(rand() * 100000), int(rand() * 65536) }' \
    >"$files/resources/nebula/nebula.exe"
  for f in resources/nebula/nebula-cert.exe resources/nebula/lumeno-lan-svc.exe uninstall.exe; do
    { echo "$f"; cat "$files/resources/nebula/nebula.exe"; } >"$files/$f"
  done
}
make_release "$tmp/a" 7
make_release "$tmp/b" 8
(cd "$tmp/a" && zip -q -r -6 "$tmp/a.zip" .)
(cd "$tmp/b" && zip -q -r -6 "$tmp/b.zip" .)
package_mb="$(awk -v b="$(stat -c %s "$tmp/b.zip")" 'BEGIN {printf "%.1f", b / 1e6}')"
files_mb="$(du -sb "$tmp/b" | awk '{printf "%.1f", $1 / 1e6}')"

"$mingw/wine-run" --start >/dev/null
ours="$("$mingw/wine-run" "$mingw/src/engine/portable/install_bench.exe" --update \
  "Z:${tmp//\//\\}\\a.zip" "Z:${tmp//\//\\}\\b.zip" "Z:${tmp//\//\\}\\Lumeno")"
get() { awk -v k="$1" '{for (i = 1; i < NF; i++) if ($i == k) print $(i + 1)}' <<<"$ours"; }
best=""
for _ in 1 2 3; do
  rm -rf "$tmp/unzipped"
  unzip -q -o "$tmp/a.zip" -d "$tmp/unzipped"
  sync -f "$tmp/unzipped/lumeno.exe"
  start="$(date +%s.%N)"
  unzip -q -o "$tmp/b.zip" -d "$tmp/unzipped"
  sync -f "$tmp/unzipped/lumeno.exe"
  end="$(date +%s.%N)"
  t="$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}')"
  if [[ -z "$best" ]] || awk -v a="$t" -v b="$best" 'BEGIN {exit !(a < b)}'; then best="$t"; fi
done
ratio="$(awk -v a="$(get update)" -v b="$best" 'BEGIN {printf "%.2f", a / b}')"
echo "install-update: $(get update) s; unzip -o $best s; ratio $ratio (A to B, all six files changed, ${package_mb} MB package, ${files_mb} MB of files; $(get handed) bytes handed to WriteFile per update; under Wine, files flushed; best of 3 each over a fresh A)"
