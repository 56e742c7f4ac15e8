#!/bin/sh
# Builds the fuzz targets with clang into the directory $1 and runs each for $2 seconds (default 60): the MQTT
# packet codec from tests/fuzz/corpus, and the outbound bridge-client path (a remote broker answering with the
# fuzzer's bytes) from tests/fuzz/corpus-bridge; then replays every input in tests/fuzz/regressions and
# tests/fuzz/regressions-bridge against its target. Exits non-zero on a crash.
set -eu

if [ $# -lt 1 ]; then
    echo "usage: $0 build-directory [seconds]" >&2
    exit 2
fi
build=$1
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)

cmake -S "$here" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j8 --target MQTTPacket_fuzz BridgeOut_fuzz

# run TARGET SEEDS REGRESSIONS: new inputs go to the build directory; the seeds in the source tree are only read.
run() {
    target=$1
    mkdir -p "$build/corpus-$target" "$build/artifacts-$target"
    echo "--- $target for ${seconds}s"
    "$build/$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$build/artifacts-$target/" -print_final_stats=1 "$build/corpus-$target" "$here/$2"
    regressions=""
    [ -d "$here/$3" ] && regressions=$(find "$here/$3" -type f ! -name '.*' | sort)
    if [ -n "$regressions" ]; then
        # shellcheck disable=SC2086 # one argument per file
        "$build/$target" -runs=1 $regressions
    fi
}
run MQTTPacket_fuzz corpus regressions
run BridgeOut_fuzz corpus-bridge regressions-bridge
echo "fuzz runs and regression replays passed"
