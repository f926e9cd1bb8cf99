#!/usr/bin/env bash
# The installer's round trip under Wine, silently, twice:
#   - zivra-setup.exe /S puts the program in %LOCALAPPDATA%\Programs\Zivra,
#     a Start-menu shortcut and the Uninstall key in place, and the installed
#     zivra.exe passes its self-test with the DLLs it was given;
#   - uninstall.exe /S takes all of that away again and keeps the user's data
#     folders (%APPDATA%\Zivra, %LOCALAPPDATA%\Zivra);
#   - uninstall.exe /S /DELETEDATA takes the data folders too.
#
#   tests/windows/installer_test.sh SETUP_EXE
#
# Runs in the Wine prefix of $WINEPREFIX (scripts/test-windows.sh's), which
# it leaves without the program. WINE and WINESERVER name Wine's programs.
set -euo pipefail

setup=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
wine=${WINE:-$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)}
wineserver=${WINESERVER:-$(command -v wineserver || echo /usr/lib/wine/wineserver64)}
: "${WINEPREFIX:?WINEPREFIX must name the Wine prefix to use}"
export WINEDEBUG=${WINEDEBUG:--all}
# The Start-menu shortcut must not become a menu entry of this machine's desktop.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}winemenubuilder.exe=d"

# One server for all the steps: each start of a program then costs little.
"$wineserver" -p 2>/dev/null || true  # a server already running serves as well
trap '"$wineserver" -k 2>/dev/null || true' EXIT

key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Zivra'
windowsVar() { "$wine" cmd /c echo "%$1%" 2>/dev/null | tr -d '\r'; }
unixPath() { "$wine" winepath -u "$1" 2>/dev/null | tr -d '\r'; }
local_dir=$(unixPath "$(windowsVar LOCALAPPDATA)")
roaming_dir=$(unixPath "$(windowsVar APPDATA)")
[ -d "$local_dir" ] && [ -d "$roaming_dir" ] || { echo "no AppData folders in $WINEPREFIX" >&2; exit 1; }
program_dir=$local_dir/Programs/Zivra
shortcut="$roaming_dir/Microsoft/Windows/Start Menu/Programs/Zivra.lnk"

failed=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what" >&2; failed=1; fi
}
keyPresent() { "$wine" reg query "$key" >/dev/null 2>&1; }
keyAbsent() { ! keyPresent; }
absent() { [ ! -e "$1" ]; }

install() {
  check "silent install ends with 0" timeout 120 "$wine" "$setup" /S
  check "zivra.exe, zivra.com and uninstall.exe in Programs\\Zivra" \
    test -f "$program_dir/zivra.exe" -a -f "$program_dir/zivra.com" -a -f "$program_dir/uninstall.exe"
  check "Start-menu shortcut" test -f "$shortcut"
  local values
  values=$("$wine" reg query "$key" 2>/dev/null | tr -d '\r' || true)
  local name
  for name in DisplayName DisplayVersion Publisher UninstallString QuietUninstallString InstallLocation \
              DisplayIcon NoModify NoRepair EstimatedSize; do
    check "Uninstall key has $name" grep -q "^ *$name " <<<"$values"
  done
  check "QuietUninstallString is silent" grep -q 'QuietUninstallString .*uninstall.exe" /S$' <<<"$values"
}

# The uninstaller hands over to a copy of itself and returns at once; the
# Uninstall key goes last, so its absence says the copy has finished.
uninstall() {
  check "silent uninstall $* starts" timeout 60 "$wine" "$program_dir/uninstall.exe" /S "$@"
  local i
  for i in $(seq 60); do
    keyAbsent && break
    sleep 0.5
  done
  check "Uninstall key removed" keyAbsent
  check "Programs\\Zivra removed" absent "$program_dir"
  check "Start-menu shortcut removed" absent "$shortcut"
}

# Data of the user's, as the program leaves it: the vault in roaming
# AppData, a browser profile in local AppData.
makeUserData() {
  mkdir -p "$roaming_dir/Zivra" "$local_dir/Zivra/browser/Default"
  echo vault >"$roaming_dir/Zivra/state.bin"
  echo cache >"$local_dir/Zivra/browser/Default/Preferences"
}

rm -rf "$program_dir" "$roaming_dir/Zivra" "$local_dir/Zivra"

echo "-- install, self-test, uninstall keeping the data"
install
out=$(timeout 120 "$wine" "$program_dir/zivra.exe" --selftest 2>&1 | tr -d '\r') && status=0 || status=$?
check "installed zivra.exe --selftest passes" test "$status" -eq 0
check "installed zivra.exe --selftest says ВСЁ ОК" grep -qx 'ВСЁ ОК' <<<"$out"
makeUserData
uninstall
check "vault kept" test -f "$roaming_dir/Zivra/state.bin"
check "browser profile kept" test -f "$local_dir/Zivra/browser/Default/Preferences"

echo "-- install again, uninstall with /DELETEDATA"
install
uninstall /DELETEDATA
check "roaming data folder removed" absent "$roaming_dir/Zivra"
check "local data folder removed" absent "$local_dir/Zivra"

[ "$failed" -eq 0 ] || { echo "$out" >&2; exit 1; }
