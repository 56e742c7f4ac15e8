#!/usr/bin/env bash
# Builds Quillmark twice (plain, and with AddressSanitizer and UndefinedBehaviorSanitizer), runs the whole test
# suite on both, and runs the fuzz targets for a bounded time. Installs what it needs from Debian's packages.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh cmake g++ make libgtest-dev libssl-dev clang libclang-rt-dev mosquitto mosquitto-clients python3-paho-mqtt redis-server strace
# The fleet test's cluster: node and npm (Debian's unless the machine has its own), then its npm packages, cached
# in scale/.deps. Without a registry the fleet test says so and is skipped.
command -v node >/dev/null || scripts/install-packages.sh nodejs
command -v npm >/dev/null || scripts/install-packages.sh npm
scale/install.sh || echo "The cluster's npm packages could not be installed: the fleet test will be skipped."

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
    echo "=== fuzz targets (${fuzz_seconds}s each at most, shared as tests/fuzz/run.sh says) ==="
    tests/fuzz/run.sh build-fuzz "$fuzz_seconds"
fi
echo "All test runs passed."
