#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: under
# ThreadSanitizer (concurrency tests), under AddressSanitizer with
# UndefinedBehaviorSanitizer (unit and integration tests), and in the normal
# build (everything, page tests included); beside the normal build the Debian
# package is built, installed, started and removed, and each fuzz target runs
# briefly under libFuzzer (scripts/fuzz.sh). Last, the Windows program is
# cross-built and its tests run under Wine (scripts/test-windows.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/check-layers.sh
jobs=$(nproc)

# Only the test programs that hold concurrency tests are built under TSan.
cmake -S . -B build-tsan -G Ninja -DZIVRA_SANITIZE=thread -DZIVRA_BENCHMARKS=OFF -DZIVRA_WITH_WEBKIT=OFF >/dev/null
mapfile -t tsan_targets < <(grep -l 'Concurrent' tests/*_test.cpp | xargs -n1 basename | sed 's/\.cpp$//')
cmake --build build-tsan --target "${tsan_targets[@]}"
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp" ctest --test-dir build-tsan -j "$jobs" --output-on-failure -R Concurrent --no-tests=ignore

scripts/build.sh build-asan -DZIVRA_SANITIZE=address,undefined -DZIVRA_BENCHMARKS=OFF
ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure -LE page

scripts/build.sh build
tests/package/install_test.sh  # the .deb built, installed, started as a user would, removed
npm --prefix tests/page ci --no-audit --no-fund --loglevel=error
scripts/fuzz.sh
ctest --test-dir build -j "$jobs" --output-on-failure

# The Windows program, built with mingw-w64 and tested under Wine.
scripts/test-windows.sh
