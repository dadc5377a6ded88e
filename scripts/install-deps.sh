#!/usr/bin/env bash
# Installs the build and test dependencies from Debian's packages.
# Idempotent: returns at once when everything is already installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libasio-dev nlohmann-json3-dev libusb-1.0-0-dev libminizip-dev libssl-dev
  libglfw3-dev libimgui-dev libgl-dev libgl1-mesa-dri
  clang libclang-rt-14-dev clang-format clang-tidy
  xvfb xdotool x11-apps imagemagick zenity xdg-utils iproute2 util-linux zip locales
  umockdev libumockdev-dev fonts-roboto fonts-fork-awesome libstb-dev
)

# One query for all of them: a missing package prints no line (and fails the
# query, which is why its status is ignored).
installed="$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)"
missing=()
for p in "${packages[@]}"; do
  grep -qx "$p install ok installed" <<<"$installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
