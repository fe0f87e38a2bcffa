#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite:
# the Linux suite, then the Windows builds with their tests under wine.
#   tools/run-tests.sh             normal build in build/, then build-windows/
#   tools/run-tests.sh --sanitize  AddressSanitizer + UBSan build in build-asan/
#                                  (the Linux suite only)
#   Q417_LINUX_ONLY=1 leaves out the Windows builds.
#   Q417_JOBS=N limits the parallel build jobs and tests (default: by core count).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh

build=build
extra=()
if [ "${1:-}" = "--sanitize" ]; then
  build=build-asan
  extra=(-DQ417_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
fi
jobs=${Q417_JOBS:-$(nproc)}
# Most tests wait on a real serial exchange rather than on the CPU, so they
# run well beyond one per core unless a limit is given.
test_jobs=${Q417_JOBS:-$((jobs < 4 ? 8 : jobs * 2))}
cmake -S . -B "$build" "${extra[@]}"
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j "$test_jobs"

if [ "$build" = build ] && [ -z "${Q417_LINUX_ONLY:-}" ]; then
  echo "== the Windows builds and their tests under wine"
  tools/build-windows.sh
fi
