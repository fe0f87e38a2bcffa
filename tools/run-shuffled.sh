#!/usr/bin/env bash
# Runs one GoogleTest binary in random order, three times over, in parallel
# shards (each shard one process): a test that leans on what an earlier one
# left behind fails here.
#   tools/run-shuffled.sh BINARY [SHARDS]
set -uo pipefail
binary=$1
shards=${2:-1}
seed=${GTEST_RANDOM_SEED:-$(( (RANDOM % 9999) + 1 ))}
logdir=$(mktemp -d)
pids=()
for ((i = 0; i < shards; i++)); do
  GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i \
    "$binary" --gtest_shuffle --gtest_random_seed="$seed" --gtest_repeat=3 \
    >"$logdir/shard$i.log" 2>&1 &
  pids+=($!)
done
failed=0
for ((i = 0; i < shards; i++)); do
  if ! wait "${pids[$i]}"; then
    failed=1
    echo "--- $(basename "$binary") shard $i of $shards failed (seed $seed):"
    grep -E '^\[  FAILED  \]|Failure' "$logdir/shard$i.log" | sort | uniq | head -40
  fi
done
[ $failed -eq 0 ] && echo "$(basename "$binary"): $shards shard(s), shuffled (seed $seed), 3 repeats: passed"
rm -rf "$logdir"
exit $failed
