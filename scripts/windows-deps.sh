#!/usr/bin/env bash
# Builds the libraries of the Windows build once and keeps them in a cache outside the repository:
# libcurl 7.88 (Schannel, zlib; HTTP and HTTPS only) and libsodium 1.0.18, static, for MinGW-w64, from
# Debian's own source packages; beside them the unpacked source of Dear ImGui 1.86 (the window's
# Win32 and Direct3D 11 backends are compiled by the Windows build itself), and cpp-httplib's
# header for the tests' loopback servers. zlib is Debian's libz-mingw-w64-dev (scripts/install-deps.sh).
#
#   scripts/windows-deps.sh        prints the prefix (the last line of standard output)
#
# The prefix holds:
#   include/, lib/libcurl.a, lib/libsodium.a   the two libraries and their headers
#   src/imgui/                                  Dear ImGui's source: imgui*.cpp, backends/imgui_impl_win32.*,
#                                               backends/imgui_impl_dx11.*
#   test/include/httplib.h                      cpp-httplib, header-only (the tests' servers only)
#   versions                                    the source packages it was built from
# Its name carries the versions of the source packages, the compiler and this recipe, so a new
# Debian revision (a security fix) or a changed recipe builds a new prefix and an unchanged one is reused.
#
# The cache lies in $KARVELO_WINDOWS_DEPS_CACHE, else $XDG_CACHE_HOME/atrivo/windows-deps, else
# ~/.cache/atrivo/windows-deps. The source packages come through an apt configuration of the cache's
# own, whose source list is the machine's Debian list with "deb-src" in place of "deb"; the system's
# lists and state are never touched. Without network the newest complete prefix of this recipe is reused.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# Bump when the build flags below change: it is part of the prefix's name.
recipe=2
curl_upstream=7.88.1
sodium_upstream=1.0.18
imgui_upstream=1.86
httplib_upstream=0.11.4
jobs=${KARVELO_JOBS:-6}
triplet=x86_64-w64-mingw32
cc=$triplet-gcc-posix

cache=${KARVELO_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/atrivo/windows-deps}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
log() { echo "windows-deps: $*" >&2; }

# One run at a time per cache: a second one waits and then finds the prefix made.
exec 9>"$cache/.lock"
flock 9

# The private apt configuration.
apt=$cache/apt
mkdir -p "$apt/sources.list.d" "$apt/state/lists/partial" "$apt/cache/archives/partial" "$apt/work"
system_list=/etc/apt/sources.list.d/debian.sources
if [ -f "$system_list" ]; then
  sed -E 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb-src/' "$system_list" >"$apt/sources.list.d/debian-src.sources"
elif [ -f /etc/apt/sources.list ]; then
  grep -E '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list | sed -E 's/^[[:space:]]*deb[[:space:]]/deb-src /' \
    >"$apt/sources.list.d/debian-src.list"
else
  log "no Debian source list on this machine ($system_list)"
  exit 1
fi
cat >"$apt/apt.conf" <<EOF
Dir::Etc::SourceList "/dev/null";
Dir::Etc::SourceParts "$apt/sources.list.d";
Dir::State "$apt/state";
Dir::Cache "$apt/cache";
APT::Sandbox::User "$(id -un)";
Acquire::http::Timeout "20";
Acquire::Retries "2";
EOF
export APT_CONFIG=$apt/apt.conf

# The newest Debian revision of a source package whose upstream version is the wanted one.
newest_source() {
  local package=$1 upstream=$2 best="" v
  for v in $(apt-cache showsrc --only-source "$package" 2>/dev/null | sed -n 's/^Version: //p'); do
    case "$v" in "$upstream"-* | "$upstream"+*) ;; *) continue ;; esac
    if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
  done
  echo "$best"
}

compiler=$($cc -dumpfullversion)
prefix=""
if apt-get update -qq >/dev/null 2>"$apt/update.log"; then
  curl_v=$(newest_source curl "$curl_upstream")
  sodium_v=$(newest_source libsodium "$sodium_upstream")
  imgui_v=$(newest_source imgui "$imgui_upstream")
  httplib_v=$(newest_source cpp-httplib "$httplib_upstream")
  if [ -z "$curl_v" ] || [ -z "$sodium_v" ] || [ -z "$imgui_v" ] || [ -z "$httplib_v" ]; then
    log "the source lists lack curl $curl_upstream, libsodium $sodium_upstream, imgui $imgui_upstream" \
      "or cpp-httplib $httplib_upstream"
    exit 1
  fi
  prefix=$cache/curl-${curl_v}_sodium-${sodium_v}_imgui-${imgui_v}_httplib-${httplib_v}_gcc-${compiler}_r${recipe}
