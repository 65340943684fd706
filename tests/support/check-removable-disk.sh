#!/usr/bin/env bash
# The portable installation on a FAT32, an exFAT and an NTFS stick: small image files mounted
# through their FUSE drivers (fusefat; exfat-fuse on a loop device; ntfs-3g), seen by Wine
# through Z:, updated from A to B by the installation in a process of its own
# (portable_install_child).
#   - An update killed at points spread over its operations, the volume then unmounted and
#     mounted again (a stick pulled out and plugged back in: every file gets a new number), and
#     the next run: offline (the repair alone: wholly A, or wholly B once committed) and then
#     with the package (wholly B); or with the package at once, the lock of the run left there
#     too (as a pulled stick keeps it). Nothing of the run may be left.
#   - A volume too full for the update (64 KiB free, and none): refused (before anything is
#     written where the volume counts its space; fusefat counts none and answers a full volume
#     with "access denied"), A whole, nothing left; B goes in once space is freed.
#   - The volume mounted read-only: the update is refused with a message, nothing changed.
#   - Names that differ only by case (an installed LUMENO.EXE and RESOURCES): B goes in whole.
#   check-removable-disk.sh WINE_RUN CHILD_EXE WORK_DIR
# Needs root, /dev/fuse and the drivers (./dev setup installs them); a file system whose tools
# are missing is skipped, and the whole test (exit 77) when none can be mounted. Always unmounted.
set -euo pipefail
wine_run="$1"
child="$2"
work="$(mktemp -d "$(realpath "$3")/removable-disk.XXXXXX")"
disk="$work/disk"
mkdir -p "$disk"
loop=""
cleanup() {
  if mountpoint -q "$disk"; then fusermount -u "$disk" 2>/dev/null || umount "$disk"; fi
  [[ -z "$loop" ]] || losetup -d "$loop"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL ($fs): $*" >&2; exit 1; }
fs="setup"
[[ "$(id -u)" == 0 && -c /dev/fuse ]] || { echo "SKIP: needs root and /dev/fuse"; exit 77; }

# Two releases of distinct content; lumeno.exe the largest.
sizes=(lumeno.exe:200000 uninstall.exe:30000 resources/nebula/nebula-cert.exe:30000
  resources/nebula/nebula.exe:30000 resources/nebula/lumeno-lan-svc.exe:30000
  resources/nebula/wintun.dll:30000)
for release in a b; do
  mkdir -p "$work/$release/resources/nebula"
  for item in "${sizes[@]}"; do head -c "${item#*:}" /dev/urandom >"$work/$release/${item%%:*}"; done
  (cd "$work/$release" && zip -q -r "$work/$release.zip" .)
done

windows() { printf 'Z:%s' "${1//\//\\}"; }
target="$(windows "$disk/Lumeno")"
# Runs the child (install RELEASE [KILL_AT] | repair); its output on stdout, its exit code kept.
run() {
  if [[ "$1" == repair ]]; then
    "$wine_run" "$child" "$target" --repair 2>&1
  else
    "$wine_run" "$child" "$target" "$(windows "$work/$1.zip")" --kill-at "${2:-1000000}" 2>&1
  fi
}
exclude=()  # entries same_as leaves out (diff -x)
same_as() { diff -r -q "${exclude[@]}" "$disk/Lumeno" "$work/$1" >/dev/null 2>&1; }
whole() { same_as a && echo a || { same_as b && echo b; } || echo mixed; }

mount_disk() {  # mount_disk [ro]
  case "$fs" in
    fat32) fusefat -o "$([[ "${1:-}" == ro ]] && echo ro || echo rw+)" "$work/disk.img" "$disk" >/dev/null 2>&1 ;;
    exfat) mount.exfat-fuse $([[ "${1:-}" == ro ]] && echo -o ro) "$loop" "$disk" >/dev/null 2>&1 ;;
    ntfs) ntfs-3g $([[ "${1:-}" == ro ]] && echo -o ro) "$work/disk.img" "$disk" >/dev/null 2>&1 ;;
  esac
  mountpoint -q "$disk" || fail "the volume does not mount"
}
unmount_disk() { fusermount -u "$disk"; ! mountpoint -q "$disk" || fail "the volume stays mounted"; }
replug() { unmount_disk; mount_disk "$@"; }

