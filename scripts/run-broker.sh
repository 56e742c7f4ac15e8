#!/usr/bin/env bash
# Builds the broker (build/quillmark, with its message catalogue beside it) and runs it in the foreground. Installs
# the build's own needs from Debian's packages when they are missing. Arguments go to the broker unchanged.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh cmake g++ make libssl-dev

# Only the broker: the tests (and GoogleTest) are the test command's business.
cmake -S . -B build -DQUILLMARK_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target quillmark
exec ./build/quillmark "$@"
