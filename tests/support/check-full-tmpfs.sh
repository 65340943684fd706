#!/usr/bin/env bash
# The portable installation on a real small volume: a tmpfs of 2 MiB mounted in the build
# folder, seen by Wine through the host's statfs, updated from A to B by the installation in a
# process of its own (portable_install_child). The volume is filled so that exactly the space
# the update asks for is free (it goes through), then one allocation unit less, then far less
# (refused before anything is written, naming the mount folder and both sizes, A whole, nothing
# left); then the space is freed and B goes in.
#   check-full-tmpfs.sh WINE_RUN CHILD_EXE WORK_DIR
# Needs root to mount; skipped (exit 77) where the mount is refused. Always unmounted.
set -euo pipefail
wine_run="$1"
child="$2"
work="$(mktemp -d "$3/full-tmpfs.XXXXXX")"
disk="$work/disk"
mkdir -p "$disk"
cleanup() {
  mountpoint -q "$disk" && umount "$disk"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
mount -t tmpfs -o size=2m tmpfs "$disk" 2>/dev/null || { echo "SKIP: cannot mount a tmpfs here"; exit 77; }

# Two releases: lumeno.exe of 300000 bytes, the five others of 50000, all different.
sizes=(lumeno.exe:300000 uninstall.exe:50000 resources/nebula/nebula-cert.exe:50000
  resources/nebula/nebula.exe:50000 resources/nebula/lumeno-lan-svc.exe:50000
  resources/nebula/wintun.dll:50000)
for release in a b; do
  mkdir -p "$work/$release/resources/nebula"
  for item in "${sizes[@]}"; do head -c "${item#*:}" /dev/urandom >"$work/$release/${item%%:*}"; done
  (cd "$work/$release" && zip -q -r "$work/$release.zip" .)
done
# What the update needs in units of 4096 bytes (the tmpfs's unit): lumeno.exe 74, each other
# file 13, the journal 1, seven folders (the staging folder, new and old with two folders each).
need=$(((74 + 5 * 13 + 1 + 7) * 4096))

windows() { printf 'Z:%s' "${1//\//\\}"; }
target="$(windows "$disk/Lumeno")"
install() { "$wine_run" "$child" "$target" "$(windows "$work/$1.zip")" --kill-at 1000000 2>&1; }
same_as() { diff -r -q "$disk/Lumeno" "$work/$1" >/dev/null; }
leftovers() { find "$disk/Lumeno" -maxdepth 1 -name '.lumeno-*' | wc -l; }
# Fills the volume until `available` bytes are free.
fill_to() {
  rm -f "$disk/filler"
  local used
  used="$(df -B1 --output=used "$disk" | tail -1)"
  head -c "$((2097152 - used - $1))" /dev/zero >"$disk/filler"
  [[ "$(df -B1 --output=avail "$disk" | tail -1 | tr -d ' ')" == "$1" ]] || fail "cannot leave $1 bytes free"
}

for available in "$need" "$((need - 4096))" "$((need / 8192 * 4096))"; do
  rm -rf "$disk/Lumeno" "$disk/filler"
  install a >/dev/null || fail "A does not install"
  same_as a || fail "A is not installed"
  fill_to "$available"
  if out="$(install b)"; then
    [[ "$available" -ge "$need" ]] || fail "B went in with $available bytes free of $need: $out"
    same_as b || fail "B is not whole with $available bytes free"
  else
    [[ "$available" -lt "$need" ]] || fail "refused with $available bytes free of $need: $out"
    [[ "$out" == *"Недостаточно места на диске $(windows "$disk"): нужно "*", свободно "* ]] ||
      fail "refusal text: $out"
    same_as a || fail "A is not whole after the refusal"
    echo "refused with $available bytes free: $out"
  fi
  [[ "$(leftovers)" == 0 ]] || fail "left behind: $(ls -a "$disk/Lumeno")"
done
rm -f "$disk/filler"
install b >/dev/null || fail "B does not install once space is freed"
same_as b || fail "B is not whole"
echo "tmpfs: the update asks for $need bytes; fits at exactly that, refused below"
