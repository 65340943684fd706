#!/usr/bin/env bash
# unzip: our ZIP reader (inflate + CRC-32 of every entry, package in memory) vs `unzip -t` (which
# does the same checks) on the same ~100 MB package, made here from incompressible and
# compressible files; plus our peak memory for that run.
# builds: bench unzip_bench
set -euo pipefail
work="$1/unzip-bench"
pkg="$work/package.zip"
if [[ ! -s "$pkg" ]]; then
  rm -rf "$work" && mkdir -p "$work/files/resources/nebula"
  head -c 55000000 /dev/urandom >"$work/files/lumeno.exe"
  head -c 25000000 /dev/urandom >"$work/files/resources/nebula/wintun.dll"
  # Compressible: text-like lines (about 4:1 with deflate).
  awk 'BEGIN { srand(7); for (i = 0; i < 900000; i++) printf "line %d value %d lumeno nebula %x\n", i, int(rand() * 100000), int(rand() * 65536) }' \
    >"$work/files/resources/nebula/nebula.exe"
  cp "$work/files/resources/nebula/nebula.exe" "$work/files/uninstall.exe"
  (cd "$work/files" && zip -q -r -6 "$pkg" .)
fi
out="$("$1/tools/bench/unzip_bench" "$pkg")"
get() { awk -v k="$1" '$1 == k {print $2}' <<<"$out"; }
ours="$(get seconds)"
best=""
for _ in 1 2 3; do
  start="$(date +%s.%N)"
  unzip -tq "$pkg" >/dev/null
  end="$(date +%s.%N)"
  t="$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}')"
  if [[ -z "$best" ]] || awk -v a="$t" -v b="$best" 'BEGIN {exit !(a < b)}'; then best="$t"; fi
done
ratio="$(awk -v a="$ours" -v b="$best" 'BEGIN {printf "%.2f", a / b}')"
echo "unzip: ${ours} s, unzip -t ${best} s, ratio ${ratio} ($(get package_mb) MB package, $(get bytes) bytes out, best of 3 each)"
echo "unzip-peak-memory: $(get peak_rss_mb) MB resident for a $(get package_mb) MB package in memory"
