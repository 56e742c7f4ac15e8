#!/usr/bin/env bash
# Builds the broker (build/quillmark, with its message catalogue beside it) and runs it in the foreground. Installs
# the build's own needs from Debian's packages when they are missing. Arguments go to the broker unchanged.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ make libssl-dev)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    sudo_cmd=""
    [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi

# Only the broker: the tests (and GoogleTest) are the test command's business.
cmake -S . -B build -DQUILLMARK_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target quillmark
exec ./build/quillmark "$@"
