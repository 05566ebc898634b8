#!/usr/bin/env bash
# Sets up a fresh machine, builds and runs every test: the plain build, the AddressSanitizer +
# UndefinedBehaviorSanitizer build, the ThreadSanitizer build, a bounded run of the reader's fuzzer,
# the Windows build (engine, window, Atrivo.exe) with its tests under Wine, and Atrivo.exe's test
# build end to end under Wine and Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# The Windows build's libraries, built once into a cache outside the repository and reused.
KARVELO_WINDOWS_DEPS=$(bash scripts/windows-deps.sh | tail -n 1)
export KARVELO_WINDOWS_DEPS

jobs=$(nproc)
for preset in debug asan tsan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

status=0
bash tests/fuzz/run.sh || status=1
# The Windows build, cross-compiled with MinGW into build/windows, with its tests under Wine.
bash tests/windows/run.sh || status=1

# The window tests need a GPU context; they run in the plain build only.
ctest --preset asan -LE window || status=1
ctest --preset tsan -LE window || status=1
# The plain build's window tests include the Windows program's, run from build/windows under Wine.
KARVELO_REQUIRE_WINDOWS_BUILD=1 ctest --preset debug || status=1
exit $status
