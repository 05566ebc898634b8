#!/usr/bin/env bash
# Runs a command with DISPLAY naming a private Xvfb display, which ends with it.
#   with-display.sh COMMAND [ARGUMENTS...]
set -euo pipefail

read_fd=$(mktemp -u)
mkfifo "$read_fd"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$read_fd" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -f "$read_fd"' EXIT
read -r -t 60 number <"$read_fd" || { echo "Xvfb did not start" >&2; exit 2; }
export DISPLAY=":$number"
export KARVELO_WINE_KEEP_DISPLAY=1
"$@"
