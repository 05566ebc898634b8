#!/usr/bin/env bash
# Cross-builds the session engine, the platform layer, the window and Atrivo.exe for Windows
# (MinGW-w64) into build/windows and runs their tests under Wine, in parallel: the engine's and the
# platform's in a throwaway Wine prefix in a temporary folder with one wineserver for the whole run,
# the window shell's on a private Xvfb display in a prefix of its own. The first run builds the
# libraries (scripts/windows-deps.sh; $KARVELO_WINDOWS_DEPS when already known), which needs the
# network once.
#   run.sh [CTEST ARGUMENTS...]
# Exits non-zero when the build or any test fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KARVELO_WINDOWS_BUILD:-$root/build/windows}
deps=${KARVELO_WINDOWS_DEPS:-$(bash "$root/scripts/windows-deps.sh" | tail -n 1)}
jobs=${KARVELO_JOBS:-6}

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DKARVELO_WINDOWS_DEPS="$deps" \
  -DCMAKE_BUILD_TYPE=Debug -DKARVELO_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"

wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
server=$(command -v wineserver || echo /usr/lib/wine/wineserver)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/karvelo-wine.XXXXXX")
export WINEPREFIX=$scratch/prefix
tls_pid=""
cleanup() {
  [ -n "$tls_pid" ] && kill "$tls_pid" 2>/dev/null
  "$server" -k 2>/dev/null || true
  "$server" -w 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# One wineserver for the run: it stays up between the test programs and goes at the end.
mkdir -p "$WINEPREFIX"
"$server" -p
WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" wineboot -i >/dev/null 2>&1 || true
# The Windows stand-ins of the console tools go where Windows keeps its own, which the program
# searches before PATH; wine.sh names them native so that Wine runs them instead of its built-ins.
# (A Linux program in their place would lose its output and its exit code on the way back.)
for tool in sc netsh icacls msiexec; do
  cp "$build/winhost-bin/$tool.exe" "$WINEPREFIX/drive_c/windows/system32/$tool.exe"
done

# A loopback HTTPS server on Linux (Wine shares the machine's loopback) with a certificate issued
# by the test root: refused until a test trusts that root. It answers GET /page with a whole answer
# of known length.
mkdir -p "$scratch/www"
printf 'HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 15\r\nConnection: close\r\n\r\n<HTML>ok</HTML>' \
  >"$scratch/www/page"
(cd "$scratch/www" && exec openssl s_server -accept 127.0.0.1:0 -cert "$build/tests/windows/tls/server.pem" \
  -key "$build/tests/windows/tls/server.key" -HTTP) >"$scratch/tls.out" 2>&1 &
tls_pid=$!
for _ in $(seq 50); do
  port=$(sed -n 's/^ACCEPT 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$scratch/tls.out")
  [ -n "$port" ] && break
  sleep 0.1
done
export KARVELO_WINTEST_TLS_URL="https://127.0.0.1:$port"

status=0
ctest --test-dir "$build" -j "$jobs" --output-on-failure "$@" || status=$?
# What Wine could not show, each with its reason: to be checked on a real Windows computer (README).
log=$build/Testing/Temporary/LastTest.log
if [ -f "$log" ] && grep -q ': Skipped$\|(not checked under Wine' "$log"; then
  echo "Not shown under Wine:"
  awk '/^\[ RUN      \]/ { test = $4 }
       /: Skipped$/ { getline reason; print "  " test ": " reason }
       /\(not checked under Wine/ { sub(/^ +/, ""); print "  " test ": " $0 }' "$log" | sort -u
fi
exit $status