else
  # Offline: the newest prefix that this recipe completed.
  prefix=$(ls -1dt "$cache"/curl-"$curl_upstream"*_gcc-"$compiler"_r"$recipe" 2>/dev/null | while read -r d; do
    [ -f "$d/versions" ] && echo "$d" && break
  done || true)
  if [ -z "$prefix" ]; then
    log "apt-get update failed and nothing is cached:"
    cat "$apt/update.log" >&2
    exit 1
  fi
  log "offline: reusing $prefix"
fi

if [ -f "$prefix/versions" ]; then
  echo "$prefix"
  exit 0
fi

log "building into $prefix"
start=$(date +%s)
work=$apt/work/build.$$
rm -rf "$work" "$prefix.partial"
mkdir -p "$work" "$prefix.partial/src"
trap 'rm -rf "$work" "$prefix.partial"' EXIT
out=$prefix.partial

(cd "$work" && apt-get source -qq "curl=$curl_v" "libsodium=$sodium_v" "imgui=$imgui_v" "cpp-httplib=$httplib_v" \
  >"$work/source.log" 2>&1) || {
  cat "$work/source.log" >&2
  exit 1
}

# libcurl: Schannel (the system's TLS and certificate store), zlib, HTTP and HTTPS only, no other
# outside library. Built with its own CMake files, which follow Debian's patched sources.
curl_src=$(echo "$work"/curl-"$curl_upstream")
cmake -S "$curl_src" -B "$work/curl-build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$out" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON \
  -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF \
  -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DENABLE_MANUAL=OFF -DENABLE_UNIX_SOCKETS=OFF \
  -DCURL_ZLIB=ON -DZLIB_INCLUDE_DIR=/usr/$triplet/include -DZLIB_LIBRARY=/usr/$triplet/lib/libz.a \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none >"$work/curl-configure.log" 2>&1 || {
  tail -40 "$work/curl-configure.log" >&2
  exit 1
}
cmake --build "$work/curl-build" -j "$jobs" >"$work/curl-build.log" 2>&1 || {
  tail -40 "$work/curl-build.log" >&2
  exit 1
}
cmake --install "$work/curl-build" >/dev/null
log "libcurl built in $(($(date +%s) - start)) s"

# libsodium: its own configure (the source package carries none: autoreconf makes it), static only.
sodium_src=$(echo "$work"/libsodium-"$sodium_upstream")
(cd "$sodium_src" && autoreconf -fi >"$work/sodium-autoreconf.log" 2>&1 && ./configure --host=$triplet CC=$cc --prefix="$out" --disable-shared --enable-static \
  --disable-dependency-tracking >"$work/sodium-configure.log" 2>&1) || {
  tail -40 "$work/sodium-configure.log" >&2
  exit 1
}
make -C "$sodium_src" -j "$jobs" install >"$work/sodium-build.log" 2>&1 || {
  tail -40 "$work/sodium-build.log" >&2
  exit 1
}

# Dear ImGui: the source alone.
imgui_src=$(echo "$work"/imgui-"$imgui_upstream"*/)
cp -a "$imgui_src" "$out/src/imgui"
rm -rf "$out/src/imgui/debian" "$out/src/imgui/.pc"

# cpp-httplib: its header-only form, for the Windows tests' loopback servers (never in the program).
mkdir -p "$out/test/include"
cp "$(echo "$work"/cpp-httplib-"$httplib_upstream"*/)httplib.h" "$out/test/include/"

{
  echo "curl $curl_v"
  echo "libsodium $sodium_v"
  echo "imgui $imgui_v"
  echo "cpp-httplib $httplib_v"
  echo "zlib $(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)"
  echo "compiler $cc $compiler"
} >"$out/versions"
mv "$out" "$prefix"
log "built in $(($(date +%s) - start)) s"
echo "$prefix"
