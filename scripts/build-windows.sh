#!/usr/bin/env bash
# Builds Atrivo.exe, the one file that users download and run, on a fresh Debian 12 machine (as root,
# or with sudo): the packages, the Windows libraries' cache (scripts/windows-deps.sh), then a Release
# cross build with MinGW-w64, statically linked. Checks its subsystem, imports and resources, and
# prints where it lands (the last line of standard output).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
deps=$(bash scripts/windows-deps.sh | tail -n 1)
build=${KARVELO_WINDOWS_RELEASE_BUILD:-$PWD/build/windows-release}

cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DKARVELO_WINDOWS_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release -DKARVELO_WERROR=ON -DKARVELO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "${KARVELO_JOBS:-6}" --target atrivo
bash tests/windows/check_program.sh "$build/Atrivo.exe" resources "$build/program-check" >&2
echo "$build/Atrivo.exe"
