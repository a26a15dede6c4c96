#!/usr/bin/env bash
# Installs the build into a scratch prefix and packs it as a Debian package, checks what both
# hold, that the desktop entry and the AppStream metadata validate and that lintian finds no
# error or warning in the package, then starts the
# packaged program once through its menu launcher, against a loopback copy of the site's
# server on a virtual X server, and checks that it ran in the user's cache folder.
#   package_test.sh BUILD_DIR SOURCE_DIR
# CMAKE and CPACK name the tools of the build; by default they are taken from PATH.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR SOURCE_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
cmake=${CMAKE:-cmake}
cpack=${CPACK:-cpack}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
step() { echo "== $*"; }

for tool in "$cmake" "$cpack" dpkg-deb dpkg-shlibdeps file desktop-file-validate appstreamcli update-mime-database \
    Xvfb xdotool xprop python3 ldd timeout lintian gzip man; do
    command -v "$tool" >/dev/null || fail "$tool is missing; tools/deps.sh test installs it"
done

# Everything this test starts, in the order it is to be stopped.
pids=()
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vashelo-package.XXXXXX")

# alive, stop, start_xvfb and start_static_server, from the source tree under test.
# shellcheck source=tools/private_servers.sh
source "$source_dir/tools/private_servers.sh"

cleanup() {
    # A signal now must not cut the cleanup short.
    trap '' INT TERM
    local pid
    for pid in "${pids[@]}"; do stop "$pid"; done
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The programs of the package, each with its manual page.
programs=(vashelo vashelo-launcher vashelo-publish)

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"

# What an installed tree holds, relative to its prefix.
expected_files() {
    printf '%s\n' bin/vashelo bin/vashelo-launcher bin/vashelo-publish \
        share/applications/vashelo.desktop \
        share/metainfo/example.kelmora.vashelo.metainfo.xml \
        share/mime/packages/vashelo.xml \
        share/doc/vashelo/copyright share/doc/vashelo/changelog.gz
    local program
    for program in "${programs[@]}"; do
        echo "share/man/man1/$program.1.gz"
    done
    local size
    for size in 16 24 32 48 256; do
        echo "share/icons/hicolor/${size}x${size}/apps/vashelo.png"
    done
}

# Files, links and empty folders alike: anything else installed shows up.
actual_files() {
    (cd "$1" && find . -mindepth 1 \( -type d -empty -o ! -type d \) -printf '%P\n')
}

check_tree() {
    local prefix=$1 what=$2
    if ! diff -u <(expected_files | sort) <(actual_files "$prefix" | sort) >"$tmp/files.diff"; then
        cat "$tmp/files.diff" >&2
        fail "$what does not hold the expected files (- missing, + unexpected)"
    fi
    local program
    for program in "${programs[@]}"; do
        [ -x "$prefix/bin/$program" ] || fail "$what: bin/$program is not executable"
        # Each page reads without a formatter's warning, and is the page of its program.
        gzip -dc "$prefix/share/man/man1/$program.1.gz" >"$tmp/$program.1" ||
            fail "$what: the manual page of $program is not gzip"
        local warnings
        warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$tmp/$program.1" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "$what: man warns on $program.1: $warnings"
        head -n 1 "$tmp/$program.1" | tr -d '\\' | grep -qi "^\.TH $program 1 " ||
            fail "$what: $program.1 is not the page of $program in section 1"
    done
    cmp -s <(gzip -dc "$prefix/share/doc/vashelo/changelog.gz") \
        "$source_dir/resources/debian/changelog" ||
        fail "$what: changelog.gz is not resources/debian/changelog"
    grep -q "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
        "$prefix/share/doc/vashelo/copyright" ||
        fail "$what: the copyright file is not in Debian's machine-readable format"
    [ "$(head -c 4 "$prefix/bin/vashelo" | od -An -c | tr -d ' ')" = '177ELF' ] ||
        fail "$what: bin/vashelo is not an ELF program"
    [ "$(head -n 1 "$prefix/bin/vashelo-launcher")" = '#!/bin/sh' ] ||
        fail "$what: bin/vashelo-launcher is not a POSIX sh script"
    cmp -s "$prefix/bin/vashelo-launcher" "$source_dir/resources/vashelo-launcher.sh" ||
        fail "$what: bin/vashelo-launcher differs from resources/vashelo-launcher.sh"
    cmp -s "$prefix/share/metainfo/example.kelmora.vashelo.metainfo.xml" \
        "$source_dir/resources/example.kelmora.vashelo.metainfo.xml" ||
        fail "$what: the metainfo file differs from its source"
    local size icon
    for size in 16 24 32 48 256; do
        icon="share/icons/hicolor/${size}x${size}/apps/vashelo.png"
        cmp -s "$prefix/$icon" "$source_dir/resources/icons/hicolor/${size}x${size}/apps/vashelo.png" ||
            fail "$what: $icon differs from its source"
        python3 - "$prefix/$icon" "$size" <<'PY' || fail "$what: $icon is not a ${size}x${size} PNG"
import struct, sys
data = open(sys.argv[1], "rb").read(24)
size = int(sys.argv[2])
sys.exit(0 if data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
         and struct.unpack(">II", data[16:24]) == (size, size) else 1)
PY
    done
}

# Prints one key of the [Desktop Entry] group, unescaped; with "exec", Exec= split into its
# arguments as a launcher would, one a line.
desktop_key() {
    python3 - "$@" <<'PY'
import shlex, sys
path, key = sys.argv[1], sys.argv[2]
group, values = None, {}
for line in open(path, encoding="utf-8"):
    line = line.rstrip("\n")
    if line.startswith("["):
        group = line
    elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
        name, value = line.split("=", 1)
        values[name.strip()] = value.strip()
want = "Exec" if key == "exec" else key
if want not in values:
    sys.exit("no %s= in %s" % (want, path))
value = values[want]
escapes = {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}
out, i = "", 0
while i < len(value):
    if value[i] == "\\" and i + 1 < len(value) and value[i + 1] in escapes:
        out += escapes[value[i + 1]]
        i += 2
    else:
        out += value[i]
        i += 1
if key == "exec":
    for arg in shlex.split(out.replace("%%", "%")):
        print(arg)
else:
    print(out)
PY
}

check_desktop_entry() {
    local entry=$1 launcher=$2 what=$3
    local out
    if ! out=$(desktop-file-validate "$entry" 2>&1) || [ -n "$out" ]; then
        printf '%s\n' "$out" >&2
        fail "$what: desktop-file-validate does not pass the desktop entry cleanly"
    fi
    # The file opened from a file manager goes to the launcher as its one argument.
    [ "$(desktop_key "$entry" exec)" = "$launcher"$'\n%f' ] ||
        fail "$what: Exec= does not run $launcher %f but: $(desktop_key "$entry" exec | tr '\n' ' ')"
    [ "$(desktop_key "$entry" MimeType)" = "application/x-vashelo-address;" ] ||
        fail "$what: MimeType= does not name the address file's type"
    [ "$(desktop_key "$entry" TryExec)" = "$launcher" ] ||
        fail "$what: TryExec= is not $launcher"
    [ "$(desktop_key "$entry" Icon)" = vashelo ] || fail "$what: Icon= is not vashelo"
    [ "$(desktop_key "$entry" Name)" = "Vashelo kelmora" ] || fail "$what: wrong Name="
    [ -n "$(desktop_key "$entry" 'Name[fa]')" ] || fail "$what: no Persian Name[fa]="
    [ -n "$(desktop_key "$entry" 'Comment[fa]')" ] || fail "$what: no Persian Comment[fa]="
    [ "$(desktop_key "$entry" Terminal)" = false ] || fail "$what: Terminal= is not false"
    case ";$(desktop_key "$entry" Categories)" in
        *";Network;"*) ;;
        *) fail "$what: Categories= has no Network" ;;
    esac
}