make_disk() {  # make_disk MIB
  rm -f "$work/disk.img"
  truncate -s "$1M" "$work/disk.img"
  case "$fs" in
    fat32) mkfs.fat -F 32 -s 1 "$work/disk.img" >/dev/null 2>&1 ;;
    exfat)
      mkfs.exfat "$work/disk.img" >/dev/null 2>&1
      loop="$(losetup -f --show "$work/disk.img")"
      ;;
    ntfs) mkntfs -F -f -q "$work/disk.img" >/dev/null 2>&1 ;;
  esac
  mount_disk
}
drop_disk() { unmount_disk; [[ -z "$loop" ]] || losetup -d "$loop"; loop=""; rm -f "$work/disk.img"; }

fresh_a() {
  rm -rf "$disk/Lumeno"
  run a >/dev/null || fail "A does not install"
  same_as a || fail "A is not installed"
}

# Kill points spread over the update's operations, the first backup and the commit among them.
kill_points() {
  local total="$1" i
  for i in 1 2 3 4 5 6 7 8 9 10 11 12; do echo $((total * i / 13)); done
  echo $((total - 8)) $((total - 4)) $((total - 1))
}

check_kills() {
  fresh_a
  local out total
  out="$(run b)" || fail "B does not install: $out"
  total="${out##*operations }"
  total="${total%%[^0-9]*}"
  [[ "$total" =~ ^[0-9]+$ ]] || fail "no operation count: $out"
  local n=0 point seen_a=0 seen_b=0
  for point in $(kill_points "$total"); do
    n=$((n + 1))
    # A new volume for each point: fusefat, after many runs on one, at times fails to create an
    # entry (ENOENT), which says nothing about the installation.
    drop_disk
    make_disk 8
    fresh_a
    local code=0
    out="$(run b "$point")" || code=$?
    [[ "$code" == 75 ]] || fail "the update was not killed at operation $point (exit $code): $out"
    # A stick pulled out from under the run keeps its lock, which Wine deletes at the kill. Wine
    # may still be deleting it while the kill is reported, and the FUSE drivers then answer the
    # new file with ENOENT for a moment: planted again until it holds.
    if ! ((n % 2)); then
      local tries=0
      until : 2>/dev/null >"$disk/Lumeno/.lumeno-install.lock"; do
        ((++tries < 50)) || fail "killed at $point: cannot plant the lock a pulled stick keeps"
        sleep 0.1
      done
    fi
    replug
    if ((n % 2)); then
      # Offline: the repair alone ends wholly A, or wholly B once the update committed.
      out="$(run repair)" || fail "killed at $point, replugged: the repair refuses: $out"
      local state empty
      # Rarely (about one kill in a hundred on fusefat) the removal of the repaired staging folder
      # leaves some of its empty folders: tolerated here alone, with a note, never a file; the
      # update below must remove them and leave nothing.
      empty="$(cd "$disk/Lumeno" && find . -maxdepth 1 -name '.lumeno-update-*' -type d)"
      if [[ -n "$empty" && -z "$(cd "$disk/Lumeno" && find $empty ! -type d)" ]]; then
        echo "$fs: note: killed at $point, repaired offline: empty folders left: $empty"
        exclude=(-x '.lumeno-update-*')
      fi
      state="$(whole)"
      exclude=()
      [[ "$state" != mixed ]] || fail "killed at $point, replugged, repaired: mixed: $(cd "$disk/Lumeno" && find . | sort | tr "\n" " ")"
      [[ "$state" == a ]] && seen_a=$((seen_a + 1)) || seen_b=$((seen_b + 1))
      echo "$fs: killed at $point of $total, replugged, repaired offline: wholly ${state^^}"
      replug
    fi
    out="$(run b)" || fail "killed at $point, replugged: the update refuses: $out"
    same_as b || fail "killed at $point, replugged: B is not whole: $(cd "$disk/Lumeno" && find . | sort | tr "\n" " ")"
  done
  ((seen_a > 0 && seen_b > 0)) || fail "the offline repairs ended in A $seen_a times, in B $seen_b times"
  echo "$fs: update of $total operations killed at $n points and replugged: whole each time"
}

