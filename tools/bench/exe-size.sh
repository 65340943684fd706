#!/usr/bin/env bash
# exe-size: the size of LumenoSetup.exe next to the floor of its toolchain, built in the same run:
# exe_size_floor, an empty program linked exactly as the product (static, -municode -mwindows,
# symbols stripped). The difference is what our code, its libraries and its resources cost. The
# mingw build's LumenoSetup.exe carries the demo release's configuration (the test CA as its one
# extra root, one certificate more than a release without --extra-roots); everything else is the
# release's code.
# builds: mingw LumenoSetup exe_size_floor
set -euo pipefail
bin="$(cd "$(dirname "$0")/../.." && pwd)/build/mingw/bin"
ours="$(stat -c %s "$bin/LumenoSetup.exe")"
floor="$(stat -c %s "$bin/exe_size_floor.exe")"
echo "exe-size: LumenoSetup.exe $ours bytes; an empty program of the same toolchain and link" \
  "options $floor bytes (same run); ours adds $((ours - floor)) bytes; goal 1.5 MB ($((1536 * 1024)) bytes)"
