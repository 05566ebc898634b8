#!/usr/bin/env bash
# Runs a Windows program under Wine in a prefix of its own, quietly and without a display.
#   wine.sh PREFIX PROGRAM [ARGUMENTS...]
set -euo pipefail
export WINEPREFIX=$(realpath -m "$1")  # Wine accepts only an absolute prefix
shift
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and their installers would ask for the network.
export WINEDLLOVERRIDES="mscoree,mshtml="
# Only a test that draws a window keeps the display (with-display.sh sets it).
[ -n "${KARVELO_WINE_KEEP_DISPLAY:-}" ] || unset DISPLAY WAYLAND_DISPLAY
# The 64-bit loader itself: the "wine" launcher would look for a 32-bit Wine first.
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine || true)
server=$(command -v wineserver || echo /usr/lib/wine/wineserver)
if [ -z "$wine" ]; then
  echo "wine is not installed (scripts/install-deps.sh)" >&2
  exit 2
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  "$wine" wineboot -i >/dev/null 2>&1 || true
  "$server" -w 2>/dev/null || true
fi
set +e
"$wine" "$@"
status=$?
# Leave no wineserver behind for this prefix (so one run at a time per prefix).
"$server" -k 2>/dev/null
exit $status