check_full() {  # check_full BYTES_LEFT_FREE
  fresh_a
  local free code=0 out
  free="$(df -B1 --output=avail "$disk" | tail -1 | tr -d ' ')"
  if ((free > 0)); then
    head -c "$((free - $1))" /dev/zero >"$disk/filler" || fail "cannot fill the volume"
  else
    # No count of the space (fusefat): filled to the last cluster, then some given back.
    head -c 100000000 /dev/zero >"$disk/filler" 2>/dev/null || true
    (($1 == 0)) || truncate -s "-$1" "$disk/filler"
  fi
  replug
  out="$(run b)" || code=$?
  [[ "$code" == 1 && -n "$out" ]] || fail "$1 bytes free: exit $code: $out"
  if ((free > 0)); then
    [[ "$out" == *"Недостаточно места на диске"* ]] || fail "$1 bytes free: $out"
  fi
  if [[ "$out" == *"(os error 112)"* || "$out" == *"(os error 39)"* ]]; then
    [[ "$out" != *"Закройте"* ]] || fail "$1 bytes free: advice to close the program: $out"
  fi
  same_as a || fail "$1 bytes free: A is not whole, or something is left: $out"
  echo "$fs: $1 bytes free, refused: $out"
  rm -f "$disk/filler"
  replug
  out="$(run b)" || fail "B does not install once space is freed: $out"
  same_as b || fail "B is not whole once space is freed"
}

check_read_only() {
  fresh_a
  replug ro
  local code=0 out
  out="$(run b)" || code=$?
  [[ "$code" == 1 && -n "$out" ]] || fail "read-only: exit $code: $out"
  same_as a || fail "read-only: A is not whole"
  echo "$fs: read-only refused: $out"
  replug
}

check_case() {
  rm -rf "$disk/Lumeno"
  mkdir -p "$disk/Lumeno"
  cp -r "$work/a/." "$disk/Lumeno/"
  mv "$disk/Lumeno/lumeno.exe" "$disk/Lumeno/x" && mv "$disk/Lumeno/x" "$disk/Lumeno/LUMENO.EXE"
  mv "$disk/Lumeno/resources" "$disk/Lumeno/x" && mv "$disk/Lumeno/x" "$disk/Lumeno/RESOURCES"
  replug
  local out
  out="$(run b)" || fail "names differing by case: the update refuses: $out"
  replug
  # Compared without case: each file of B once, with B's content, nothing else.
  local got want
  got="$(cd "$disk/Lumeno" && find . -type f | tr '[:upper:]' '[:lower:]' | sort)"
  want="$(cd "$work/b" && find . -type f | sort)"
  [[ "$got" == "$want" ]] || fail "names differing by case: files $got"
  local file
  while read -r file; do
    cmp -s "$work/b/$file" "$(find "$disk/Lumeno" -ipath "$disk/Lumeno/${file#./}")" ||
      fail "names differing by case: $file is not B's"
  done <<<"$want"
  echo "$fs: names differing by case: B whole"
}

tested=0
for fs in fat32 exfat ntfs; do
  case "$fs" in
    fat32) command -v fusefat && command -v mkfs.fat ;;
    exfat) command -v mount.exfat-fuse && command -v mkfs.exfat && command -v losetup ;;
    ntfs) command -v ntfs-3g && command -v mkntfs ;;
  esac >/dev/null || { echo "$fs: skipped, its tools are missing"; continue; }
  for check in check_kills check_read_only check_case "check_full 65536" "check_full 0"; do
    make_disk 8
    $check
    drop_disk
  done
  tested=$((tested + 1))
done
((tested > 0)) || { echo "SKIP: no FUSE driver for FAT or exFAT"; exit 77; }
