#!/usr/bin/env bash
# Cross-builds the platform layer and the window shell for Windows (MinGW-w64) into build/windows and
# runs their tests under Wine, each in a Wine prefix of its own inside that folder: the platform's
# without a display, the shell's on a private Xvfb display. Dear ImGui's source comes from the
# Windows libraries' cache (scripts/windows-deps.sh; $KARVELO_WINDOWS_DEPS when already known).
# Exits non-zero when the build or any test fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KARVELO_WINDOWS_BUILD:-$root/build/windows}
deps=${KARVELO_WINDOWS_DEPS:-$(bash "$root/scripts/windows-deps.sh" | tail -n 1)}

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Debug -DKARVELO_PLATFORM_ONLY=ON -DKARVELO_WERROR=ON \
  -DKARVELO_WINDOWS_DEPS="$deps" >/dev/null
cmake --build "$build" -j "${KARVELO_JOBS:-6}"

status=0
bash "$root/tests/windows/wine.sh" "$build/wineprefix" "$build/tests/windows/windows_platform_test.exe" "$@" || status=1
bash "$root/tests/windows/with-display.sh" bash "$root/tests/windows/wine.sh" "$build/wineprefix-window" \
  "$build/tests/windows/windows_shell_test.exe" || status=1
exit $status
