#!/usr/bin/env bash
# Builds the "fuzz" preset and runs the answer reader's fuzz target for a bounded time.
# Usage: tests/fuzz/run.sh [seconds, default 60]. Exits non-zero when the target finds a crash, a leak
# or undefined behaviour; the input that did it is kept under build/fuzz/artifacts/.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
seconds="${1:-60}"

(cd "$root" && cmake --preset fuzz >/dev/null)
cmake --build "$root/build/fuzz" --target records_fuzz

artifacts="$root/build/fuzz/artifacts"
mkdir -p "$artifacts"
# New inputs go to a scratch folder; the committed seeds are only read.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$root/build/fuzz/tests/fuzz/records_fuzz" \
  -max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
  -dict="$here/records.dict" -artifact_prefix="$artifacts/" -print_final_stats=1 \
  "$work" "$here/corpus"
