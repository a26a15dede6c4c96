# shellcheck shell=bash
# Sourced by the shell scripts that run the program against a loopback copy of the site's
# server (server/demo.sh, tests/install/package_test.sh): a private Xvfb and the static web
# server of tests/e2e/harness/static_server.py, each on a number it picks itself, and a way to
# stop what was started by its pid.
#   source tools/private_servers.sh
#   start_xvfb FOLDER [LIFETIME]           sets xvfb_pid and display
#   start_static_server WWW FOLDER [LIFETIME]  sets server_pid and port
#   stop PID
# FOLDER takes the logs. With a LIFETIME in seconds a server ends by itself after it; the web
# server also ends as soon as the sourcing shell does, however that ends.

private_servers_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Whether our child PID is running (a zombie has ended).
alive() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    [ "${stat%% *}" != Z ]
}

# Stops one of our children: SIGTERM, then SIGKILL when it has not gone within 5 s.
stop() {
    local pid=$1
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
        alive "$pid" || break
        sleep 0.1
    done
    alive "$pid" && kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null || true
}

start_xvfb() {
    local folder=$1 lifetime=${2:-}
    local limit=()
    [ -z "$lifetime" ] || limit=(timeout --kill-after=5 "$lifetime")
    mkdir -p "$folder"
    # -noreset: a reset when the last client leaves refuses the next one that connects.
    "${limit[@]}" Xvfb -displayfd 3 -screen 0 1024x600x24 -nolisten tcp -noreset \
        3>"$folder/display" >"$folder/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do
        grep -q '^[0-9][0-9]*$' "$folder/display" 2>/dev/null && break
        alive "$xvfb_pid" || break
        sleep 0.1
    done
    if ! grep -q '^[0-9][0-9]*$' "$folder/display" 2>/dev/null; then
        cat "$folder/xvfb.log" >&2
        echo "Xvfb did not start" >&2
        return 1
    fi
    # shellcheck disable=SC2034 # for the caller
    display=":$(cat "$folder/display")"
}

start_static_server() {
    local www=$1 folder=$2 lifetime=${3:-86400}
    mkdir -p "$folder"
    # Its standard input is a pipe this shell holds open: the server ends at its end.
    rm -f "$folder/server.in"
    mkfifo "$folder/server.in"
    python3 -u "$private_servers_root/tests/e2e/harness/static_server.py" "$www" \
        --lifetime "$lifetime" <"$folder/server.in" >"$folder/server.log" 2>&1 &
    server_pid=$!
    # shellcheck disable=SC2034 # held open, never written
    exec {private_server_input}>"$folder/server.in"
    port=""
    for _ in $(seq 100); do
        port=$(sed -n 's/^port \([0-9][0-9]*\)$/\1/p' "$folder/server.log")
        [ -n "$port" ] && break
        alive "$server_pid" || break
        sleep 0.05
    done
    if [ -z "$port" ]; then
        cat "$folder/server.log" >&2
        echo "the web server did not start" >&2
        return 1
    fi
}
