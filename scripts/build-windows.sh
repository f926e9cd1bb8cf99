#!/usr/bin/env bash
# Builds the Windows program with mingw-w64 on Debian:
#   scripts/build-windows.sh [DIR]          (DIR defaults to build-windows)
# Leaves DIR/zivra.exe with every DLL it needs beside it in DIR/zivra/, a zip
# of that folder (DIR/zivra-windows.zip), the installer that puts the same
# files in place (DIR/zivra-setup.exe, packaging/windows/zivra.nsi), and the
# Windows test programs.
# Installs what it needs from Debian's packages first; cpp-httplib's single
# header comes from the Debian source package of the same version as the
# Linux library, fetched once into DIR/deps.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-windows}
root=$PWD
deps="$root/$dir/deps"

# Packages: the compiler, libgcrypt built for mingw, Wine for the tests,
# googletest's sources, dpkg-dev to unpack a source package, zip and NSIS to
# package.
packages=(g++-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev wine wine64 googletest dpkg-dev zip nsis cmake ninja-build)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 update -qq
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
fi

# The machine's own Debian archives (one-line and deb822 forms), as deb-src
# lines, so the source package comes from the mirror the machine already uses.
machine_sources_as_src() {
  local found=0 f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    while read -r type rest; do
      [ "$type" = deb ] && { echo "deb-src $rest"; found=1; }
    done <"$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN{RS=""; FS="\n"} {
      t=""; u=""; s=""; c=""; sb="";
      for (i=1;i<=NF;i++) {
        if ($i ~ /^Types:/) t=$i; else if ($i ~ /^URIs:/) u=substr($i,6);
        else if ($i ~ /^Suites:/) s=substr($i,8); else if ($i ~ /^Components:/) c=substr($i,12);
        else if ($i ~ /^Signed-By:/) sb=substr($i,11);
      }
      if (t ~ /deb/ && u != "") {
        gsub(/^ +| +$/,"",u); gsub(/^ +| +$/,"",sb); n=split(s,suite," ");
        for (k=1;k<=n;k++) print "deb-src" (sb != "" ? " [signed-by=" sb "]" : "") " " u " " suite[k] " " c
      }
    }' "$f" && found=1
  done
  # Nothing found: Debian's own archive.
  [ "$found" = 1 ] || echo "deb-src http://deb.debian.org/debian bookworm main"
}

# The cpp-httplib header, from the source package matching the installed
# Linux library, through a private apt configuration so the machine's own
# sources stay as they are.
fetch_httplib() {
  [ -f "$deps/include/httplib.h" ] && return 0
  local apt="$deps/apt" version
  mkdir -p "$apt/lists/partial" "$deps/include" "$deps/src"
  version=$(dpkg-query -W -f='${Version}' libcpp-httplib-dev 2>/dev/null || true)
  machine_sources_as_src >"$apt/sources.list"
  local opts=(-o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
              -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o APT::Sandbox::User=root)
  mkdir -p "$apt/cache/archives/partial"
  apt-get "${opts[@]}" update -qq
  (cd "$deps/src" && apt-get "${opts[@]}" source -qq "cpp-httplib${version:+=$version}" >/dev/null)
  cp "$(find "$deps/src" -maxdepth 2 -name httplib.h | head -1)" "$deps/include/httplib.h"
}
fetch_httplib

# nlohmann/json is header-only: mingw sees that folder and nothing else of /usr/include.
mkdir -p "$deps/include"
[ -e "$deps/include/nlohmann" ] || ln -s /usr/include/nlohmann "$deps/include/nlohmann"

# googletest, built from Debian's sources with the same compiler.
if [ ! -f "$deps/gtest/lib/libgtest.a" ]; then
  cmake -S /usr/src/googletest -B "$deps/gtest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$deps/gtest" -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$deps/gtest-build" -j "$(nproc)" >/dev/null
  cmake --install "$deps/gtest-build" >/dev/null
fi

cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DZIVRA_WINDOWS_DEPS="$deps" -DGTest_DIR="$deps/gtest/lib/cmake/GTest" >/dev/null
cmake --build "$dir" -j "$(nproc)"

# Every DLL a program of the build imports that is not part of Windows,
# looked up where mingw keeps them, copied beside it.
dll_dirs=(/usr/lib/gcc/x86_64-w64-mingw32/*-posix /usr/x86_64-w64-mingw32/lib /usr/x86_64-w64-mingw32/bin)
copy_dlls() {
  local exe=$1 dest=$2 dll found
  for dll in $(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p'); do
    [ -f "$dest/$dll" ] && continue
    found=$(find "${dll_dirs[@]}" -maxdepth 1 -iname "$dll" 2>/dev/null | head -1)
    [ -n "$found" ] || continue  # a system DLL
    cp "$found" "$dest/"
    copy_dlls "$dest/$dll" "$dest"
  done
}
for exe in "$dir"/*.exe; do
  [ -e "$exe" ] && copy_dlls "$exe" "$dir"
done

# DIR/zivra-setup.exe from the files of DIR/zivra: the installer lists them
# one by one, so that its uninstaller removes those and nothing else.
make_installer() {
  local out files version path
  out=$(cd "$1" && pwd)
  files=$out/zivra-setup-files.nsh
  version=$(sed -n 's/.*appVersion = "\([^"]*\)".*/\1/p' src/core/version.h)
  [ -n "$version" ] || { echo "no appVersion in src/core/version.h" >&2; return 1; }
  {
    echo '!macro ZivraInstallFiles'
    for path in "$out"/zivra/*; do echo "  File \"${path##*/}\""; done
    echo '!macroend'
    echo '!macro ZivraUninstallFiles'
    for path in "$out"/zivra/*; do echo "  Delete \"\$INSTDIR\\${path##*/}\""; done
    echo '!macroend'
  } >"$files"
  # Run in the folder the files are in, which the File lines name.
  (cd "$out/zivra" && makensis -NOCD -V2 -DVERSION="$version" -DFILES="$files" \
     -DOUTFILE="$out/zivra-setup.exe" "$root/packaging/windows/zivra.nsi")
}

if [ -f "$dir/zivra.exe" ]; then
  rm -rf "$dir/zivra" && mkdir -p "$dir/zivra"
  cp "$dir/zivra.exe" "$dir/zivra.com" "$dir/zivra/"
  copy_dlls "$dir/zivra/zivra.exe" "$dir/zivra"
  (cd "$dir" && rm -f zivra-windows.zip && zip -qr zivra-windows.zip zivra)
  make_installer "$dir"
fi
