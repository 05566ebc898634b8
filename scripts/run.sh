#!/usr/bin/env bash
# Builds everything and starts the program against the development support server on 127.0.0.1 and
# a fresh simulated Windows host (WireGuard not yet installed, so the install is part of the show).
# Prints the code to type. Lines typed here go to the support server: "end" ends the session from
# the support side, "code" issues another code. Without a display the window runs under Xvfb.
#
#   scripts/run.sh            debug build (build/debug)
#   PRESET=release scripts/run.sh
#   RESTANTE=120 scripts/run.sh   seconds of access the server grants (default 900)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh

preset=${PRESET:-debug}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target atrivo devserver winhost-links test-package
build=$root/build/$preset

host=$(mktemp -d "${TMPDIR:-/tmp}/atrivo-host.XXXXXX")
mkdir -p "$host/state" "$host/ProgramFiles" "$host/ProgramData" "$host/tmp"

server_pid=""
display_pid=""
finish() {
  exec 3>&- 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$display_pid" ] && kill "$display_pid" 2>/dev/null || true
}
trap finish EXIT

# The support server; its standard input is a pipe fed from this terminal.
mkfifo "$host/devserver.in"
"$build/devserver" --port 0 --msi "$build/package/wireguard.msi" --restante "${RESTANTE:-900}" \
  --requests "$host/requests.jsonl" <"$host/devserver.in" >"$host/devserver.out" 2>&1 &
server_pid=$!
exec 3>"$host/devserver.in"
port=""
code=""
for _ in $(seq 1 100); do
  port=$(sed -n 's|^listening http://127.0.0.1:||p' "$host/devserver.out")
  code=$(sed -n 's|^code ||p' "$host/devserver.out" | head -n 1)
  [ -n "$port" ] && [ -n "$code" ] && break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "the development support server did not start:" >&2
  cat "$host/devserver.out" >&2
  exit 1
fi

if [ -z "${DISPLAY:-}" ]; then
  echo "There is no DISPLAY: the window runs under Xvfb, out of sight."
  exec 4< <(Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp 2>/dev/null)
  display_pid=$!
  read -r number <&4
  export DISPLAY=":$number"
  echo "  To look at it: import -display $DISPLAY -window root screen.png"
fi

# The simulated Windows host: its tools first on PATH, its own ProgramFiles and ProgramData.
export PATH="$build/winhost-bin:$PATH"
export WINHOST_STATE="$host/state" ProgramFiles="$host/ProgramFiles" ProgramData="$host/ProgramData"
export TMPDIR="$host/tmp" PROCESSOR_ARCHITECTURE=AMD64
export SSL_CERT_FILE="$build/package/root.pem"  # the test root that signed the WireGuard package
unset ProgramW6432

cat <<EOF

  Atrivo against the development support server http://127.0.0.1:$port

      Code to type:  $code

  Simulated Windows host: $host
  Program log: $host/ProgramData/Karvelo/karvelo.log
  Type "end" and Enter here to end the session from the support side, "code" for another code.

EOF

KARVELO_URL="http://127.0.0.1:$port" "$build/atrivo" &
app_pid=$!
while kill -0 "$app_pid" 2>/dev/null; do
  if [ -t 0 ]; then
    if read -r -t 1 line; then
      echo "$line" >&3
      sleep 0.2
      tail -n 1 "$host/devserver.out"
    fi
  else
    sleep 1
  fi
done
status=0
wait "$app_pid" || status=$?
echo "Atrivo ended with exit code $status. The simulated host's state stays in $host."
exit "$status"
