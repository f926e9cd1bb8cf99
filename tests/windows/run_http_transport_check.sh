#!/usr/bin/env bash
# Builds tests/windows/http_transport_winhttp_check.cpp with mingw-w64 and runs
# it under Wine against servers on this machine's loopback: a zivra-devserver
# from the Linux build, the same over HTTPS with a self-signed certificate, a
# refused port, a socket that never answers and a server that redirects (and
# serves a large body each way).
#
#   tests/windows/run_http_transport_check.sh [LINUX_BUILD_DIR]   (default: build)
#
# Needs g++-mingw-w64-x86-64-posix, wine64, python3 and openssl. Everything it
# makes (the program, the certificate, its own Wine prefix) goes under
# build-windows-check/ in the source tree.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
linux_build=$(cd "${1:-$root/build}" && pwd)
out=$root/build-windows-check
mkdir -p "$out"

wine=${WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
wineserver=${WINESERVER:-$(command -v wineserver || echo /usr/lib/wine/wineserver64)}
export WINEPREFIX=${WINEPREFIX:-$out/wineprefix} WINEDEBUG=${WINEDEBUG:--all} WINESERVER=$wineserver

# -iquote, not -I: src/bridge/rpc.h would otherwise stand in for the system's <rpc.h>
# that <windows.h> includes.
x86_64-w64-mingw32-g++-posix -std=c++23 -O1 -Wall -Wextra -iquote "$root/src" \
  "$root/tests/windows/http_transport_winhttp_check.cpp" "$root/src/server/http_transport_winhttp.cpp" "$root/src/core/text.cpp" \
  -lwinhttp -static -o "$out/http_transport_winhttp_check.exe"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "$wineserver" -k 2>/dev/null || true
}
trap cleanup EXIT

# Starts a devserver with the given options and sets the variable named first
# to its base address. It runs in this shell, not in a command substitution,
# so that cleanup knows its process.
start_devserver() {
  local var=$1 log=$2; shift 2
  "$linux_build/zivra-devserver" --listen 127.0.0.1:0 "$@" >"$log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    local base
    base=$(grep -o 'https\?://[^ ]*' "$log" | head -1 || true)
    if [ -n "$base" ]; then printf -v "$var" '%s' "$base"; return; fi
    sleep 0.1
  done
  echo "zivra-devserver did not start:" >&2; cat "$log" >&2; exit 1
}

start_devserver plain "$out/devserver.log"

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -keyout "$out/untrusted.key" -out "$out/untrusted.pem" >/dev/null 2>&1
start_devserver tls "$out/devserver-tls.log" --tls-cert "$out/untrusted.pem" --tls-key "$out/untrusted.key"

# The silent socket, the redirector and a port nobody listens on. Their ports
# come through a file that must not hold a former run's.
rm -f "$out/helpers.txt"
python3 - "$plain" >"$out/helpers.txt" 2>"$out/helpers.log" <<'PY' &
import socket, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

target = sys.argv[1]
silent = socket.socket(); silent.bind(("127.0.0.1", 0)); silent.listen(16)
held = []
def hold():
    while True:
        held.append(silent.accept()[0])  # accepted, never answered
threading.Thread(target=hold, daemon=True).start()

# Redirects everything but /big (a megabyte of "x") and /length (the size of
# the body it was sent).
class Redirect(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self, status, body, extra=()):
        self.send_response(status)
        for name, value in extra: self.send_header(name, value)
        self.send_header("Content-Length", str(len(body))); self.end_headers(); self.wfile.write(body)
    def do_GET(self):
        if self.path == "/big": return self.answer(200, b"x" * (1 << 20))
        self.answer(302, b"redirect", [("Location", target + self.path)])
    def do_POST(self):
        got = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/length": return self.answer(200, str(len(got)).encode())
        self.do_GET()
    def log_message(self, *a): pass
redirector = ThreadingHTTPServer(("127.0.0.1", 0), Redirect)
threading.Thread(target=redirector.serve_forever, daemon=True).start()

free = socket.socket(); free.bind(("127.0.0.1", 0)); refused = free.getsockname()[1]; free.close()
print(silent.getsockname()[1], redirector.server_address[1], refused, flush=True)
while True: time.sleep(3600)
PY
pids+=($!)
for _ in $(seq 100); do [ -s "$out/helpers.txt" ] && break; sleep 0.1; done
read -r silent_port redirect_port refused_port <"$out/helpers.txt"

"$wine" "$out/http_transport_winhttp_check.exe" "$plain" "http://127.0.0.1:$refused_port" \
  "http://127.0.0.1:$silent_port" "http://127.0.0.1:$redirect_port" "$tls"