check_metadata() {
    local prefix=$1 what=$2
    local out
    # The address file's type, as the desktop's MIME database takes it: *.fgp is that type.
    rm -rf "$tmp/mime" && mkdir -p "$tmp/mime/packages"
    cp "$prefix/share/mime/packages/vashelo.xml" "$tmp/mime/packages/"
    # In a folder the search path names, or the tool notes that nothing will find it.
    if ! out=$(XDG_DATA_HOME="$tmp" update-mime-database "$tmp/mime" 2>&1) || [ -n "$out" ]; then
        printf '%s\n' "$out" >&2
        fail "$what: update-mime-database does not take share/mime/packages/vashelo.xml cleanly"
    fi
    grep -qx '50:application/x-vashelo-address:\*\.fgp' "$tmp/mime/globs2" ||
        fail "$what: the MIME database does not map *.fgp to application/x-vashelo-address"
    if ! out=$(appstreamcli validate --no-net \
        "$prefix/share/metainfo/example.kelmora.vashelo.metainfo.xml" 2>&1); then
        printf '%s\n' "$out" >&2
        fail "$what: appstreamcli validate does not pass the metainfo file"
    fi
    # The tree as a whole: the launchable names a desktop entry that is really there.
    if ! out=$(appstreamcli validate-tree --no-net "$prefix" 2>&1); then
        printf '%s\n' "$out" >&2
        fail "$what: appstreamcli validate-tree does not pass the installed tree"
    fi
    local release
    release=$(python3 - "$prefix/share/metainfo/example.kelmora.vashelo.metainfo.xml" <<'PY'
import sys, xml.etree.ElementTree as ET
release = ET.parse(sys.argv[1]).getroot().find("releases/release")
print("" if release is None else release.get("version"))
PY
)
    [ "$release" = "$version" ] ||
        fail "$what: the newest release in the metainfo file is '$release', the project is $version"
}

