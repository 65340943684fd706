#!/usr/bin/env bash
# Reads the link and the icon that shortcuts_test made under Wine with Debian's own readers of
# those formats (lnkinfo from liblnk-utils, icotool from icoutils), independent of our writer
# and of Wine:  check-link-readers.sh ARTIFACTS_DIR COMMITTED_ICON
set -euo pipefail
dir="$1"
committed_icon="$2"
fail() { echo "FAIL: $*" >&2; exit 1; }

[[ -f "$dir/Lumeno.lnk" && -f "$dir/expected.txt" ]] || fail "no artifacts in $dir"
expect() { grep "^$1=" "$dir/expected.txt" | cut -d= -f2-; }

info="$(lnkinfo "$dir/Lumeno.lnk")"
echo "$info"
field() { printf '%s\n' "$info" | grep -m1 -P "^\t$1\t*:" | sed -E 's/^[^:]*:[[:space:]]*//'; }
[[ "$(field 'Relative path')" == "$(expect relative)" ]] || fail "relative path: $(field 'Relative path')"
[[ "$(field 'Working directory')" == "$(expect working)" ]] || fail "working directory: $(field 'Working directory')"
[[ "$(field 'Icon location')" == "$(expect icon)" ]] || fail "icon location: $(field 'Icon location')"
[[ "$(field 'File size')" == "12345 bytes" ]] || fail "file size: $(field 'File size')"
# The item-ID list: the computer folder, the drive, then the long names of the path's components.
printf '%s\n' "$info" | grep -q "Shell folder identifier.*20d04fe0-3aea-1069-a2d8-08002b30309d" ||
  fail "no computer folder item"
working="$(expect working)"
longnames="$(printf '%s\n' "$info" | grep -P '^\t\tLong name\t*:' | sed -E 's/^[^:]*:[[:space:]]*//' | paste -sd'\\')"
volume="$(printf '%s\n' "$info" | grep -m1 -P '^\t\tVolume name\t*:' | sed -E 's/^[^:]*:[[:space:]]*//')"
[[ "$volume$longnames" == "$working\\lumeno.exe" ]] || fail "item-ID list path: $volume$longnames"

cmp "$dir/lumeno-orbita.ico" "$committed_icon" || fail "written icon differs from page/lumeno-orbita.ico"
listing="$(icotool -l "$dir/lumeno-orbita.ico")"
echo "$listing"
expected_listing=""
i=1
for s in 16 20 24 32 40 48 64 96 128 256; do
  expected_listing+="--icon --index=$i --width=$s --height=$s --bit-depth=32 --palette-size=0"$'\n'
  i=$((i + 1))
done
[[ "$listing"$'\n' == "$expected_listing" ]] || fail "icotool listing differs"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
icotool -x -o "$out" "$dir/lumeno-orbita.ico"
[[ "$(ls "$out" | wc -l)" == 10 ]] || fail "icotool extracted $(ls "$out" | wc -l) images"
echo "link and icon read back by lnkinfo and icotool: OK"
