#!/usr/bin/env bash
# Release builds made by `./dev release`, checked from the outside: what the program trusts is
# read back from the built file, never from the build scripts.
#   check-release.sh args|build|roots|sign|reproducible SRC BIN
# SRC is the source folder, BIN the mingw build folder (its test PKI is the CA that must never
# reach a release). `build` makes the release the other checks look at, in BIN/release-tests.
set -euo pipefail
mode="$1" src="$2" bin="$3"
work="$bin/release-tests"
plain="$work/plain/LumenoSetup.exe"
pki="$bin/fixtures/pki"
digest_a="$(printf 'a%.0s' {1..64})" digest_b="$(printf '0123456789abcdef%.0s' {1..4})"
release_args=(--host releases.example.org --portable-sha256 "$digest_a" --system-sha256 "$digest_b")

fail() { echo "FAIL: $*" >&2; exit 1; }

# ./dev release of SRC with the release's arguments and more; its output in $work/<name>.log,
# its last line in $line.
release() {  # name dev-script args...
  local name="$1" dev="$2"
  shift 2
  "$dev" release "${release_args[@]}" "$@" >"$work/$name.log" 2>&1 ||
    { tail -30 "$work/$name.log" >&2; fail "./dev release $name failed"; }
  line="$(tail -1 "$work/$name.log")"
}

# The fields of a release line; fails unless the line has the one form it may have.
parse_line() {  # line
  local re='^release: (.+) sha256 ([0-9a-f]{64}) \(version ([^,]+), host ([^,]+), ([0-9]+) built-in roots \+ ([0-9]+) extra, (signed|unsigned)\)$'
  [[ "$1" =~ $re ]] || fail "not a release line: '$1'"
  line_path="${BASH_REMATCH[1]}" line_sum="${BASH_REMATCH[2]}" line_version="${BASH_REMATCH[3]}"
  line_host="${BASH_REMATCH[4]}" line_builtin="${BASH_REMATCH[5]}" line_extra="${BASH_REMATCH[6]}"
  line_signed="${BASH_REMATCH[7]}"
  [[ "$line_sum" == "$(sha256sum "$line_path" | cut -d' ' -f1)" ]] || fail "the line's sha256 is not that of $line_path"
}

# The certificates of a PEM file, one base64 body per line, in order.
bodies() { awk '/-----END CERTIFICATE-----/{p=0; print s} p{s=s $0} /-----BEGIN CERTIFICATE-----/{p=1; s=""}' "$@"; }

# What the built program carries: one base64 body per line of the given part (built_in, extra, stray).
embedded() {  # exe part
  node "$src/tools/release/embedded-roots.mjs" "$1" --json |
    node -e 'let s = ""; process.stdin.on("data", (d) => s += d).on("end", () => {
      for (const c of JSON.parse(s)[process.argv[1]]) console.log(c); });' "$2"
}

# Whether the file carries the certificate of a PEM file: its first line of base64 text, or
# its DER bytes.
carries() {  # exe pem
  local der
  grep -qF "$(sed -n '/-----BEGIN CERTIFICATE-----/{n;p;q}' "$2")" "$1" && return 0
  der="$(openssl x509 -in "$2" -outform DER | od -An -v -tx1 | tr -d ' \n')"
  od -An -v -tx1 "$1" | tr -d ' \n' | grep -qF "$der"
}

