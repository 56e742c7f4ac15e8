#!/usr/bin/env bash
# Builds Quillmark twice (plain, and with AddressSanitizer and UndefinedBehaviorSanitizer), runs the whole test
# suite on both, and runs the fuzz targets for a bounded time each. Installs what it needs from Debian's packages.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh cmake g++ make libgtest-dev libssl-dev clang libclang-rt-dev mosquitto mosquitto-clients python3-paho-mqtt

jobs=$(nproc)
fuzz_seconds=${QUILLMARK_FUZZ_SECONDS:-60}

echo "=== plain build ==="
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMARK_TESTS=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 900

echo "=== sanitizer build ==="
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQUILLMARK_SANITIZE=ON -DQUILLMARK_TESTS=ON >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 1800

if [ -x tests/fuzz/run.sh ]; then
    echo "=== fuzz targets (${fuzz_seconds}s each) ==="
    tests/fuzz/run.sh build-fuzz "$fuzz_seconds"
fi
echo "All test runs passed."
