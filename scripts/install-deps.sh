#!/usr/bin/env bash
# Installs the build and test dependencies from Debian's packages, as the
# release it runs on names them (proven on Debian 12 and 13).
# Idempotent: returns at once when everything is already installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libasio-dev nlohmann-json3-dev libusb-1.0-0-dev libminizip-dev libssl-dev
  libglfw3-dev libimgui-dev libgl-dev libgl1-mesa-dri
  clang clang-format clang-tidy
  xvfb xdotool x11-apps imagemagick zenity xdg-utils iproute2 util-linux zip locales
  umockdev libumockdev-dev fonts-roboto fonts-fork-awesome libstb-dev
)

# clang's runtime (sanitizers, libFuzzer) is versioned as clang is: 14 on
# Debian 12, 19 on Debian 13. Read from the clang that is installed, or, before
# that, from the one the release offers.
# Each prints nothing when there is no such clang.
installed_clang_runtime() {
  { dpkg-query -W -f='${Depends}' clang 2>/dev/null || true; } | tr ',' '\n' |
    sed -n 's/^ *clang-\([0-9][0-9]*\)\( .*\)\{0,1\}$/libclang-rt-\1-dev/p' | head -n 1
}
offered_clang_runtime() {
  { apt-cache depends clang 2>/dev/null || true; } |
    sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/libclang-rt-\1-dev/p' | head -n 1
}

# One query for all of them: a missing package prints no line (and fails the
# query, which is why its status is ignored).
runtime="$(installed_clang_runtime)"
wanted=("${packages[@]}" ${runtime:+"$runtime"})
installed="$(dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null || true)"
missing=()
for p in "${wanted[@]}"; do
  grep -qx "$p install ok installed" <<<"$installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ] && [ -n "$runtime" ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
if [ -z "$runtime" ]; then
  runtime="$(offered_clang_runtime)"
  if [ -z "$runtime" ]; then
    echo "install-deps: this release's apt sources offer no clang package whose runtime could be installed" >&2
    exit 1
  fi
  missing+=("$runtime")
fi
echo "Installing: ${missing[*]}"
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
