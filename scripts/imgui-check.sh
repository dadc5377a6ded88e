#!/usr/bin/env bash
# Builds the GUI program and its unit tests against the Dear ImGui of another
# Debian suite (default unstable) and runs those tests. The headers and the
# static library come from that suite's libimgui-dev package, fetched from the
# Debian mirror this machine's apt sources name and unpacked into the build
# folder; nothing is installed, and the machine's apt state is not touched.
# --compile-only compiles the GUI's sources and tests without linking: a newer
# suite's library may need a newer C library than this machine's (unstable's
# does not link on Debian 12; it does on Debian 13).
#
#   bash scripts/imgui-check.sh [--compile-only] [suite] [build folder]   (default build-imgui-<suite>)
set -euo pipefail
cd "$(dirname "$0")/.."
compile_only=0
if [ "${1:-}" = --compile-only ]; then
  compile_only=1
  shift
fi
suite="${1:-unstable}"
build="${2:-build-imgui-$suite}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

mirror="$(bash scripts/debian-mirror.sh)"
apt_dir="$(mktemp -d)"
trap 'rm -rf "$apt_dir"' EXIT
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
: >"$apt_dir/status"
echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main" >"$apt_dir/sources.list"
# A private apt state: this suite's package list only, never the machine's.
# Unstable's Release file is valid for a week only (Valid-Until); a mirror that
# serves a snapshot of it (or a clock that runs ahead) makes that date pass,
# and apt would refuse the list. Check-Valid-Until=false accepts it: the
# signature is still checked, and only one package's headers are taken.
apt_options=(
  -o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o Dir::State::Lists="$apt_dir/lists" -o Dir::State::Status="$apt_dir/status" -o Dir::Cache="$apt_dir/cache"
  -o Acquire::Check-Valid-Until=false -o APT::Sandbox::User=root
)
apt-get -qq "${apt_options[@]}" update
(cd "$apt_dir" && apt-get -qq "${apt_options[@]}" download libimgui-dev)

unpacked="$(pwd)/$build/libimgui-dev"
rm -rf "$unpacked"
mkdir -p "$unpacked"
dpkg-deb -x "$apt_dir"/libimgui-dev_*.deb "$unpacked"
version="$(sed -n 's/^#define IMGUI_VERSION *"\(.*\)"/\1/p' "$unpacked/usr/include/imgui/imgui.h")"
echo "imgui-check: Dear ImGui $version from $suite's libimgui-dev"
# Its pkg-config file, moved to where it was unpacked; found before the machine's own.
pc="$(find "$unpacked" -name imgui.pc | head -n 1)"
mkdir -p "$unpacked/pkgconfig"
sed "s#^prefix=.*#prefix=$unpacked/usr#" "$pc" >"$unpacked/pkgconfig/imgui.pc"

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
PKG_CONFIG_PATH="$unpacked/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}" \
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_BUILD_GUI=ON \
  -DORVANE_WERROR="${ORVANE_WERROR:-ON}" "${launcher[@]}" >/dev/null
grep -q "$unpacked/usr/include/imgui" "$build/compile_commands.json" || {
  echo "imgui-check: the build did not take $suite's Dear ImGui" >&2
  exit 1
}
if [ "$compile_only" = 1 ]; then
  cmake --build "$build" -j "$(nproc)" --target orvane_gui
  mapfile -t objects < <(ninja -C "$build" -t targets all |
    sed -n 's#^\(apps/gui/CMakeFiles/\(gui_tests\|orvane-link\)\.dir/[^:]*\.o\): .*#\1#p')
  ninja -C "$build" -j "$(nproc)" "${objects[@]}"
  echo "imgui-check: the GUI's ${#objects[@]} program and test sources and its library compile against Dear ImGui $version"
  exit 0
fi
cmake --build "$build" -j "$(nproc)" --target orvane-link gui_tests
# The GUI's unit tests draw headless frames: no display, no network.
timeout 900 "$build/apps/gui/gui_tests" --gtest_brief=1
