#!/usr/bin/env bash
# Builds the program and runs it against a local copy of what the site's server serves:
# a static web server on 127.0.0.1 on a free port, stopped when the program ends. With no
# display at all it starts a virtual X server, prints the links the program opens and saves
# a screenshot of the window once the banner shows; Ctrl-C stops all of it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/tools/deps.sh" run

build="$root/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVASHELO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target vashelo

# shellcheck source=tools/private_servers.sh
source "$root/tools/private_servers.sh"
www=$(mktemp -d)
work=$(mktemp -d)
servers=$(mktemp -d)
server_pid=""
xvfb_pid=""
runtime=""
cleanup() {
    [ -z "$server_pid" ] || stop "$server_pid"
    [ -z "$xvfb_pid" ] || stop "$xvfb_pid"
    rm -rf "$www" "$work" "$servers"
    [ -z "$runtime" ] || rm -rf "$runtime"
}
trap cleanup EXIT
cp -r "$root/server/vashelo" "$root/server/kelmora" "$www/"

start_static_server "$www" "$servers" || exit 1

# Line 1 (the address) and line 5 (the banner link) point at pages of the demo server.
python3 - "$www/vashelo/kelmora/1.fgp" "$port" <<'PY'
import sys
path, port = sys.argv[1], sys.argv[2]
data = open(path, "rb").read()
data = data.replace(b"http://kelmora.example/", b"http://127.0.0.1:%s/kelmora/" % port.encode())
open(path, "wb").write(data)
PY

headless=""
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    headless=1
    echo "No display: starting the program on a virtual X server (Xvfb)."
    "$root/tools/deps.sh" headless
    start_xvfb "$servers" || exit 1
    export DISPLAY=$display
    # No browser to show the links in: an opener first on PATH prints them instead.
    mkdir "$work/bin"
    printf '#!/bin/sh\nprintf "The program opens: %%s\\n" "$*"\n' >"$work/bin/xdg-open"
    chmod +x "$work/bin/xdg-open"
    export PATH="$work/bin:$PATH"
fi

# The window of a run no one can see, once the banner shows: the program prints a line when
# it first paints the banner (VASHELO_TRACE_PAINT); the paint reaches the screen as that
# event ends, so the picture is taken a moment later.
screenshot=""
watch_paints() {
    local line
    while IFS= read -r line; do
        case $line in
            "vashelo-trace picture:Banner "*)
                sleep 0.3
                if import -window root "$screenshot" 2>/dev/null; then
                    echo "The window, once the banner showed: $screenshot"
                fi
                ;;
            vashelo-trace*) ;;
            *) printf '%s\n' "$line" >&2 ;;
        esac
    done
}

# Qt wants a runtime folder only the user may enter and says so on every start without one.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
    runtime=$(mktemp -d)
    chmod 0700 "$runtime"
    export XDG_RUNTIME_DIR="$runtime"
fi

echo "Demo server: http://127.0.0.1:$port/ — the program's cache files go to $work"
cd "$work"
# Ctrl-C ends the script through its EXIT trap, which stops what it started.
trap 'exit 130' INT TERM
set +e
if [ -n "$headless" ]; then
    screenshot="$(mktemp -d)/vashelo-demo.png"
    VASHELO_SERVER="127.0.0.1:$port" VASHELO_TRACE_PAINT=1 "$build/app/vashelo" 2> >(watch_paints)
else
    VASHELO_SERVER="127.0.0.1:$port" "$build/app/vashelo"
fi
status=$?
echo "The program ended with status $status."
exit $status
