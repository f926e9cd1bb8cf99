#!/usr/bin/env bash
# Builds the Debian packages from a Release build in build-deb (or, with
# ZIVRA_PACKAGE_BUILD=DIR, from the build folder DIR as it is configured, as
# the test command does with its normal build):
#   zivra_VERSION_ARCH.deb            the program with its modules in /usr/lib/zivra,
#                                     /usr/bin/zivra, the desktop entry and the icon
#   zivra-devserver_VERSION_ARCH.deb  the local messaging server, /usr/bin/zivra-devserver
# scripts/package.sh [OUTPUT_FOLDER]   (the top folder when none is given)
#
# The dev server has a package of its own: it is a tool for trying the client
# on one machine, not part of the client, and only it needs SQLite.
# Each package's Depends comes from dpkg-shlibdeps over every ELF file it
# installs (the window module included, so WebKitGTK is there), plus the
# fonts the page needs, named in packaging/fonts.txt when that file exists.
set -euo pipefail
cd "$(dirname "$0")/.."
umask 022
top=$PWD
out=$(realpath -m "${1:-$top}")
build=${ZIVRA_PACKAGE_BUILD:-build-deb}
scripts/install-deps.sh

if [ -z "${ZIVRA_PACKAGE_BUILD:-}" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZIVRA_BENCHMARKS=OFF >/dev/null
fi
[ -f "$build/CMakeCache.txt" ] || { echo "$build is no configured build folder" >&2; exit 1; }
cmake --build "$build" --target zivra-installable

version=$(sed -n 's/.*appVersion = "\([^"]*\)".*/\1/p' src/core/version.h)
[ -n "$version" ] || { echo "no appVersion in src/core/version.h" >&2; exit 1; }
arch=$(dpkg --print-architecture)
stage=$(realpath -m "$build")/stage
rm -rf "$stage"
mkdir -p "$out"

# The ELF files under a folder.
elf_files() {
  find "$1" -type f -print0 | while IFS= read -r -d '' f; do
    [ "$(head -c 4 "$f" | od -An -c | tr -d ' \n')" = '177ELF' ] && printf '%s\n' "$f"
  done
  return 0
}

# The shared-library dependencies of a staged package, as a Depends list.
# dpkg-shlibdeps works in a Debian source tree's layout: debian/control
# beside the packages' trees in debian/NAME, each with its DEBIAN folder,
# which is how the stage is laid out.
shlib_depends() (
  local elves
  cd "$stage"
  mkdir -p "debian/$1/DEBIAN"
  mapfile -t elves < <(elf_files "debian/$1")
  [ ${#elves[@]} -gt 0 ] || return 0
  dpkg-shlibdeps -O "${elves[@]/#/-e}" | sed -n 's/^shlibs:Depends=//p'
)

# The font packages the page needs: packaging/fonts.txt names them on one
# line, separated by commas (then each item may hold alternatives, "a | b")
# or by spaces; lines starting with # are notes.
font_depends() {
  [ -f packaging/fonts.txt ] || return 0
  local text
  text=$({ grep -v '^[[:space:]]*#' packaging/fonts.txt || true; } | tr '\n' ' ')
  if [[ $text == *,* ]]; then
    tr ',' '\n' <<<"$text" | sed 's/^[[:space:]]*//; s/[[:space:]]*$//' | sed '/^$/d' | paste -sd, - | sed 's/,/, /g'
  else
    xargs -r -n1 <<<"$text" | paste -sd, - | sed 's/,/, /g'
  fi
}

# Writes DEBIAN/ for a staged tree and packs it: NAME DEPENDS DESCRIPTION...
pack() {
  local name=$1 depends=$2 root=$stage/debian/$1
  shift 2
  mkdir -p "$root/DEBIAN"
  find "$root" -type d -exec chmod 755 {} +
  (cd "$root" && find usr -type f -exec md5sum {} + | sort -k2 >DEBIAN/md5sums)
  {
    echo "Package: $name"
    echo "Version: $version"
    echo "Architecture: $arch"
    echo "Maintainer: Zivra desktop developers <zivra-desktop@localhost>"
    echo "Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)"
    echo "Depends: $depends"
    echo "Section: net"
    echo "Priority: optional"
    printf 'Description: %s\n' "$1"
    shift
    for line in "$@"; do printf ' %s\n' "$line"; done
  } >"$root/DEBIAN/control"
  dpkg-deb --root-owner-group -Zxz --build "$root" "$out/${name}_${version}_${arch}.deb" >/dev/null
  echo "$out/${name}_${version}_${arch}.deb"
}

mkdir -p "$stage/debian"
printf 'Source: zivra\n\nPackage: zivra\nArchitecture: any\n\nPackage: zivra-devserver\nArchitecture: any\n' \
  >"$stage/debian/control"
DESTDIR=$stage/debian/zivra cmake --install "$build" --prefix /usr --component client --strip >/dev/null
DESTDIR=$stage/debian/zivra-devserver cmake --install "$build" --prefix /usr --component devserver --strip >/dev/null

client_depends=$(shlib_depends zivra)
fonts=$(font_depends)
client_depends+=${fonts:+, $fonts}
pack zivra "$client_depends" \
  "desktop client of the Zivra end-to-end encrypted messenger" \
  "Sign in with a login and password, find people by login and chat one to" \
  "one. Every message is encrypted on the device for each device of the peer;" \
  "the server only relays opaque envelopes. The page opens in an embedded" \
  "WebKitGTK window, or in Chromium, Chrome or Edge in application mode."
pack zivra-devserver "$(shlib_depends zivra-devserver)" \
  "local messaging server for trying the Zivra desktop client" \
  "Implements every endpoint the client calls, backed by SQLite, for tests" \
  "and for chatting between copies of the client on one machine."
