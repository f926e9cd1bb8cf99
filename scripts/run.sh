#!/usr/bin/env bash
# Builds the program, its modules and the local messaging server (nothing
# else: the tests are scripts/test.sh's), starts the server on the address
# the program signs in to by default, and runs the program in its default
# window mode. The script ends with the program's exit code, which is not
# zero when, for one, there is no display to show a window on. Extra
# arguments go to the program, for example
#   scripts/run.sh --state /tmp/second.bin --window=browser
# to start a second copy with its own vault beside the first.
#
# A server this script started serves every copy of the program, whichever
# started them: when its own copy ends, the script waits until no copy of the
# program runs any more and only then stops the server (Ctrl-C stops it at
# once). When a server already listens there, it is used and left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target zivra-installable

listen=127.0.0.1:8787
server_pid=

# How many copies of the program run now, from any build folder of this tree
# or installed: they all sign in to the same default server. A program
# rebuilt while it runs shows as "... (deleted)".
running_copies() {
  local count=0 link
  while IFS= read -r link; do
    case ${link% (deleted)} in
      "$PWD"/build*/zivra | /usr/lib/zivra/zivra) count=$((count + 1)) ;;
    esac
  done < <(find /proc -mindepth 2 -maxdepth 2 -name exe -printf '%l\n' 2>/dev/null)
  echo "$count"
}

if ! (exec 3<>/dev/tcp/127.0.0.1/8787) 2>/dev/null; then
  mkdir -p build/devserver-data
  build/zivra-devserver --listen "$listen" --db build/devserver-data/devserver.db &
  server_pid=$!
  trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null' EXIT
  # Without these a signal would end the script without its EXIT trap.
  trap 'exit 130' INT
  trap 'exit 143' TERM HUP
  for _ in $(seq 50); do
    (exec 3<>/dev/tcp/127.0.0.1/8787) 2>/dev/null && break
    sleep 0.1
  done
fi

status=0
build/zivra "$@" || status=$?
if [ -n "$server_pid" ] && [ "$(running_copies)" -gt 0 ]; then
  echo "zivra-devserver keeps serving the copies of the program still running;" \
    "it stops when the last one ends (Ctrl-C stops it now)." >&2
  while [ "$(running_copies)" -gt 0 ] && kill -0 "$server_pid" 2>/dev/null; do sleep 1; done
fi
exit "$status"
