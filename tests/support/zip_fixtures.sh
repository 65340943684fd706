#!/bin/sh
# Makes the archives of zip_archives_test from files of the source tree:
#   zip_fixtures.sh SOURCE_DIR OUT_DIR
# node.zip by the fixtures' package writer; the others by Info-ZIP's zip, plain and streamed
# (an entry read from stdin, ZIP64 fields, and without them).
set -eu
src="$1"
out="$2"
nebula="$src/tests/fixtures/package/resources/nebula"
rm -rf "$out"
mkdir -p "$out"
node "$src/tests/fixtures/make-package.mjs" "$out/node.zip" resources/= resources/nebula/= \
  "resources/nebula/nebula.exe=$nebula/nebula.exe" "resources/nebula/wintun.dll=$nebula/wintun.dll" \
  "big/zip.cpp=$src/src/core/zip.cpp" "other/zip_test.cpp=$src/src/core/zip_test.cpp"
(cd "$src/tests/fixtures/package/resources" && zip -X -q -r "$out/infozip.zip" nebula)
zip -X -q - - <"$src/src/core/zip.cpp" >"$out/infozip-stream.zip"
zip -X -q "$out/infozip-stdin.zip" - <"$src/src/core/zip.cpp"
zip -X -q -fz- - - <"$src/src/core/zip.cpp" >"$out/infozip-stream-no64.zip"
