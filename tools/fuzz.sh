#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs a fuzzing
# session on each.
#
#   tools/fuzz.sh [--seconds N] [--jobs N] [--merge] [TARGET ...]
#
#   TARGET       reply, config (default: both, one after the other)
#   --seconds N  time per target (default 600)
#   --jobs N     fuzzing processes per target (default 1; more runs libFuzzer's
#                fork mode, which carries on past a crash and collects them all)
#   --merge      afterwards, add the inputs that reach new code to the
#                checked-in corpus tests/fuzz/corpus/TARGET, minimised
#
# Each target starts from its checked-in corpus; what it finds goes to
# build-fuzz/corpus/TARGET, crashes to build-fuzz/artifacts/TARGET/. Exits 1
# when any input crashed. Reproduce one with
#   build-fuzz/bin/TARGET_fuzzer build-fuzz/artifacts/TARGET/crash-...
# or, in the ordinary build, build/bin/TARGET_fuzz_replay FILE.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
jobs=1
merge=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --merge) merge=1; shift ;;
    reply|config) targets+=("$1"); shift ;;
    *) echo "usage: tools/fuzz.sh [--seconds N] [--jobs N] [--merge] [reply|config ...]" >&2; exit 2 ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=(reply config)

tools/install-deps.sh fuzz
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DQ417_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]/%/_fuzzer}"

export QT_QPA_PLATFORM=offscreen
crashed=0
for t in "${targets[@]}"; do
  corpus=build-fuzz/corpus/$t
  artifacts=build-fuzz/artifacts/$t
  mkdir -p "$corpus" "$artifacts"
  args=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1
        -artifact_prefix="$artifacts/")
  if [ "$jobs" -gt 1 ]; then
    args+=(-fork="$jobs" -ignore_crashes=1)
  fi
  echo "== fuzzing $t for ${seconds}s with $jobs process(es)"
  log=build-fuzz/fuzz-$t.log
  status=0
  build-fuzz/bin/"$t"_fuzzer "${args[@]}" "$corpus" "tests/fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  grep -E '^#[0-9]+: cov:|^#[0-9]+.*DONE|^stat::|^Done' "$log" | tail -n 8 || true
  if [ "$status" -ne 0 ] || ls "$artifacts" | grep -q .; then
    echo "!! $t: inputs that failed are in $artifacts (log: $log)" >&2
    crashed=1
  fi
  if [ "$merge" -eq 1 ]; then
    build-fuzz/bin/"$t"_fuzzer -merge=1 "tests/fuzz/corpus/$t" "$corpus" >/dev/null 2>&1
    echo "   corpus tests/fuzz/corpus/$t: $(ls "tests/fuzz/corpus/$t" | wc -l) inputs"
  fi
done
exit $crashed
