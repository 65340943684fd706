#!/usr/bin/env bash
# download: our WinHTTP download (under Wine) of a 100 MB package from the local release server
# into memory, next to the same bytes fetched by a bare WinHTTP program (the platform's own
# HTTPS stack under Wine, which sets the floor) and by curl (native), all from the same server
# in the same run, best of 3 each (the lowest), taken in turn. Memory: the peak working set of
# our download minus that of the same program started idle. Uses the mingw build (the download
# is Windows code), which ./dev bench builds first:
# builds: mingw download_bench download_bare_bench lumeno_demo_release
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
mingw="$root/build/mingw"
tmp="$(mktemp -d)"
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
size=100000000
head -c "$size" /dev/urandom >"$tmp/Lumeno_bench.zip"
mkfifo "$tmp/lines"
node "$root/tests/fixtures/servers/release-server.mjs" --root "$tmp" --pki "$mingw/fixtures/pki" \
  --lifetime 600 >"$tmp/lines" </dev/null &
server_pid=$!
read -r -t 30 first <"$tmp/lines"
base="${first#release-server: }"
url="$base/Lumeno_bench.zip"
ca="$mingw/fixtures/pki/ca.pem"
bench="$mingw/src/pipeline"

"$mingw/wine-run" --start >/dev/null
field() { awk -v k="$1" '{for (i = 1; i < NF; i++) if ($i == k) print $(i + 1)}' <<<"$2"; }
lower() { awk -v a="$1" -v b="$2" 'BEGIN {print (a == "" || b + 0 < a + 0) ? b : a}'; }
whole() {  # a run that did not fetch every byte is no figure
  [[ "$(field bytes "$2")" == "$size" ]] || { echo "download: $1 fetched \"$2\"" >&2; exit 1; }
}
ours="" bare="" curl_s="" peak="" idle=""
for _ in 1 2 3; do
  run="$("$mingw/wine-run" "$bench/download_bench.exe" "$url" "Z:${ca//\//\\}")"
  whole "our download" "$run"
  ours="$(lower "$ours" "$(field seconds "$run")")"
  peak="$(lower "$peak" "$(field peak_ws_mib "$run")")"
  run="$("$mingw/wine-run" "$bench/download_bare_bench.exe" "$url")"
  whole "bare WinHTTP" "$run"
  bare="$(lower "$bare" "$(field seconds "$run")")"
  run="$("$mingw/wine-run" "$bench/download_bench.exe" --idle)"
  idle="$(lower "$idle" "$(field peak_ws_mib "$run")")"
  curl_s="$(lower "$curl_s" "$(curl -s --cacert "$ca" -o /dev/null -w '%{time_total}' "$url")")"
done
awk -v ours="$ours" -v bare="$bare" -v curl_s="$curl_s" -v peak="$peak" -v idle="$idle" \
  -v size="$size" 'BEGIN {
    printf "download: %.2f s; bare WinHTTP %.2f s; ratio %.2f; curl %.2f s; peak %.1f MiB over idle for a %.1f MiB package\n",
      ours, bare, (bare > 0 ? ours / bare : 0), curl_s, peak - idle, size / 1048576
  }'
