#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: under
# ThreadSanitizer (concurrency tests), under AddressSanitizer with
# UndefinedBehaviorSanitizer (unit and integration tests), and in the normal
# build (everything, page tests included); from the normal build the Debian
# package is made, installed, started and removed, and each fuzz target runs
# briefly under libFuzzer (scripts/fuzz.sh). Last, the Windows program is
# cross-built and its tests run under Wine (scripts/test-windows.sh).
#
# Each sanitizer build makes only what runs under it: the test programs (for
# ThreadSanitizer only the files holding concurrency tests) and the programs
# they start, never the benchmarks, which the normal build compiles once.
# Each phase prints a line with the time, so a slow one shows in the log.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
phase() {
  local spent=$((SECONDS - start))
  printf '==== %s  (%s UTC, %d:%02d since the start)\n' "$1" "$(date -u +%H:%M:%S)" $((spent / 60)) $((spent % 60))
}

phase "packages and the layer check"
scripts/install-deps.sh
scripts/check-layers.sh
jobs=$(nproc)
# Most tests spend their time waiting: for the program's 2-second poll, a
# server or a browser. On 2 cores, the integration tests two at a time kept
# the cores busy an eighth of the time (353 s); six at a time took 118 s.
# More than 12 at once only crowds a big machine.
test_jobs=$(( jobs * 3 < 12 ? jobs * 3 : 12 ))

phase "ThreadSanitizer build"
cmake -S . -B build-tsan -G Ninja -DZIVRA_SANITIZE=thread -DZIVRA_BENCHMARKS=OFF -DZIVRA_WITH_WEBKIT=OFF \
  -DZIVRA_WITH_DESKTOP=OFF >/dev/null
cmake --build build-tsan --target zivra-tests
phase "ThreadSanitizer tests"
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp" ctest --test-dir build-tsan -j "$test_jobs" --output-on-failure -R Concurrent --no-tests=ignore

phase "AddressSanitizer and UndefinedBehaviorSanitizer build"
cmake -S . -B build-asan -G Ninja -DZIVRA_SANITIZE=address,undefined -DZIVRA_BENCHMARKS=OFF >/dev/null
cmake --build build-asan --target zivra-tests
phase "AddressSanitizer and UndefinedBehaviorSanitizer tests"
ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -j "$test_jobs" --output-on-failure -LE page

phase "normal build"
scripts/build.sh build
phase "package test"
# The package is made from the normal build: what it proves is the package's
# contents and the installed program, not a second compilation.
ZIVRA_PACKAGE_BUILD=build tests/package/install_test.sh  # built, installed, started as a user would, removed
phase "fuzz targets"
scripts/fuzz.sh
phase "tests of the normal build, page tests included"
npm --prefix tests/page ci --no-audit --no-fund --loglevel=error
ctest --test-dir build -j "$test_jobs" --output-on-failure

# The Windows program, built with mingw-w64 and tested under Wine.
phase "Windows build and its tests under Wine"
scripts/test-windows.sh
phase "done"
