#!/bin/sh
# What the menu entry runs. The program keeps its two cache files in its current directory,
# which for a program started from a menu is the home folder; start it in its own cache
# folder instead.
set -eu

# Find the program beside this script, wherever the installed tree has been put; a link to
# the script (say in ~/bin) leads to the real one.
self=$0
case $self in
    */*) ;;
    *) [ -e "$self" ] || self=$(command -v -- "$self") ;;
esac
if real=$(readlink -f -- "$self" 2>/dev/null) && [ -n "$real" ]; then
    self=$real
fi
bindir=$(CDPATH='' cd -- "$(dirname -- "$self")" && pwd -P)
program=$bindir/vashelo
if [ ! -x "$program" ]; then
    echo "vashelo-launcher: $program is missing" >&2
    exit 127
fi

# A relative XDG_CACHE_HOME is invalid and ignored, as the XDG base directory rules say.
case ${XDG_CACHE_HOME:-} in
    /*) cache=$XDG_CACHE_HOME/vashelo ;;
    *)
        if [ -z "${HOME:-}" ]; then
            echo "vashelo-launcher: neither XDG_CACHE_HOME nor HOME is set" >&2
            exit 1
        fi
        cache=$HOME/.cache/vashelo
        ;;
esac
# The cache folders are the user's alone; folders that exist already keep their mode.
refuse() {
    message="vashelo-launcher: $cache $*"
    echo "$message" >&2
    # Started from the menu, no one reads standard error: show the reason on the screen too,
    # with whichever message box the desktop has.
    if [ ! -t 2 ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
        if command -v zenity >/dev/null 2>&1; then
            zenity --error --no-markup --title=Vashelo --text="$message" >/dev/null 2>&1 || true
        elif [ -n "${DISPLAY:-}" ] && command -v xmessage >/dev/null 2>&1; then
            xmessage -center -title Vashelo "$message" >/dev/null 2>&1 || true
        fi
    fi
    exit 1
}
(umask 077 && mkdir -p -- "$cache") 2>/dev/null || true
# A file named relative to where the launcher started (vashelo-launcher FILE) still names it
# from the cache folder; options and absolute names pass as they are.
started=$(pwd -P 2>/dev/null || pwd)
count=$#
while [ "$count" -gt 0 ]; do
    argument=$1
    shift
    case $argument in
        /* | -*) ;;
        *) argument=$started/$argument ;;
    esac
    set -- "$@" "$argument"
    count=$((count - 1))
done
# The program writes and reads its cache files here: a folder that another user owns or may
# write to, or a link to one, would let that user choose what it reads and opens.
[ ! -L "$cache" ] || refuse "is a symbolic link, not a folder"
[ -d "$cache" ] || refuse "is not a folder, or cannot be made"
trusted() {
    owner=$(stat -c %u -- "$1") || refuse "cannot be examined"
    mode=$(stat -c %a -- "$1") || refuse "cannot be examined"
    [ "$owner" = "$(id -u)" ] || refuse "belongs to another user (uid $owner), not to you"
    [ $((0$mode & 022)) -eq 0 ] ||
        refuse "can be written by other users (mode $mode); it must be writable by you alone"
}
trusted "$cache"
cd -- "$cache" 2>/dev/null || refuse "cannot be entered"
# Again where the shell now is, so that a name swapped after the checks above is caught.
trusted .

exec "$program" "$@"
