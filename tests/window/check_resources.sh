#!/usr/bin/env bash
# Compiles the Windows resource script with MinGW's resource compiler, reads the result back and
# checks what the executable will carry: the icon group of seven PNG images, the version block and
# the manifest, in US English. Given an executable, reads its linked resources back instead.
#   check_resources.sh RESOURCES_DIR WORK_DIR [EXECUTABLE]
set -euo pipefail
src=$1
work=$2
exe=${3:-}
mkdir -p "$work"

windres=x86_64-w64-mingw32-windres
# windres runs the C preprocessor; MinGW's own is used when installed, else the system's.
pre=()
command -v x86_64-w64-mingw32-gcc >/dev/null || pre=(--preprocessor=cpp)

if [ -n "$exe" ]; then
  "$windres" -i "$exe" -o "$work/decompiled.rc"
else
  "$windres" "${pre[@]}" -I "$src" "$src/atrivo.rc" -O coff -o "$work/atrivo-res.o"
  "$windres" "${pre[@]}" -I "$src" "$src/atrivo.rc" -O res -o "$work/atrivo.res"
  "$windres" -i "$work/atrivo.res" -o "$work/decompiled.rc"
fi
rc="$work/decompiled.rc"

fail() { echo "FAIL: $*" >&2; exit 1; }
expect() { grep -qF -- "$1" "$rc" || fail "the compiled resources lack: $1"; }
count() { grep -cF -- "$1" "$rc" || true; }

[ "$(count "/* RT_ICON */")" = 7 ] || fail "expected 7 icon images, found $(count "/* RT_ICON */")"
for id in 1 2 3 4 5 6 7; do expect "$id 3 /* RT_ICON */"; done
expect "1 14 /* RT_GROUP_ICON */"
# Entries in size order, 32 bits each; 256 is written as 0.
for edge in '\020\020' '\030\030' '\040\040' '\060\060' '\100\100' '\200\200' '\000\000'; do
  expect "\"$edge\\000\\000\", 1, 32,"
done
# Each image is a PNG (its signature starts the data: 0x474e5089 read as a little-endian word).
[ "$(grep -cF "0x474e5089L" "$rc")" = 7 ] || fail "not every icon image is a PNG"
expect "LANGUAGE 9, 1"

expect "1 VERSIONINFO"
expect "FILEVERSION 0, 1, 0, 0"
expect "PRODUCTVERSION 0, 1, 0, 0"
expect "FILEFLAGSMASK 0x3f"
expect "FILEOS 0x40004"
expect "FILETYPE 0x1"
expect 'BLOCK "000004b0"'
expect 'VALUE "FileDescription", "Atrivo - acesso temporario"'
expect 'VALUE "FileVersion", "0.1.0"'
expect 'VALUE "ProductName", "Atrivo"'
expect 'VALUE "ProductVersion", "0.1.0"'
expect 'VALUE "Translation", 0x0, 1200'
[ "$(grep -c 'VALUE "' "$rc")" = 5 ] || fail "the version block holds other strings too"

expect "1 24 /* RT_MANIFEST */"
expect 'requestedExecutionLevel level=""requireAdministrator"" uiAccess=""false""'
expect '<dpiAware xmlns=""http://schemas.microsoft.com/SMI/2005/WindowsSettings"">true/pm</dpiAware>'
expect '<dpiAwareness xmlns=""http://schemas.microsoft.com/SMI/2016/WindowsSettings"">PerMonitorV2</dpiAwareness>'
if grep -qE "assemblyIdentity|dependency|supportedOS" "$rc"; then fail "the manifest holds more than it should"; fi

# Each image is byte for byte the PNG of its size in the resources folder.
if [ -n "$exe" ]; then
  "$windres" -i "$exe" -O res -o "$work/linked.res"
  hex() { od -An -tx1 -v "$1" | tr -d ' \n'; }
  linked=$(hex "$work/linked.res")
  for edge in 16 24 32 48 64 128 256; do
    [[ "$linked" == *"$(hex "$src/atrivo-$edge.png")"* ]] || fail "the $edge-pixel image is not atrivo-$edge.png"
  done
  echo "resources ok: $exe"
else
  echo "resources ok: $work/atrivo-res.o"
fi
