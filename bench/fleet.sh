#!/usr/bin/env bash
# The fleet benchmark: builds Quillmark (Release, in build-bench/), installs the cluster (scale/install.sh) and runs
# bench/fleet.py: three edges bridged to three Aedes nodes over one Redis beside the same load sent straight to
# the cluster. Options go to fleet.py (--duration S, --rate MSG_PER_S per publisher, --rounds N). Loopback only.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j6 --target quillmark >/dev/null
mkdir -p bench/results
results="bench/results/fleet-$(date +%Y%m%d-%H%M%S).jsonl"
/usr/bin/python3 bench/fleet.py --binary "$PWD/build-bench/quillmark" --results "$results" "$@"
echo "Results: $results"
