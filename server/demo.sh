#!/usr/bin/env bash
# Builds the program and runs it against a local copy of what the site's server serves:
# a static web server on 127.0.0.1 on a free port, stopped when the program ends.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/tools/deps.sh" run

build="$root/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVASHELO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target vashelo

www=$(mktemp -d)
work=$(mktemp -d)
server_pid=""
xvfb_pid=""
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$www" "$work"
}
trap cleanup EXIT
cp -r "$root/server/vashelo" "$root/server/kelmora" "$www/"

python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$www" >"$work/server.log" 2>&1 &
server_pid=$!
port=""
for _ in $(seq 100); do
    port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$work/server.log" | head -n1)
    [ -n "$port" ] && break
    sleep 0.05
done
[ -n "$port" ] || { echo "the demo server did not start" >&2; exit 1; }

# Line 1 (the address) and line 5 (the banner link) point at pages of the demo server.
python3 - "$www/vashelo/kelmora/1.fgp" "$port" <<'PY'
import sys
path, port = sys.argv[1], sys.argv[2]
data = open(path, "rb").read()
data = data.replace(b"http://kelmora.example/", b"http://127.0.0.1:%s/kelmora/" % port.encode())
open(path, "wb").write(data)
PY

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display: starting the program on a virtual X server (Xvfb)."
    "$root/tools/deps.sh" test
    Xvfb -displayfd 3 -screen 0 1024x600x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
    export DISPLAY=":$(cat "$work/display")"
fi
[ -n "${WAYLAND_DISPLAY:-}" ] && export QT_QPA_PLATFORM=xcb

echo "Demo server: http://127.0.0.1:$port/ — the program's cache files go to $work"
cd "$work"
set +e
VASHELO_SERVER="127.0.0.1:$port" "$build/app/vashelo"
status=$?
echo "The program ended with status $status."
exit $status
