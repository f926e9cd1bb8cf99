#!/usr/bin/env bash
# Builds the Debian packages (scripts/package.sh: from the build folder
# ZIVRA_PACKAGE_BUILD when it is set, else from a Release build of its own),
# installs zivra on this machine with apt-get and checks the installed
# program as a user starts it: its files, its Depends, the self-test, and
# browser mode from /usr/bin/zivra with a stand-in browser, the page
# answering from the program's loopback server and the program ending with
# its browser.
#
# Needs root (or sudo) for apt-get and dpkg. The machine is left as found on
# every way out: the package is removed, and so is anything apt-get pulled in
# for it that nothing else has since claimed. One run at a time per machine;
# a zivra package installed before the run is never touched (the test fails).
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$PWD
sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
apt_get=("${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900)

work=$(mktemp -d "${TMPDIR:-/tmp}/zivra-package-test.XXXXXX")
chmod 755 "$work"  # apt reads the package as its own unprivileged user
installed=0
pulled=()
program_pid=
session_pid=

fail() {
  echo "install_test: $*" >&2
  exit 1
}

# What the program said and logged, for a failure report.
program_report() {
  echo "--- program output ---"
  cat "$work/program.out" 2>/dev/null || true
  echo "--- startup.log ---"
  cat "$work/config/Zivra/startup.log" 2>/dev/null || echo "(none)"
}

# Ends the program's session: the browser and the program by their ids, then
# xvfb-run ends by itself and takes its X server along (killed, it would
# leave the server behind).
end_session() {
  local browser
  browser=$(cat "$work/browser-args.pid" 2>/dev/null || true)
  if [ -z "$program_pid" ] && [ -n "$session_pid" ]; then
    program_pid=$(ps -o pid=,comm= --ppid "$session_pid" | awk '$2 == "zivra" { print $1 }')
  fi
  for p in $browser $program_pid; do kill "$p" 2>/dev/null || true; done
  [ -n "$session_pid" ] || return 0
  for _ in $(seq 100); do
    kill -0 "$session_pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill "$session_pid" 2>/dev/null || true
}

cleanup() {
  end_session
  if [ "$installed" -eq 1 ]; then
    "${sudo[@]}" dpkg -r zivra >/dev/null || echo "install_test: could not remove zivra" >&2
    # Only what is still marked as pulled in automatically: a package that
    # someone installed on purpose meanwhile stays.
    local leftover=()
    for p in "${pulled[@]}"; do
      apt-mark showauto "$p" | grep -qx "$p" && leftover+=("$p")
    done
    [ ${#leftover[@]} -eq 0 ] || "${apt_get[@]}" remove -y -qq "${leftover[@]}" >/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

exec 9>"${TMPDIR:-/tmp}/zivra-package-test.lock"
flock -w 900 9 || fail "another package test kept the machine for 15 minutes"
if dpkg-query -W -f='${Status}' zivra 2>/dev/null | grep -q 'ok installed'; then
  fail "zivra is already installed on this machine; remove it (dpkg -r zivra) to run this test"
fi

# ---- Build and install ----

scripts/package.sh "$work" >"$work/package.log" 2>&1 || { cat "$work/package.log"; fail "scripts/package.sh failed"; }
deb=$(ls "$work"/zivra_*.deb)
# What apt-get will newly install besides the package, so that it goes again;
# an upgrade ("Inst NAME [OLD] (NEW ...)") was here before and stays.
mapfile -t pulled < <("${apt_get[@]}" install -s -y "$deb" |
  awk '$1 == "Inst" && $2 != "zivra" && $3 !~ /^\[/ { print $2 }')
installed=1
"${apt_get[@]}" install -y -qq "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install failed"; }

# ---- The installed files ----

listed=$(dpkg -L zivra)
expect=(/usr/bin/zivra /usr/lib/zivra/zivra /usr/lib/zivra/zivra-window.so
  /usr/share/applications/zivra.desktop /usr/share/icons/hicolor/scalable/apps/zivra.svg)
# Every module the build made sits beside the program, not only the ones named here.
for module in "${ZIVRA_PACKAGE_BUILD:-build-deb}"/*.so; do
  [ -e "$module" ] && expect+=("/usr/lib/zivra/${module##*/}")
done
for f in "${expect[@]}"; do
  grep -qx "$f" <<<"$listed" || fail "dpkg -L zivra lacks $f"
done
[ "$(readlink /usr/bin/zivra)" = ../lib/zivra/zivra ] || fail "/usr/bin/zivra is not a link to ../lib/zivra/zivra"

desktop=/usr/share/applications/zivra.desktop
for line in Name=Zivra Exec=zivra Icon=zivra 'Categories=Network;InstantMessaging;Chat;'; do
  grep -qxF "$line" "$desktop" || fail "$desktop lacks $line"
done
LC_ALL=C.UTF-8 grep -qP '^Comment=.*\p{Cyrillic}' "$desktop" || fail "$desktop has no Russian Comment"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$desktop" || fail "$desktop is not a valid desktop entry"
fi

# The program's own libraries and the window module's must both be there.
depends=$(dpkg-query -W -f='${Depends}' zivra)
wanted=(libssl3 libcurl4 libwebkit2gtk-4.1-0 libgtk-3-0)
if [ -f packaging/fonts.txt ]; then
  read -r -a fonts <<<"$(grep -v '^[[:space:]]*#' packaging/fonts.txt | tr ',|\n' '   ' || true)"
  wanted+=("${fonts[@]}")
fi
for p in "${wanted[@]}"; do
  grep -qE "(^|[ ,|])$p( |,|$)" <<<"$depends" || fail "Depends lacks $p: $depends"
done

# ---- The self-test ----

mkdir -m 700 "$work/home" "$work/config" "$work/runtime"
as_user=(env HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime")
status=0
selftest=$(cd "$work" && "${as_user[@]}" /usr/bin/zivra --selftest 2>&1) || status=$?
[ "$status" -eq 0 ] || fail "zivra --selftest ended with $status: $selftest"
if [ "$(wc -l <<<"$selftest")" -ne 4 ] || [ "$(grep -c '^OK ' <<<"$selftest")" -ne 3 ] ||
  [ "$(tail -n1 <<<"$selftest")" != "ВСЁ ОК" ]; then
  fail "unexpected self-test output: $selftest"
fi

# ---- Browser mode from /usr/bin/zivra ----

# A display of its own, so that the start-up asks the window module for the
# web view's version: an answer proves the module was found beside the
# program in /usr/lib/zivra. The stand-in browser records its arguments.
xvfb-run -a -s "-nolisten tcp" "${as_user[@]}" \
  PATH="$top/tests/page/stand-in:$PATH" ZIVRA_STANDIN_ARGS="$work/browser-args" \
  /usr/bin/zivra --window=browser --state "$work/v.bin" >"$work/program.out" 2>&1 9>&- &
session_pid=$!
for _ in $(seq 200); do
  [ -e "$work/browser-args" ] && break
  kill -0 "$session_pid" 2>/dev/null || { program_report; fail "the program ended without starting a browser"; }
  sleep 0.1
done
[ -e "$work/browser-args" ] || { program_report; fail "no browser was started within 20 s"; }
# A browser that ends within two seconds looks to the program like one that
# handed its window to another copy, which it reports in a box; this one
# lives longer, as a window the user reads.
sleep 3 &
lifetime=$!
browser_pid=$(cat "$work/browser-args.pid")
program_pid=$(ps -o ppid= -p "$browser_pid" | tr -d ' ')
exe=$(readlink "/proc/$program_pid/exe")
[ "$exe" = /usr/lib/zivra/zivra ] || fail "the browser's parent runs $exe, not /usr/lib/zivra/zivra"
grep -q '^WebKitGTK: [0-9]' "$work/program.out" || { program_report; fail "the window module was not found"; }

app=$(tr '\0' '\n' <"$work/browser-args" | sed -n 's/^--app=//p')
[[ $app == file:///* ]] || fail "--app= is not a file address: $app"
# The address escapes as %XX whatever is not plainly safe in a path.
launch=${app#file://}
launch=$(printf '%b' "${launch//%/\\x}")
page=$(sed -n 's/.*location\.replace("\([^"]*\)").*/\1/p' "$launch")
[[ $page =~ ^http://127\.0\.0\.1:[0-9]+/#k=[0-9a-f]+$ ]] || fail "the launch page forwards to $page"
curl -fsS --max-time 10 -o "$work/page.html" "$page" || fail "the page at $page does not answer"
grep -qi '<html' "$work/page.html" || fail "$page answered with no page"

# Closing the browser ends the program, its server with it.
wait "$lifetime"
kill "$browser_pid"
rm -f "$work/browser-args.pid"
status=
for _ in $(seq 200); do
  kill -0 "$session_pid" 2>/dev/null || { status=0; wait "$session_pid" || status=$?; break; }
  sleep 0.1
done
[ -n "$status" ] || { program_report; fail "the program kept running after its browser ended"; }
[ "$status" -eq 0 ] || { program_report; fail "the program ended with $status"; }
session_pid=
program_pid=
if curl -fsS --max-time 5 -o /dev/null "$page" 2>/dev/null; then fail "$page still answers after the program ended"; fi
echo "install_test: passed"
