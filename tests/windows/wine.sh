#!/usr/bin/env bash
# Runs one Windows program under Wine, quietly.
#   wine.sh - PROGRAM [ARGUMENTS...]       in the prefix named by WINEPREFIX, whose wineserver the
#                                          caller keeps (tests/windows/run.sh: one for the whole run)
#   wine.sh PREFIX PROGRAM [ARGUMENTS...]  in a prefix of its own, made when missing; its wineserver
#                                          ends with the program
set -euo pipefail
own_prefix=1
if [ "$1" = "-" ]; then
  own_prefix=""
  if [ -z "${WINEPREFIX:-}" ]; then
    echo "wine.sh: WINEPREFIX is not set (run the Windows tests through tests/windows/run.sh)" >&2
    exit 2
  fi
else
  export WINEPREFIX=$(realpath -m "$1")  # Wine accepts only an absolute prefix
fi
shift
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and their installers would ask for the network. The
# Windows tools are our stand-ins in the prefix's system folder, not Wine's built-in ones.
export WINEDLLOVERRIDES="mscoree,mshtml=;sc.exe,netsh.exe,icacls.exe,msiexec.exe=n"
# Only a test that draws a window keeps the display (with-display.sh sets it).
[ -n "${KARVELO_WINE_KEEP_DISPLAY:-}" ] || unset DISPLAY WAYLAND_DISPLAY
# Wine hands the Linux environment to Windows programs: the Linux stand-ins' folders mean nothing there.
unset ProgramFiles ProgramData ProgramW6432 TMPDIR WINHOST_STATE
# The 64-bit loader itself: the "wine" launcher would look for a 32-bit Wine first.
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine || true)
server=$(command -v wineserver || echo /usr/lib/wine/wineserver)
if [ -z "$wine" ]; then
  echo "wine is not installed (scripts/install-deps.sh)" >&2
  exit 2
fi
if [ -z "$own_prefix" ]; then
  exec "$wine" "$@"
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
