#!/usr/bin/env bash
# Cross-builds the platform layer for Windows (MinGW-w64) into build/windows and runs its tests under
# Wine, in a Wine prefix of its own inside that folder. Needs no display and no network.
# Exits non-zero when the build or any test fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KARVELO_WINDOWS_BUILD:-$root/build/windows}

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Debug -DKARVELO_PLATFORM_ONLY=ON -DKARVELO_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

bash "$root/tests/windows/wine.sh" "$build/wineprefix" "$build/tests/windows/windows_platform_test.exe" "$@"