start=$SECONDS

# A prefix with a space shows that Exec= is quoted as the desktop entry format wants.
step "cmake --install into a scratch prefix"
prefix="$tmp/install prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log" >&2; fail "cmake --install failed"; }
check_tree "$prefix" "the installed tree"
check_desktop_entry "$prefix/share/applications/vashelo.desktop" \
    "$prefix/bin/vashelo-launcher" "the installed tree"
check_metadata "$prefix" "the installed tree"

step "cpack -G DEB"
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/package" >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log" >&2; fail "cpack -G DEB failed"; }
arch=$(dpkg --print-architecture)
deb="$tmp/package/vashelo_${version}_${arch}.deb"
[ -f "$deb" ] || { ls "$tmp/package" >&2; fail "cpack made no vashelo_${version}_${arch}.deb"; }

field() { dpkg-deb -f "$deb" "$1"; }
# Whether a comma-separated relation list names a package, with or without a version.
names_package() {
    tr ',' '\n' <<<"$1" | sed 's/^ *//; s/[ (].*//' | grep -qx -- "$2"
}
[ "$(field Package)" = vashelo ] || fail "Package: is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version: is '$(field Version)', the project is $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: is '$(field Architecture)'"
[ "$(field Section)" = net ] || fail "Section: is '$(field Section)'"
maintainer_form='^[^<]+ <[^@>]+@[^>]+\.example>$'
[[ "$(field Maintainer)" =~ $maintainer_form ]] || fail "Maintainer: is '$(field Maintainer)'"
[ -n "$(field Description)" ] || fail "no Description:"
depends=$(field Depends)
recommends=$(field Recommends)
echo "Depends: $depends"
echo "Recommends: $recommends"
for package in libqt6widgets6 libcurl4 libldns3 libc6; do
    names_package "$depends" "$package" || fail "Depends: lacks $package"
