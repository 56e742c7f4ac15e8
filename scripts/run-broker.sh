#!/usr/bin/env bash
# Builds the broker (build/quillmark, with its message catalogue beside it) and the password tool
# (build/quillmark_passwd), and runs the broker in the foreground. Installs
# the build's own needs from Debian's packages when they are missing. Arguments go to the broker unchanged.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh cmake g++ make libssl-dev

# Only the broker and its tool: the tests (and GoogleTest) are the test command's business.
cmake -S . -B build -DQUILLMARK_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target quillmark quillmark_passwd
exec ./build/quillmark "$@"
