#!/usr/bin/env bash
# A release configuration that is not exact stops the configure with a clear message, and a
# correct one passes: digests must be 64 lowercase hex characters, the host a host[:port].
set -uo pipefail
src="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
good="$(printf 'a%.0s' {1..64})"
check() {  # expected-outcome expected-text cmake-args...
  local want="$1" text="$2"
  shift 2
  rm -rf "$tmp/b"
  out="$(cmake -S "$src" -B "$tmp/b" -G Ninja -DLUMENO_FUZZ=ON "$@" 2>&1)"
  status=$?
  if [[ "$want" == fail && $status == 0 ]] || [[ "$want" == pass && $status != 0 ]]; then
    echo "FAIL: expected configure to $want with $*"; echo "$out"; exit 1
  fi
  # CMake wraps long messages: compare with the line breaks folded into spaces.
  if [[ -n "$text" ]] && ! tr -s " \n" "  " <<<"$out" | grep -qF "$text"; then
    echo "FAIL: missing message '$text' for $*"; echo "$out"; exit 1
  fi
}
check fail "LUMENO_PORTABLE_SHA256 must be 64 lowercase hexadecimal characters" -DLUMENO_PORTABLE_SHA256="$(tr a-f A-F <<<"${good}")"
check fail "LUMENO_SYSTEM_SHA256 must be 64 lowercase hexadecimal characters, got 63 characters" -DLUMENO_SYSTEM_SHA256="${good:1}"
check fail "LUMENO_SYSTEM_SHA256 must be 64 lowercase hexadecimal characters" -DLUMENO_SYSTEM_SHA256="${good:1}g"
check fail "LUMENO_RELEASE_HOST must be a host name" -DLUMENO_RELEASE_HOST="evil.example/x?"
check pass "" -DLUMENO_PORTABLE_SHA256="$good" -DLUMENO_SYSTEM_SHA256="$good" -DLUMENO_RELEASE_HOST=releases.example:443
echo "release configuration checks: ok"
