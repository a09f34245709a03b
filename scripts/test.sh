#!/usr/bin/env bash
# Installs what the tests need, builds everything under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh

echo "==> Checking the C++ formatting (.clang-format)"
bash scripts/check-format.sh

echo "==> Checking the browser code's types and layout (tsc, Prettier)"
bash scripts/check-web.sh

jobs="$(nproc)"
echo "==> Building the test build (build-asan/, ASan + UBSan)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DORVO_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j"$jobs"

echo "==> Running the tests"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir build-asan --output-on-failure -j"$jobs"

echo "==> Building the concurrency tests under ThreadSanitizer (build-tsan/)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DORVO_SANITIZE=thread >/dev/null
# The backend too: the restart suite runs the real one under the server.
cmake --build build-tsan -j"$jobs" --target orvo_assistance_ui orvo_assistance_server concurrency_tests \
  backend_concurrency_tests

echo "==> Running the concurrency tests under ThreadSanitizer"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp}"
ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L concurrency

echo "==> Fuzzing each libFuzzer target for 30 s (build-fuzz/, clang, ASan + UBSan)"
bash bench/fuzz.sh 30
