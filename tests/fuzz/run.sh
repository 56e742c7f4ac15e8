#!/bin/sh
# Builds the MQTT packet-codec fuzz target with clang into the directory $1, runs it for $2 seconds (default 60)
# starting from tests/fuzz/corpus, then replays every input in tests/fuzz/regressions. Exits non-zero on a crash.
set -eu

if [ $# -lt 1 ]; then
    echo "usage: $0 build-directory [seconds]" >&2
    exit 2
fi
build=$1
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)

cmake -S "$here" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j8 --target MQTTPacket_fuzz

# New inputs go to the build directory; the seeds in the source tree are only read.
mkdir -p "$build/corpus" "$build/artifacts"
"$build/MQTTPacket_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/artifacts/" -print_final_stats=1 "$build/corpus" "$here/corpus"

regressions=$(find "$here/regressions" -type f ! -name '.*' | sort)
if [ -n "$regressions" ]; then
    # shellcheck disable=SC2086 # one argument per file
    "$build/MQTTPacket_fuzz" -runs=1 $regressions
fi
echo "fuzz run and regression replay passed"
