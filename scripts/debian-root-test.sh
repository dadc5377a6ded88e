#!/usr/bin/env bash
# Proves the README's two commands on a fresh Debian release, as a new user
# would meet them: makes a root of SUITE (default trixie) with debootstrap from
# the Debian mirror this machine's apt sources name, mounted as on a machine
# (/proc, /sys, /dev, /dev/shm, the root bind-mounted on itself), copies the
# tree's tracked files in, and runs in it, as root with a plain environment,
# `bash scripts/run-console.sh --help`, then `bash scripts/test.sh` (the whole
# suite, GUI included; extra arguments go to it).
#
#   bash scripts/debian-root-test.sh [--console-only] [--imgui SUITE] [--tidy] [suite] [test.sh arguments...]
#
# --console-only stops after the console command (for machines with few cores).
# --imgui SUITE also builds the GUI and runs its tests in the root against
# SUITE's Dear ImGui (scripts/imgui-check.sh), between the two commands: the
# faults that only show on another release show within minutes.
# --tidy runs the test command with ORVANE_TIDY=production (the release's
# clang-tidy over the production code), as CI does.
# Everything runs in a mount and PID namespace of its own: every mount and
# every process started in the root ends with it, whatever the exit. The root
# itself is removed on every path. What it downloads and compiles is kept for
# the next run in ORVANE_CI_CACHE (default /var/cache/orvane-ci): the .deb
# files and a ccache, so a machine that ran it before builds fast; without
# them it passes, only slower. Each step's wall time is printed.
set -euo pipefail
cd "$(dirname "$0")/.."

readonly plain_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

if [[ "${1:-}" == "--inside" ]]; then
  # In the namespaces: $2 work folder, $3 suite, $4 mirror, $5 cache, $6 console-only (1 or 0),
  # $7 the suite for imgui-check (or empty), $8 ORVANE_TIDY for test.sh; the rest for test.sh.
  work="$2" suite="$3" mirror="$4" cache="$5" console_only="$6" imgui="$7" tidy="$8"
  shift 8
  root="$work/root"
  step_start=$SECONDS
  step() {
    echo "debian-root: $1: $((SECONDS - step_start)) s" >&2
    step_start=$SECONDS
  }
  in_root() {
    chroot "$root" /usr/bin/env -i HOME=/root PATH="$plain_path" LANG=C.UTF-8 TERM=dumb \
      CCACHE_DIR=/var/cache/ccache bash -c "cd /src/orvane-link && $1" bash "${@:2}"
  }

  if ! debootstrap --variant=minbase --cache-dir="$cache/debs-$suite" "$suite" "$root" "$mirror" \
    >"$work/debootstrap.log" 2>&1; then
    tail -n 30 "$work/debootstrap.log" >&2
    echo "debian-root: debootstrap $suite from $mirror failed" >&2
    exit 1
  fi
  step "debootstrap $suite from $mirror"

  # / is a mount point on a machine; programs that read the mount table expect it.
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
  mount --bind "$cache/debs-$suite" "$root/var/cache/apt/archives"
  mkdir -p "$root/var/cache/ccache"
  mount --bind "$cache/ccache-$suite" "$root/var/cache/ccache"
  # What an installed machine has and debootstrap leaves out.
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
  # The root is thrown away: dpkg need not sync every file it unpacks.
  echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/orvane-ci-unsafe-io"
  mkdir -p "$root/src/orvane-link"
  tar -xf "$work/tree.tar" -C "$root/src/orvane-link"
  # The user's clone: git (scripts/format.sh lists the files through it).
  in_root 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends git >/dev/null &&
    git init -q && git add -A && git -c user.name=ci -c user.email=ci@localhost commit -qm tree'
  step "git and the tree in the root"

  status=0
  in_root 'bash scripts/run-console.sh --help >/tmp/help.txt' || status=$?
  echo "debian-root: bash scripts/run-console.sh --help exited $status" >&2
  step "run-console.sh --help (install, build of the console program)"
  if [ "$status" -ne 0 ]; then exit "$status"; fi
  grep -q -- '--discovery-timeout-ms' "$root/tmp/help.txt" || {
    cat "$root/tmp/help.txt" >&2
    echo "debian-root: the console program's help does not list its options" >&2
    exit 1
  }
  if [ -n "$imgui" ]; then
    status=0
    in_root 'bash scripts/imgui-check.sh "$1"' "$imgui" || status=$?
    echo "debian-root: bash scripts/imgui-check.sh $imgui exited $status" >&2
    step "imgui-check.sh $imgui (the GUI and its tests against $imgui's Dear ImGui)"
    if [ "$status" -ne 0 ]; then exit "$status"; fi
  fi
  if [ "$console_only" = 0 ]; then
    status=0
    in_root 'ORVANE_TIDY="$1" bash scripts/test.sh "${@:2}"' "$tidy" "$@" || status=$?
    echo "debian-root: ORVANE_TIDY=$tidy bash scripts/test.sh exited $status" >&2
    step "test.sh (install, format check, build, clang-tidy: $tidy, whole suite)"
    if [ "$status" -ne 0 ]; then exit "$status"; fi
  fi
  exit 0
fi

console_only=0 imgui="" tidy=none
while [ $# -gt 0 ]; do
  case "$1" in
    --console-only) console_only=1; shift ;;
    --imgui) imgui="$2"; shift 2 ;;
    --tidy) tidy=production; shift ;;
    *) break ;;
  esac
done
suite="${1:-trixie}"
shift || true
if [ "$(id -u)" -ne 0 ]; then
  # debootstrap, mount and chroot need root.
  command -v sudo >/dev/null || { echo "debian-root: needs root" >&2; exit 2; }
  options=()
  [ "$console_only" = 0 ] || options+=(--console-only)
  [ -z "$imgui" ] || options+=(--imgui "$imgui")
  [ "$tidy" = none ] || options+=(--tidy)
  exec sudo bash "$0" "${options[@]}" "$suite" "$@"
fi
if ! command -v debootstrap >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
fi
mirror="$(bash scripts/debian-mirror.sh)"
cache="${ORVANE_CI_CACHE:-/var/cache/orvane-ci}"
mkdir -p "$cache/debs-$suite" "$cache/ccache-$suite"

work="$(mktemp -d /var/tmp/orvane-debian-root.XXXXXX)"
cleanup() {
  # Nothing stays mounted past the namespace; should anything be, it is
  # unmounted first, and removal never leaves the root's own file system.
  if [ -d "$work/root" ]; then
    { findmnt -rn -o TARGET | grep -F "$work/root" || true; } | sort -r | while read -r m; do umount -l "$m" || true; done
  fi
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The tracked files as they are in the work tree: what a clone holds.
git ls-files -z | tar --null --ignore-failed-read -T - -cf "$work/tree.tar"
unshare --mount --pid --fork --propagation private \
  bash "$(pwd)/scripts/debian-root-test.sh" --inside "$work" "$suite" "$mirror" "$cache" "$console_only" "$imgui" "$tidy" "$@"
