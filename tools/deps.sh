#!/usr/bin/env bash
# Installs from Debian's packages what building, running or testing needs and is missing.
#   tools/deps.sh run    the program and its demo server
#   tools/deps.sh headless  the same, and the virtual X server and screenshot tool that
#                           server/demo.sh uses where there is no display
#   tools/deps.sh test   the tests as well
set -euo pipefail

run_packages=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev qt6-image-formats-plugins libcurl4-openssl-dev libfontconfig-dev
    libjpeg62-turbo-dev libsodium-dev libldns-dev libxcb1-dev libproxy-dev libssl-dev
    fonts-wine fonts-dejavu-core fonts-noto-core xdg-utils python3
)
headless_packages=(xvfb xauth imagemagick)
test_packages=(
    googletest libgtest-dev xvfb xauth xdotool x11-utils imagemagick python3-pil attr
    desktop-file-utils appstream shared-mime-info dpkg-dev file lintian man-db
    # Keys and signatures for the signature checks' tests
    minisign
    # The https tests' loopback TLS server (libssl) and the certificates made at test time
    libssl-dev openssl
    # What tests/e2e loads with ctypes (Xlib, the SHAPE extension, XFixes for the pointer's
    # picture) and PIL's right-to-left text layout for the status line's checks
    libx11-6 libxext6 libxfixes3 libraqm0
    # tests/e2e/test_accessibility.py: a private session bus, at-spi2-core's accessibility
    # bus and registry, gdbus to wait for their names, and pyatspi to read the window
    dbus-daemon at-spi2-core libglib2.0-bin python3-pyatspi
    # ThreadSanitizer for g++, and clang with libFuzzer and its sanitizers for tests/fuzz
    libtsan2 clang libclang-rt-14-dev llvm
    # Weston's headless compositor and Qt's Wayland platform, for the sessions' tests
    weston qt6-wayland
)

wanted=("${run_packages[@]}")
[ "${1:-run}" = headless ] && wanted+=("${headless_packages[@]}")
[ "${1:-run}" = test ] && wanted+=("${test_packages[@]}")

missing=()
for package in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
    [ "$status" = installed ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing from Debian's packages: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
