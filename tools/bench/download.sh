#!/usr/bin/env bash
# download: our WinHTTP download (under Wine) of a 100 MB package from the local release server
# into memory, next to curl fetching the same file from the same server in the same run; time
# and peak memory of each. Uses the mingw build (the download is Windows code).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
mingw="$root/build/mingw"
if [[ ! -f "$mingw/build.ninja" ]]; then
  cmake --preset mingw >/dev/null
fi
cmake --build "$mingw" --target download_bench lumeno_demo_release >/dev/null
tmp="$(mktemp -d)"
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
head -c 100000000 /dev/urandom >"$tmp/Lumeno_bench.zip"
mkfifo "$tmp/lines"
node "$root/tests/fixtures/servers/release-server.mjs" --root "$tmp" --pki "$mingw/fixtures/pki" \
  --lifetime 600 >"$tmp/lines" </dev/null &
server_pid=$!
read -r -t 30 first <"$tmp/lines"
base="${first#release-server: }"
url="$base/Lumeno_bench.zip"
ca="$mingw/fixtures/pki/ca.pem"

"$mingw/wine-run" --start >/dev/null
# Best of 3 for each side (single runs under Wine vary by a factor of two on this machine).
get() { awk -v k="$1" '{for (i = 1; i < NF; i++) if ($i == k) print $(i + 1)}' <<<"$ours"; }
ours="" curl_out=""
for _ in 1 2 3; do
  run="$("$mingw/wine-run" "$mingw/src/pipeline/download_bench.exe" "$url" "Z:${ca//\//\\}")"
  if [[ -z "$ours" ]] || awk -v a="$(awk '{print $4}' <<<"$run")" -v b="$(get seconds)" 'BEGIN {exit !(a < b)}'; then
    ours="$run"
  fi
  c="$( { /usr/bin/time -f '%e %M' curl -s --cacert "$ca" -o /dev/null "$url"; } 2>&1 )"
  if [[ -z "$curl_out" ]] || awk -v a="${c%% *}" -v b="${curl_out%% *}" 'BEGIN {exit !(a < b)}'; then
    curl_out="$c"
  fi
done
curl_s="$(awk '{print $1}' <<<"$curl_out")"
curl_mib="$(awk '{printf "%.1f", $2 / 1024}' <<<"$curl_out")"
ratio="$(awk -v a="$(get seconds)" -v b="$curl_s" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"
echo "download: 100 MB in $(get seconds) s, peak private $(get peak_mib) MiB (holds the package), $(get events) events; curl $curl_s s, peak RSS $curl_mib MiB (to /dev/null); time ratio $ratio (best of 3 each)"
