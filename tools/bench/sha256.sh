#!/usr/bin/env bash
# sha256: our hashing of a 64 MiB buffer vs OpenSSL's EVP SHA-256 on the same buffer, same run.
# builds: bench sha256_bench
set -euo pipefail
out="$("$1/tools/bench/sha256_bench")"
get() { awk -v k="$1" '$1 == k {print $2}' <<<"$out"; }
hw="$(awk '$1 == "ours" {print $4}' <<<"$out")"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
path="$([[ "$hw" == 1 ]] && echo "SHA-NI" || echo "portable: no SHA-NI on this processor")"
echo "sha256: $(get ours) GB/s ($path), openssl $(get openssl) GB/s, ratio $(ratio "$(get ours)" "$(get openssl)")"
echo "sha256-portable: $(get portable) GB/s, openssl $(get openssl) GB/s, ratio $(ratio "$(get portable)" "$(get openssl)")"