# None of the test PKI's certificates (CAs and leaves) is in the file, in any form.
no_test_pki_in() {  # exe [pem-to-skip...]
  local exe="$1" pem
  shift
  for pem in "$pki"/*.pem; do
    [[ "$pem" == *-key.pem || " $* " == *" $pem "* ]] && continue
    ! carries "$exe" "$pem" || fail "$exe carries the certificate of $pem"
  done
}

case "$mode" in
  args)
    # Refused before anything is built, naming each missing or clashing argument.
    check_refusal() {  # expected-text args...
      local want="$1" out status
      shift
      set +e
      out="$("$src/dev" release "$@" 2>&1)"
      status=$?
      set -e
      [[ $status == 2 ]] || fail "./dev release $* exited $status, not 2: $out"
      grep -qF -- "$want" <<<"$out" || fail "./dev release $*: no '$want' in: $out"
      grep -qF "release: nothing built" <<<"$out" || fail "./dev release $*: $out"
    }
    pa=(--portable-sha256 "$digest_a") sy=(--system-sha256 "$digest_b")
    check_refusal "no --host" "${pa[@]}" "${sy[@]}" --out "$work/never"
    check_refusal "no --portable FILE or --portable-sha256 HEX" --host h.example "${sy[@]}" --out "$work/never"
    check_refusal "no --system FILE or --system-sha256 HEX" --host h.example "${pa[@]}" --out "$work/never"
    check_refusal "no --out DIR" --host h.example "${pa[@]}" "${sy[@]}"
    check_refusal "--portable and --portable-sha256 both given" --host h.example "${pa[@]}" \
      --portable "$src/README.md" "${sy[@]}" --out "$work/never"
    check_refusal "--sign-pfx needs --sign-pass-file" "${release_args[@]}" --sign-pfx "$src/README.md" --out "$work/never"
    check_refusal "--timestamp-url needs --sign-pfx" "${release_args[@]}" --timestamp-url http://127.0.0.1:9/ --out "$work/never"
    check_refusal "no such file: $work/none.zip" --host h.example --portable "$work/none.zip" "${sy[@]}" --out "$work/never"
    # All at once, each named.
    out="$("$src/dev" release 2>&1 || true)"
    for want in "no --host" "no --portable" "no --system" "no --out"; do
      grep -qF -- "$want" <<<"$out" || fail "./dev release without arguments does not say '$want': $out"
    done
    [[ ! -e "$work/never" ]] || fail "a refused release made its output folder"
    # The configurations themselves: the demo one takes no release of its own (so it can never
    # make a release that trusts the test CA), a release one needs its host.
    tmp="$(mktemp -d)"
    trap 'rm -rf "$tmp"' EXIT
    check_configure() {  # expected-text cmake-args...
      local want="$1" out
      shift
      if out="$(cd "$src" && cmake "$@" 2>&1)"; then fail "cmake $* was accepted"; fi
      tr -s ' \n' '  ' <<<"$out" | grep -qF -- "$want" || fail "cmake $*: no '$want' in: $out"
    }
    check_configure "LUMENO_DEMO_RELEASE builds the demo release and trusts the build's test CA; it takes no LUMENO_SYSTEM_SHA256, LUMENO_RELEASE_HOST" \
      --preset mingw -B "$tmp/demo" -DLUMENO_RELEASE_HOST=releases.example.org -DLUMENO_SYSTEM_SHA256="$digest_b"
    check_configure "the release is not fully named: missing LUMENO_RELEASE_HOST, LUMENO_SYSTEM_SHA256 (or LUMENO_SYSTEM_PACKAGE)" \
      --preset release -B "$tmp/release" -DLUMENO_PORTABLE_SHA256="$digest_a"
    echo "release arguments: every missing or clashing one named, nothing built"
    ;;

  build)
    # The build folder is kept between runs, as any build folder (./dev release passes every
    # setting each time); what the checks read is made anew.
    mkdir -p "$work"
    rm -rf "$work/plain" "$work/extra" "$work/signed" "$work"/*.log
    release plain "$src/dev" --out "$work/plain" --build-dir "$work/build"
    parse_line "$line"
    [[ "$line_path" == "$plain" && "$line_signed" == unsigned && "$line_host" == releases.example.org ]] ||
      fail "unexpected line: $line"
    [[ "$line_version" == "$(sed -n 's/^project(LumenoSetup VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")" ]] ||
      fail "version $line_version is not project(VERSION)"
    echo "$line"
    ;;

  roots)
    [[ -f "$plain" ]] || fail "no release built (release_build)"
    # Without --extra-roots: exactly the built-in bundle, nothing of any test CA.
    [[ "$(embedded "$plain" built_in)" == "$(bodies "$src/src/pipeline/roots.pem")" ]] ||
      fail "the built-in roots of the release are not those of src/pipeline/roots.pem"
    [[ -z "$(embedded "$plain" extra)" && -z "$(embedded "$plain" stray)" ]] ||
      fail "the release without --extra-roots carries other certificates"
    [[ ! -e "$work/build/fixtures/pki" ]] || fail "the release build made a test PKI"
    [[ -f "$pki/ca.pem" ]] || fail "no test PKI in $bin to compare with"
    no_test_pki_in "$plain"
    # Nothing of the test build either: its variables, and the switch that opens the runtime to
    # the DevTools protocol, in either encoding.
    node -e 'const b = require("fs").readFileSync(process.argv[1]);
      for (const t of ["LUMENO_DEV_", "--remote-debugging-port="])
        for (const e of ["latin1", "utf16le"])
          if (b.includes(Buffer.from(t, e))) { console.error(`${t} (${e})`); process.exit(1); }' "$plain" ||
      fail "the release carries text of the test build"
    builtin_count="$(bodies "$src/src/pipeline/roots.pem" | wc -l)"
    grep -qF "$builtin_count built-in roots + 0 extra, unsigned)" "$work/plain.log" || fail "$(tail -1 "$work/plain.log")"

    # With --extra-roots: exactly the certificates of the file, in its order; its comments,
    # CR LF line ends and the rest of the test PKI stay out.
    given="$work/given-roots.pem"
    { echo "Two roots for a test"; cat "$pki/foreign-ca.pem"; echo; sed 's/$/\r/' "$pki/ca.pem"; } >"$given"
    release extra "$src/dev" --extra-roots "$given" --out "$work/extra" --build-dir "$work/build"
    parse_line "$line"
    [[ "$line_builtin" == "$builtin_count" && "$line_extra" == 2 ]] || fail "$line"
    [[ "$(embedded "$work/extra/LumenoSetup.exe" extra)" == "$(bodies "$pki/foreign-ca.pem" "$pki/ca.pem")" ]] ||
      fail "the extra roots read back are not the given ones"
    [[ "$(embedded "$work/extra/LumenoSetup.exe" built_in)" == "$(bodies "$src/src/pipeline/roots.pem")" ]] ||
      fail "--extra-roots changed the built-in roots"
    [[ -z "$(embedded "$work/extra/LumenoSetup.exe" stray)" ]] || fail "stray certificates"
    no_test_pki_in "$work/extra/LumenoSetup.exe" "$pki/ca.pem" "$pki/foreign-ca.pem"

    # A PEM file that also holds a private key is refused, and the release made before stays.
    before="$(sha256sum "$work/extra/LumenoSetup.exe")"
    cat "$pki/ca.pem" "$pki/ca-key.pem" >"$work/with-key.pem"
    if "$src/dev" release "${release_args[@]}" --extra-roots "$work/with-key.pem" --out "$work/extra" \
      --build-dir "$work/build" >"$work/with-key.log" 2>&1; then
      fail "a roots file with a private key was accepted"
    fi
    # (CMake wraps long messages: the line breaks are folded into spaces.)
    tr -s ' \n' '  ' <"$work/with-key.log" | grep -qF "with-key.pem\" holds a private key" ||
      fail "$(tail -5 "$work/with-key.log")"
    [[ "$(sha256sum "$work/extra/LumenoSetup.exe")" == "$before" ]] || fail "the refused release replaced the earlier one"
    echo "release roots: built-in bundle only; --extra-roots adds exactly the given certificates"
    ;;

  sign)
    [[ -f "$plain" ]] || fail "no release built (release_build)"
    # A code-signing chain made here: a CA and a leaf for code signing, in a PFX with a password.
    keys="$work/signing"
    rm -rf "$keys" "$work/signed" "$work/unsigned-again.exe" "$work/tampered.exe"
    mkdir -p "$keys"
    openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Lumeno Test Signing CA" \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
      -keyout "$keys/ca-key.pem" -out "$keys/ca.pem" 2>/dev/null
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >"$keys/ext.cnf"
    openssl req -newkey rsa:2048 -nodes -subj "/CN=Lumeno Test Code Signing" \
      -keyout "$keys/key.pem" -out "$keys/cs.csr" 2>/dev/null
    openssl x509 -req -in "$keys/cs.csr" -CA "$keys/ca.pem" -CAkey "$keys/ca-key.pem" -CAcreateserial \
      -days 30 -extfile "$keys/ext.cnf" -out "$keys/cs.pem" 2>/dev/null
    echo "a passphrase with spaces" >"$keys/pass"
    openssl pkcs12 -export -in "$keys/cs.pem" -inkey "$keys/key.pem" -certfile "$keys/ca.pem" \
      -passout "file:$keys/pass" -out "$keys/cs.pfx"

    release signed "$src/dev" --sign-pfx "$keys/cs.pfx" --sign-pass-file "$keys/pass" \
      --out "$work/signed" --build-dir "$work/build"
    parse_line "$line"
    signed="$work/signed/LumenoSetup.exe"
    [[ "$line_path" == "$signed" && "$line_signed" == signed ]] || fail "$line"
    # As a user checks it: SHA-256 Authenticode, by our leaf, chaining to our CA.
    osslsigncode verify -in "$signed" -CAfile "$keys/ca.pem" >"$work/verify.log" 2>&1 ||
      { cat "$work/verify.log" >&2; fail "the signed release does not verify"; }
    grep -q "Message digest algorithm  : SHA256" "$work/verify.log" || fail "not a SHA-256 signature"
    grep -q "Subject: /CN=Lumeno Test Code Signing" "$work/verify.log" || fail "another signer"
    # The signature is all that signing added: without it the file is the unsigned release.
    osslsigncode remove-signature -in "$signed" -out "$work/unsigned-again.exe" >/dev/null
    cmp "$work/unsigned-again.exe" "$plain" || fail "signing changed more than the signature"
    # A verification that can fail: one changed byte of the program is caught.
    cp "$signed" "$work/tampered.exe"
    printf 'X' | dd of="$work/tampered.exe" bs=1 seek=4096 conv=notrunc status=none
    if osslsigncode verify -in "$work/tampered.exe" -CAfile "$keys/ca.pem" >/dev/null 2>&1; then
      fail "a changed program still verifies"
    fi
    # A wrong password signs nothing and leaves the signed release in place.
    before="$(sha256sum "$signed")"
    echo "wrong" >"$keys/wrong-pass"
    if "$src/dev" release "${release_args[@]}" --sign-pfx "$keys/cs.pfx" --sign-pass-file "$keys/wrong-pass" \
      --out "$work/signed" --build-dir "$work/build" >"$work/wrong-pass.log" 2>&1; then
      fail "signing with a wrong password succeeded"
    fi
    grep -qF "release: cannot read $keys/cs.pfx" "$work/wrong-pass.log" || fail "$(tail -5 "$work/wrong-pass.log")"
    [[ "$(sha256sum "$signed")" == "$before" ]] || fail "the failed signing replaced the signed release"
    ls -A "$work/signed" | grep -qv '^LumenoSetup.exe$' && fail "the failed signing left files behind"
    echo "release signing: SHA-256 Authenticode that verifies, only the signature added"
    ;;

  reproducible)
    [[ -f "$plain" ]] || fail "no release built (release_build)"
    # The same arguments from another source folder, built in another build folder.
    other="$work/another-checkout"
    rm -rf "$other"
    mkdir -p "$other/src"
    if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
      (cd "$src" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$other/src")
    else
      tar -C "$src" --exclude=./build --exclude=./node_modules --exclude=./out -cf - . | tar -C "$other/src" -xf -
    fi
    release again "$other/src/dev" --out "$other/out" --build-dir "$other/build"
    cmp "$other/out/LumenoSetup.exe" "$plain" || fail "two builds of one release differ"
    echo "release reproducible: $(stat -c %s "$plain") bytes, the same from two source folders"
    rm -rf "$other"
    ;;

  *) echo "usage: check-release.sh args|build|roots|sign|reproducible SRC BIN" >&2; exit 2 ;;
esac
