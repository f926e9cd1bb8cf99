#!/usr/bin/env bash
# The long delivery run, outside the test command: two installs chatting
# through a proxy that spoils 15% of requests, and a third one's receiving
# program killed 200 times while it catches up (tests/soak/delivery_soak.cpp).
#   scripts/soak-delivery.sh [MINUTES] [extra options of delivery_soak...]
# MINUTES defaults to 30; 2 is a smoke run. Builds in build-soak (or
# $ZIVRA_SOAK_BUILD), prints the figures, and fails on any lost, duplicated,
# undecryptable or dishonestly failed message.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-30}
shift || true
dir=${ZIVRA_SOAK_BUILD:-build-soak}
jobs=${ZIVRA_SOAK_JOBS:-3}
cmake -S . -B "$dir" -G Ninja -DZIVRA_BENCHMARKS=OFF >/dev/null
cmake --build "$dir" --target delivery_soak zivra-devserver -- -j"$jobs"
exec "$dir/delivery_soak" --minutes "$minutes" "$@"
