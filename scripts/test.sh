#!/usr/bin/env bash
# Sets up a fresh machine, builds and runs every test: the plain build, the AddressSanitizer +
# UndefinedBehaviorSanitizer build, the ThreadSanitizer build, and a bounded run of the reader's fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
for preset in debug asan tsan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

status=0
if [ -f tests/fuzz/run.sh ]; then
  bash tests/fuzz/run.sh || status=1
fi

# The window tests need a GPU context; they run in the plain build only.
ctest --preset asan -LE window || status=1
ctest --preset tsan -LE window || status=1
ctest --preset debug || status=1
exit $status
