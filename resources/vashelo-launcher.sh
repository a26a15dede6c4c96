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
(umask 077 && mkdir -p -- "$cache")
cd -- "$cache"

exec "$program" "$@"
