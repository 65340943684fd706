#!/usr/bin/env bash
# The page's animation cost per frame in Chromium, and the size of the shipped program.
# Called by ./dev bench with the bench build folder as $1 (not needed here).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
node "$root/tools/bench/page.mjs"
for exe in "$root/build/mingw/bin/LumenoSetup.exe" "$root/build/mingw/LumenoSetup.exe"; do
  if [[ -f "$exe" ]]; then
    echo "exe-size: LumenoSetup.exe $(stat -c %s "$exe") bytes, goal 1.5 MB ($((1536 * 1024)) bytes)"
    break
  fi
done
