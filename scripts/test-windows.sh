#!/usr/bin/env bash
# Builds the Windows program (scripts/build-windows.sh) and runs its tests
# under Wine, in a Wine prefix of its own inside the build folder:
#   - the Windows platform layer's tests,
#   - the platform-independent unit and golden tests (one program),
#   - the WinHTTP transport's check (tests/windows/run_http_transport_check.sh),
#   - zivra.exe --selftest,
#   - the end-to-end test: zivra.exe in browser mode under Wine and the Linux
#     zivra chatting through the Linux dev server (needs the Linux build in
#     build/, which scripts/test.sh makes first; it takes the default server's
#     port, 127.0.0.1:8787, as the page tests do, so it runs after them),
#   - the installer's silent round trip (tests/windows/installer_test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-windows
scripts/build-windows.sh "$dir"

export WINEPREFIX=$PWD/$dir/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
# Only this prefix's server, which this script started, is ended.
trap '"$wineserver" -k 2>/dev/null || true' EXIT
"$wine" wineboot --init >/dev/null 2>&1 || true

failed=0
run() {
  echo "== $*"
  if ! timeout 600 "$wine" "$@"; then
    echo "FAILED: $*" >&2
    failed=1
  fi
}

run "$dir/platform_windows_test.exe"
[ -f "$dir/unit_windows_test.exe" ] && run "$dir/unit_windows_test.exe"

# The WinHTTP transport against servers on this machine (its own prefix).
if [ -x build/zivra-devserver ]; then
  echo "== WinHTTP transport check"
  env -u WINEPREFIX tests/windows/run_http_transport_check.sh build || { echo "FAILED: WinHTTP transport check" >&2; failed=1; }
fi

# The file dialogs, driven on a virtual display as a user drives them.
echo "== file dialogs"
tests/windows/run_file_dialog_check.sh "$dir" || { echo "FAILED: file dialogs" >&2; failed=1; }

if [ -f "$dir/zivra.exe" ]; then
  # Asked at a command prompt: the answer shows there, in UTF-8, and the
  # exit code reaches the prompt. "zivra" there is zivra.com, which waits
  # for zivra.exe and hands on its exit code.
  echo "== zivra --version and --help at a command prompt"
  prompt=$(cd "$dir/zivra" && timeout 120 "$wine" cmd /v:on /c \
    'zivra --version & echo exit=!errorlevel! & zivra.exe --help & echo exit=!errorlevel! & zivra.com -bogus & echo exit=!errorlevel!' \
    2>&1 | tr -d '\r') || true
  echo "$prompt"
  version=$(sed -n 's/^inline constexpr std::string_view appVersion = "\(.*\)";/\1/p' src/core/version.h)
  for line in "Zivra $version (" "exit=0" "  -version" "неизвестный ключ: -bogus" "exit=2"; do
    printf '%s\n' "$prompt" | grep -qF -- "$line" || { echo "FAILED: the command prompt did not show \"$line\"" >&2; failed=1; }
  done
  # Without zivra.exe beside it, zivra.com says so and ends with 1.
  alone=$(mktemp -d) && cp "$dir/zivra.com" "$alone/"
  status=0
  out=$(timeout 120 "$wine" "$alone/zivra.com" --version 2>&1 | tr -d '\r') || status=$?
  rm -rf "$alone"
  if [ "$status" -ne 1 ] || ! printf '%s\n' "$out" | grep -qF "не удалось запустить"; then
    echo "FAILED: zivra.com without zivra.exe (status $status): $out" >&2
    failed=1
  fi

  echo "== zivra.exe --selftest"
  # Windows ends its lines with CR LF.
  status=0
  out=$(timeout 300 "$wine" "$dir/zivra.exe" --selftest 2>&1) || status=$?
  out=$(printf '%s\n' "$out" | tr -d '\r')
  [ "$status" -eq 0 ] || { echo "FAILED: selftest ended with $status" >&2; failed=1; }
  echo "$out"
  # Three checks and the verdict; Wine may add notes of its own around them.
  checks=$(printf '%s\n' "$out" | grep -c '^OK ' || true)
  if [ "$checks" -ne 3 ] || ! printf '%s\n' "$out" | grep -qx 'ВСЁ ОК'; then
    echo "FAILED: selftest did not print its three OK lines and ВСЁ ОК" >&2
    failed=1
  fi

  if [ -x build/zivra ] && [ -x build/zivra-devserver ] && [ -d tests/page/node_modules ]; then
    echo "== end-to-end: zivra.exe under Wine and the Linux zivra"
    "$wineserver" -w 2>/dev/null || true  # the steps before leave a server on its way out
    ZIVRA_WINDOWS_PROGRAM=$PWD/$dir/zivra.exe ZIVRA_WINDOWS_STAND_IN=$PWD/$dir/stand_in_browser.exe ZIVRA_WINE=$wine \
      node --test tests/windows/e2e-windows.test.mjs || failed=1
  else
    echo "end-to-end skipped: needs build/zivra, build/zivra-devserver and tests/page/node_modules" >&2
    failed=1
  fi
fi

if [ -f "$dir/zivra.exe" ]; then
  echo "== installer: install, self-test, uninstall"
  "$wineserver" -w 2>/dev/null || true
  WINE=$wine WINESERVER=$wineserver timeout 300 tests/windows/installer_test.sh "$dir/zivra-setup.exe" \
    || { echo "FAILED: installer round trip" >&2; failed=1; }
fi
exit "$failed"
