#!/usr/bin/env bash
# Installs, from Debian's packages, everything the build, the tests and the
# benchmarks need. Safe to run again: packages already present are skipped.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libssl-dev libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libsqlite3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libwebkit2gtk-4.1-dev
  libgcrypt20-dev  # the primitives' libgcrypt form (-DZIVRA_CRYPTO=gcrypt), the Windows program's
  # the keyring and notification module; its tests run a private session bus
  # with gnome-keyring and a recording notification service (python3-dbus)
  libsecret-1-dev libglib2.0-dev dbus-daemon dbus-bin gnome-keyring python3-dbus python3-gi
  chromium xvfb xdotool xauth curl
  # The page's fonts, also listed in packaging/fonts.txt for the package:
  # DejaVu for its text, colour emoji for received emoji and the timer sign,
  # and a fallback font for the fullwidth plus of the empty-list hint.
  fonts-dejavu-core fonts-noto-color-emoji fonts-droid-fallback
  dpkg-dev desktop-file-utils  # scripts/package.sh (dpkg-shlibdeps, dpkg-deb) and its test
  x11-utils  # xprop: the file dialog test checks which window a chooser belongs to
)
# The machine's own Node.js (with its npm) is kept when there is one; Debian's
# npm package would conflict with it.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
# The Windows program and its tests under Wine (scripts/build-windows.sh):
# mingw-w64, libgcrypt built for it, googletest's sources, dpkg-dev to unpack
# cpp-httplib's source package, zip for the package, NSIS for the installer.
packages+=(g++-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev wine wine64 googletest dpkg-dev zip nsis)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
