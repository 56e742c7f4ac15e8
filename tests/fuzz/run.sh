#!/bin/sh
# Builds the fuzz targets with clang into the directory $1 and runs each of them for its share of $2 seconds
# (default 60), starting from its seed corpus, then replays every input kept in its regressions directory.
# Exits non-zero on a crash.
#
# Each target below is "name seeds regressions share max_len": the seeds and regressions directories under
# tests/fuzz, the share in tenths of the time given, and the longest input tried.
set -eu

if [ $# -lt 1 ]; then
    echo "usage: $0 build-directory [seconds]" >&2
    exit 2
fi
build=$1
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)

targets="MQTTPacket_fuzz corpus regressions 10 4096
MQTTSPacket_fuzz mqtts-corpus mqtts-regressions 5 4096
MQTTSProtocol_fuzz gateway-corpus gateway-regressions 10 4096
BridgeOut_fuzz corpus-bridge regressions-bridge 5 4096"

names=$(echo "$targets" | awk '{print $1}')
cmake -S "$here" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
# shellcheck disable=SC2086 # one target per word
cmake --build "$build" -j6 --target $names

echo "$targets" | while read -r name seeds regressions share max_len; do
    share_seconds=$((seconds * share / 10))
    [ "$share_seconds" -ge 1 ] || share_seconds=1
    echo "=== $name (${share_seconds}s)"
    # New inputs go to the build directory; the seeds in the source tree are only read.
    mkdir -p "$build/$name.corpus" "$build/$name.artifacts"
    "$build/$name" -max_total_time="$share_seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$build/$name.artifacts/" -print_final_stats=1 "$build/$name.corpus" "$here/$seeds"
    if [ -d "$here/$regressions" ]; then
        found=$(find "$here/$regressions" -type f ! -name '.*' | sort)
        if [ -n "$found" ]; then
            # shellcheck disable=SC2086 # one argument per file
            "$build/$name" -runs=1 $found
        fi
    fi
done
echo "fuzz runs and regression replays passed"