done
for package in fonts-wine xdg-utils; do
    names_package "$recommends" "$package" || fail "Recommends: lacks $package"
done

# Everything under /usr, owned by root; nothing elsewhere.
dpkg-deb -c "$deb" >"$tmp/contents"
if awk '$2 != "root/root" || $6 !~ /^\.\/usr\// { bad = 1; print } END { exit !bad }' \
    "$tmp/contents" >&2; then
    fail "the package holds files outside /usr or not owned by root"
fi

step "lintian"
# Debian's own checker: no error and no warning; its notes on stderr (running as root) aside.
if ! lintian --fail-on error,warning --no-tag-display-limit "$deb" >"$tmp/lintian.log" 2>"$tmp/lintian.err" ||
    [ -s "$tmp/lintian.log" ]; then
    cat "$tmp/lintian.log" "$tmp/lintian.err" >&2
    fail "lintian reports problems in the package"
fi
# Debian's hardening flags and a strip of what nothing reads, which lintian tells only as
# information.
lintian -I --no-tag-display-limit "$deb" 2>/dev/null >"$tmp/lintian-info.log" || true
if [ "${VASHELO_HARDENED:-1}" = 1 ] &&
    grep -E 'hardening-no-|binary-has-unneeded-section' "$tmp/lintian-info.log" >&2; then
    fail "the binaries lack Debian's hardening or keep sections nothing needs"
fi
grep -q '<project_license>MIT</project_license>' \
    "$source_dir/resources/example.kelmora.vashelo.metainfo.xml" ||
    fail "the metainfo file does not name the MIT licence"

step "dpkg -x and the unpacked program"
root="$tmp/deb root"
dpkg -x "$deb" "$root"
actual_files "$root" | grep -v '^usr/' && fail "the package unpacks files outside usr/"
check_tree "$root/usr" "the package"
check_desktop_entry "$root/usr/share/applications/vashelo.desktop" /usr/bin/vashelo-launcher \
    "the package"
check_metadata "$root/usr" "the package"
ldd "$root/usr/bin/vashelo" >"$tmp/ldd" 2>&1 || { cat "$tmp/ldd" >&2; fail "ldd failed"; }
if grep -i 'not found' "$tmp/ldd" >&2; then
    fail "the packaged program needs libraries that are not found"
fi

step "the packaged vashelo-publish, without a display"
report=$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/vashelo-publish" check --json \
    "$source_dir/server/vashelo/kelmora/1.fgp") ||
    fail "vashelo-publish check does not pass the site's own address file: $report"
grep -q '"address": "http://kelmora.example/"' <<<"$report" ||
    fail "vashelo-publish check reads another address: $report"

step "the packaged launcher, end to end"
# Servers stop by themselves after this long even if this script is killed.
lifetime=150

start_xvfb "$tmp/x" "$lifetime" || fail "Xvfb did not start"
pids+=("$xvfb_pid")

www="$tmp/www"
mkdir "$www"
cp -r "$source_dir/server/vashelo" "$source_dir/server/kelmora" "$www/"
# The server's own lifetime ends it, as does this script's end.
start_static_server "$www" "$tmp/x" "$lifetime" || fail "the web server did not start"
pids=("$server_pid" "${pids[@]}")

# Line 1 of the address file is the address the program opens: a page of this server, with
# a mark of this run so that nothing else can be mistaken for it.
address="http://127.0.0.1:$port/kelmora/?run=$$"
python3 - "$www/vashelo/kelmora/1.fgp" "$address" <<'PY'
import sys
path, address = sys.argv[1], sys.argv[2]
data = open(path, "rb").read()
first, rest = data.split(b"\r\n", 1)
open(path, "wb").write(address.encode() + b"\r\n" + rest)
PY

