#!/usr/bin/env bash
# Builds and runs every test: the whole suite under AddressSanitizer with UndefinedBehaviorSanitizer,
# then the tests of threaded code under ThreadSanitizer. The second stage runs whatever the first
# gave, so that one failure hides nothing of the other; the script says how each stage ended and
# exits non-zero when either failed.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=$(nproc)

# Each stage is one chain of commands: a stage runs as the condition of an `if`, where a failing
# command would not stop it on its own.
asan_stage() {
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARNEL_SANITIZE=address -DQUARNEL_BUILD_BENCH=OFF &&
    cmake --build build/asan -j "$jobs" &&
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir build/asan --output-on-failure -j "$jobs"
}

tsan_stage() {
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARNEL_SANITIZE=thread \
    -DQUARNEL_BUILD_BENCH=OFF -DQUARNEL_THREADED_TESTS_ONLY=ON &&
    cmake --build build/tsan -j "$jobs" &&
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
      ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L threaded --no-tests=ignore
}

failed=0
summary=()
for stage in "asan_stage:whole suite under AddressSanitizer" "tsan_stage:threaded tests under ThreadSanitizer"; do
  if "${stage%%:*}"; then
    summary+=("test.sh: ${stage#*:}: passed")
  else
    summary+=("test.sh: ${stage#*:}: FAILED")
    failed=1
  fi
done
printf '%s\n' "${summary[@]}"
exit "$failed"
