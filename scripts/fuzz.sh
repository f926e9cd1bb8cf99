#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang's libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer (in build-fuzz) and runs
# them.
#   scripts/fuzz.sh                  every target briefly (about 20 s each, several at a time)
#   scripts/fuzz.sh --long SECONDS [TARGET...]
#                                    a campaign of that length per target, its
#                                    corpus kept in build-fuzz/campaign/TARGET
# Each run starts from the target's seeds in fuzz/corpus/TARGET and its
# regression inputs in fuzz/regressions/TARGET. A crash input is minimised
# and kept under fuzz/regressions/TARGET/, and the run fails.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=20
campaign=0
if [ "${1:-}" = "--long" ]; then
  seconds=${2:?"--long needs a number of seconds"}
  campaign=1
  shift 2
fi
# Cores to use, for the build and for targets running side by side.
# A campaign runs every target at once; the short runs at most four at a
# time, so they stay out of the way of a busy machine's other work.
jobs=${ZIVRA_FUZZ_JOBS:-$(nproc)}
parallel=$(( campaign == 1 ? jobs : (jobs < 4 ? jobs : 4) ))

# clang 16 and its libFuzzer runtime, from Debian's packages.
missing=()
for p in clang-16 libclang-rt-16-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build=build-fuzz
CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DZIVRA_FUZZ=ON -DZIVRA_SANITIZE=address,undefined \
  -DZIVRA_BENCHMARKS=OFF -DZIVRA_WITH_WEBKIT=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
mapfile -t targets < <(ls fuzz/*_fuzz.cpp | xargs -n1 basename | sed 's/_fuzz\.cpp$//')
[ $# -gt 0 ] && targets=("$@")
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# One target: runs it, then minimises and keeps any crash input it left.
run_one() {
  local t=$1 work="$build/runs/$t"
  rm -rf "$work" && mkdir -p "$work/artifacts"
  local corpus=("$work/corpus")
  mkdir -p "$work/corpus"
  if [ "$campaign" -eq 1 ]; then
    corpus=("$build/campaign/$t")
    mkdir -p "${corpus[0]}"
  fi
  local seeds=("fuzz/corpus/$t")
  [ -d "fuzz/regressions/$t" ] && seeds+=("fuzz/regressions/$t")
  local extra=()
  # The loopback server's threads allocate while the client waits, so the
  # per-input leak check would scan after nearly every input (a quarter of
  # the speed); leaks are still checked when the run ends.
  [ "$t" = loopback ] && extra+=(-detect_leaks=0)
  local status=0
  "$build/fuzz_$t" "${corpus[@]}" "${seeds[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=3072 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$work/artifacts/" "${extra[@]}" >"$work/log" 2>&1 || status=$?
  local last
  last=$(grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE)' "$work/log" | tail -1 || true)
  echo "$t: ${last:-no progress line}"
  for crash in "$work"/artifacts/*; do
    [ -e "$crash" ] || continue
    # A slow unit is a report, not a fault. A time-out is kept only when the
    # input is slow again on its own: on a starved machine any input can
    # overrun once.
    case "$(basename "$crash")" in slow-unit-*) continue ;; esac
    if "$build/fuzz_$t" -timeout=10 -runs=1 "$crash" >"$work/replay.log" 2>&1; then
      echo "$t: $(basename "$crash") does not happen again on its own; not kept (log: $work/log)"
      continue
    fi
    mkdir -p "fuzz/regressions/$t"
    local kept="fuzz/regressions/$t/$(basename "$crash")"
    "$build/fuzz_$t" -minimize_crash=1 -max_total_time=30 -exact_artifact_path="$kept" "$crash" \
      >"$work/minimise.log" 2>&1 || true
    [ -e "$kept" ] || cp "$crash" "$kept"
    echo "$t: crash kept as $kept (log: $work/log)"
    status=1
  done
  return "$status"
}

failed=0
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || failed=1; done
  run_one "$t" &
done
while [ "$(jobs -rp | wc -l)" -gt 0 ]; do wait -n || failed=1; done
wait || failed=1
if [ "$failed" -ne 0 ]; then
  echo "fuzzing found faults; see above" >&2
  exit 1
fi