mkdir "$tmp/bin" "$tmp/home" "$tmp/started-in" "$tmp/runtime"
chmod 700 "$tmp/runtime"
opened="$tmp/opened"
cat >"$tmp/bin/xdg-open" <<EOF
#!/bin/sh
printf '%s\n' "\$1" >>'$opened'
EOF
chmod +x "$tmp/bin/xdg-open"
# Not there yet: the launcher is to make it.
cache_home="$tmp/home/cache home"
cache="$cache_home/vashelo"

(
    cd "$tmp/started-in"
    exec env -u WAYLAND_DISPLAY -u SESSION_MANAGER -u DBUS_SESSION_BUS_ADDRESS \
        HOME="$tmp/home" XDG_CACHE_HOME="$cache_home" XDG_RUNTIME_DIR="$tmp/runtime" \
        DISPLAY="$display" QT_QPA_PLATFORM=xcb VASHELO_SERVER="127.0.0.1:$port" \
        PATH="$tmp/bin:$PATH" "$root/usr/bin/vashelo-launcher"
) >"$tmp/program.log" 2>&1 &
program_pid=$!
pids=("$program_pid" "${pids[@]}")

program_failed() {
    cat "$tmp/program.log" >&2
    fail "$*"
}

deadline=$((SECONDS + 20))
while [ ! -s "$opened" ]; do
    alive "$program_pid" || program_failed "the program ended before it opened the address"
    [ $SECONDS -lt $deadline ] || program_failed "the program opened no address within 20 s"
    sleep 0.1
done
[ "$(cat "$opened")" = "$address" ] ||
    program_failed "the program opened '$(cat "$opened")', not $address"

# The launcher exec'd the packaged program, in the cache folder it made for the user alone.
[ "$(readlink "/proc/$program_pid/exe")" = "$root/usr/bin/vashelo" ] ||
    program_failed "the running program is $(readlink "/proc/$program_pid/exe")"
[ "$(readlink "/proc/$program_pid/cwd")" = "$cache" ] ||
    program_failed "the program runs in $(readlink "/proc/$program_pid/cwd"), not in $cache"
[ "$(stat -c %a "$cache")" = 700 ] || fail "$cache has mode $(stat -c %a "$cache"), not 700"
[ "$(stat -c %a "$cache_home")" = 700 ] || fail "$cache_home has mode $(stat -c %a "$cache_home")"

# Both cache files, as the server sent them; the banner comes after the address.
while ! cmp -s "$cache/3421.fgp" "$www/vashelo/kelmora/1.fgp" ||
    ! cmp -s "$cache/ban5.jpg" "$www/vashelo/kelmora/banner.jpg"; do
    alive "$program_pid" || program_failed "the program ended before it wrote its cache files"
    if [ $SECONDS -ge $deadline ]; then
        ls -la "$cache" >&2
        program_failed "the cache files in $cache are not the server's files after 20 s"
    fi
    sleep 0.1
done
for stray in "$tmp/home/3421.fgp" "$tmp/home/ban5.jpg" "$tmp/started-in/3421.fgp" \
    "$tmp/started-in/ban5.jpg"; do
    [ ! -e "$stray" ] || fail "the program wrote $stray"
done

# The window's class is what the menu entry says, or the desktop would not tie the two.
wm_class=$(desktop_key "$root/usr/share/applications/vashelo.desktop" StartupWMClass)
windows=$(DISPLAY=$display xdotool search --onlyvisible --pid "$program_pid" 2>/dev/null) ||
    fail "the program shows no window"
for window in $windows; do
    class=$(DISPLAY=$display xprop -id "$window" WM_CLASS |
        sed -n 's/^WM_CLASS(STRING) = "[^"]*", "\([^"]*\)"$/\1/p')
    [ "$class" = "$wm_class" ] ||
        fail "window $window has the class '$class', the menu entry says '$wm_class'"
done

step "ending what this test started"
stop "$program_pid"
pids=("${pids[@]:1}")
echo "package test passed in $((SECONDS - start)) s"
