#!/usr/bin/env bash
# Checks the linked Windows program: GUI subsystem (no console window), imports only of DLLs that
# every Windows 10 computer has (everything else is linked in statically), and the resources read
# back from the executable itself (tests/window/check_resources.sh); no test hook in it (the test
# build, when given, shows that the search would find one).
#   check_program.sh EXECUTABLE RESOURCES_DIR WORK_DIR [TEST_BUILD_EXECUTABLE]
set -euo pipefail
exe=$1
resources=$2
work=$3
test_build=${4:-}
mkdir -p "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

objdump=x86_64-w64-mingw32-objdump
"$objdump" -p "$exe" >"$work/headers.txt"
grep -qE '^Subsystem[[:space:]]+00000002[[:space:]]+\(Windows GUI\)' "$work/headers.txt" ||
  fail "not a program of the GUI subsystem: $(grep '^Subsystem' "$work/headers.txt")"

# Part of every Windows 10 installation: the system's own libraries, Direct3D 11 and its shader
# compiler, the C runtime.
allowed=(kernel32.dll user32.dll gdi32.dll advapi32.dll shell32.dll ole32.dll ws2_32.dll crypt32.dll
  secur32.dll bcrypt.dll wintrust.dll d3d11.dll dxgi.dll d3dcompiler_47.dll imm32.dll dwmapi.dll
  msvcrt.dll ucrtbase.dll)
imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' "$work/headers.txt" | tr 'A-Z' 'a-z' | sort -u)
[ -n "$imports" ] || fail "no imports read from $exe"
for dll in $imports; do
  case "$dll" in
    api-ms-win-crt-*.dll) continue ;;  # the universal C runtime's own parts
  esac
  printf '%s\n' "${allowed[@]}" | grep -qxF "$dll" || fail "imports $dll, which is not on every Windows 10 computer"
done
echo "imports ok:" $imports

# The frame log opens any file that a variable names: never in the program, which runs as administrator.
if grep -q -e ATRIVO_FRAME_LOG -e drawn_items "$exe"; then fail "$exe carries a test hook"; fi
if [ -n "$test_build" ] && ! grep -q ATRIVO_FRAME_LOG "$test_build"; then
  fail "the test build $test_build has no frame log: the search above proves nothing"
fi

bash "$(dirname "$0")/../window/check_resources.sh" "$resources" "$work/resources" "$exe"
