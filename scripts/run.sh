#!/usr/bin/env bash
# Builds the program and the local messaging server, starts the server on the
# address the program signs in to by default, and runs the program in its
# default window mode. Extra arguments go to the program, for example
#   scripts/run.sh --state /tmp/second.bin --window=browser
# to start a second copy with its own vault beside the first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build >/dev/null

listen=127.0.0.1:8787
server_pid=
if ! (exec 3<>/dev/tcp/127.0.0.1/8787) 2>/dev/null; then
  mkdir -p build/devserver-data
  build/zivra-devserver --listen "$listen" --db build/devserver-data/devserver.db &
  server_pid=$!
  trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null' EXIT
  for _ in $(seq 50); do
    (exec 3<>/dev/tcp/127.0.0.1/8787) 2>/dev/null && break
    sleep 0.1
  done
fi
build/zivra "$@"
