#!/usr/bin/env bash
# Installs every Debian package that the build, the program and the tests need. Idempotent.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libcurl4-openssl-dev libssl-dev libsodium-dev zlib1g-dev libcpp-httplib-dev nlohmann-json3-dev
  libimgui-dev libglfw3-dev libgl-dev libstb-dev fonts-dejavu-core
  # the simulated Windows host and its signed installer package
  wixl msitools osslsigncode openssl ca-certificates
  # the window under test
  xvfb xauth xdotool x11-utils openbox imagemagick libx11-dev
  # the Windows resource script check
  binutils-mingw-w64-x86-64
  # the Windows cross build of the platform layer and its tests under Wine
  g++-mingw-w64-x86-64-posix googletest wine wine64
  # the Windows libraries: zlib as Debian ships it, libcurl and libsodium built from Debian's
  # source packages (scripts/windows-deps.sh)
  libz-mingw-w64-dev dpkg-dev autoconf automake libtool
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
