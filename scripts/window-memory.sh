#!/bin/sh
# What the embedded window costs in memory: starts the built program on a
# virtual display (Xvfb, as the window tests run it), with a fresh home and
# no server behind it, waits while the page loads and settles on its sign-in
# screen, then prints the resident and proportional set size of the program
# and of every process under it (WebKit's web and network processes), and
# their total. PSS shares each shared page out between the processes using
# it, so its total is what the whole window adds to the machine.
#
#   scripts/window-memory.sh [build folder] [seconds to settle]
#
# The build folder defaults to build/ and must hold the program and its
# window module; the settle time defaults to 15 seconds.
set -eu

build=${1:-build}
settle=${2:-15}
[ -x "$build/zivra" ] || { echo "no program at $build/zivra" >&2; exit 1; }
command -v Xvfb >/dev/null || { echo "Xvfb is missing" >&2; exit 1; }

work=$(mktemp -d)
xvfb=
program=
cleanup() {
  [ -n "$program" ] && kill "$program" 2>/dev/null && wait "$program" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Xvfb writes the display number it took once it is ready.
Xvfb -displayfd 3 -screen 0 1280x1000x24 -nolisten tcp 3>"$work/display" </dev/null >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }

mkdir -p "$work/cfg" "$work/run"
chmod 700 "$work/run"
env -i HOME="$work" XDG_CONFIG_HOME="$work/cfg" XDG_RUNTIME_DIR="$work/run" PATH=/usr/bin:/bin \
  DISPLAY=":$(cat "$work/display")" "$build/zivra" -window webview2 >"$work/out.txt" 2>&1 &
program=$!
sleep "$settle"
kill -0 "$program" 2>/dev/null || { echo "the program ended:" >&2; cat "$work/out.txt" >&2; exit 1; }

# The program and everything under it, parents first.
tree() {
  echo "$1"
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do tree "$child"; done
}

# Both figures in kB, from the kernel's roll-up of the process's mappings.
figure() {
  awk -v key="$2:" '$1 == key { print $2 }' /proc/"$1"/smaps_rollup 2>/dev/null || echo 0
}

row() { awk -v n="$1" -v r="$2" -v p="$3" 'BEGIN { printf "%-28s %10.1f %10.1f\n", n, r / 1024, p / 1024 }'; }

printf '%-28s %10s %10s\n' process "RSS MB" "PSS MB"
rss_total=0
pss_total=0
for pid in $(tree "$program"); do
  name=$(tr '\0' ' ' </proc/"$pid"/cmdline 2>/dev/null | awk '{ n = split($1, p, "/"); print p[n] }')
  rss=$(figure "$pid" Rss)
  pss=$(figure "$pid" Pss)
  [ -n "$rss" ] || continue
  rss_total=$((rss_total + rss))
  pss_total=$((pss_total + pss))
  row "$name ($pid)" "$rss" "$pss"
done
row total "$rss_total" "$pss_total"
