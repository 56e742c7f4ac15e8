#!/usr/bin/env bash
# The broker benchmark in one command: builds Quillmark (Release) and the load generator, starts Quillmark and
# mosquitto on free loopback ports with the same limits, runs every scenario against both in turn (A B A B ...),
# prints each run's figures and the medians with their spread, and writes the results under bench/results/. Each
# broker runs pinned to one of the CPUs this script may use, the load generator on the others (see below).
#
#   bench/run.sh [--smoke] [--rounds N] [--soak-seconds S] [--only REGEX] [--results DIR] [--profile]
#
#   --smoke          every scenario tiny, one round, for CI: checks that it finishes and its figures are valid
#   --rounds N       rounds per scenario (default 5)
#   --soak-seconds S length of each soak run (default 120, smoke 3)
#   --only REGEX     only the cases whose name matches (e.g. 'fan-in 3.1.1', 'soak', 'bridge')
#   --results DIR    where the .jsonl, the summary and the broker logs go (default bench/results)
#   --profile        record each broker run of the selected cases with perf; the reports go with the logs
#
# The MQTT-S cases (mqtts-publish, mqtts-fan-out, mqtts-connections) run against Quillmark alone, with a UDP
# forwarder of the load generator as their reference; --only selects them too.
#
# The fan-in, fan-out and round-trip cases also run against a reference row, quillmark-untraced: the same broker
# built with function entry and exit compiled out (QUILLMARK_CALL_TRACE=OFF, in build-bench-untraced), so that the
# summary shows what call tracing costs. --smoke leaves it out (one more build, nothing more to check).
#
# The syscalls cases count the broker's system calls with strace attached to it (skipped, with a note in the
# summary, where strace is missing or may not attach); the 19000-connection case is skipped the same way where the
# open-file limit is too low for it.
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
smoke=0
rounds=5
profile=0
soak_seconds=""
only=""
results="$here/results"

while [ $# -gt 0 ]; do
    case "$1" in
        --smoke) smoke=1 ;;
        --rounds) rounds="$2"; shift ;;
        --soak-seconds) soak_seconds="$2"; shift ;;
        --only) only="$2"; shift ;;
        --results) results="$2"; shift ;;
        --profile) profile=1 ;;
        -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "run.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    esac
    shift
done
if [ "$smoke" = 1 ]; then
    rounds=1
fi
case "$rounds" in ''|*[!0-9]*|0) echo "run.sh: --rounds needs a positive number" >&2; exit 2 ;; esac

# The same limits for both brokers.
max_inflight=10
max_queued=1000
retry_interval=20

mosquitto_bin="$(command -v mosquitto || true)"
[ -z "$mosquitto_bin" ] && [ -x /usr/sbin/mosquitto ] && mosquitto_bin=/usr/sbin/mosquitto
if [ -z "$mosquitto_bin" ]; then
    echo "run.sh: mosquitto is not installed (apt-get install mosquitto)" >&2
    exit 3
fi
command -v python3 >/dev/null || { echo "run.sh: python3 is needed for the summary" >&2; exit 3; }

jobs="$(nproc 2>/dev/null || echo 4)"

# Pinning: the CPUs this process may run on (so that `taskset -c 1-2 bench/run.sh` stays inside 1-2). With two or
# more, every broker runs on the first, the load generator on the others; with three or more, the bridge cases'
# remote broker (the same for both, part of the load) gets the second to itself. With one CPU, nothing is pinned.
cpus=()
allowed="$(awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status 2>/dev/null)"
IFS=, read -r -a allowed_ranges <<< "$allowed"
for range in "${allowed_ranges[@]}"; do
    case "$range" in
        *-*) for ((cpu = ${range%-*}; cpu <= ${range#*-}; cpu++)); do cpus+=("$cpu"); done ;;
        [0-9]*) cpus+=("$range") ;;
    esac
done
broker_pin=()  # prefix of every broker's command line
remote_pin=()  # the bridge cases' remote broker
load_pin=()    # the load generators' (and strace's and perf's)
if [ "${#cpus[@]}" -ge 2 ] && command -v taskset >/dev/null; then
    load_cpus=("${cpus[@]:1}")
    remote_cpu="${cpus[1]}"
    if [ "${#cpus[@]}" -ge 3 ]; then
        load_cpus=("${cpus[@]:2}")
    fi
    load_list="$(IFS=,; echo "${load_cpus[*]}")"
    broker_pin=(taskset -c "${cpus[0]}")
    remote_pin=(taskset -c "$remote_cpu")
    load_pin=(taskset -c "$load_list")
    pinning="brokers on CPU ${cpus[0]}, load generator on CPU $load_list, the bridge cases' remote broker on CPU $remote_cpu"
elif [ "${#cpus[@]}" -ge 2 ]; then
    pinning="none: taskset is missing (util-linux), brokers and load share CPUs ${allowed}"
else
    pinning="none: one CPU (${allowed:-unknown}) for brokers and load alike"
fi
echo "== pinning: $pinning"
mkdir -p "$results"
stamp="$(date +%Y%m%d-%H%M%S)"
[ "$smoke" = 1 ] && stamp="$stamp-smoke"
jsonl="$results/$stamp.jsonl"
summary="$results/$stamp.summary.txt"
logs="$results/$stamp.logs"
mkdir -p "$logs"
problems="$logs/problems.txt"
: > "$problems"
notes="$logs/notes.txt" # what the summary should say about the run: the pinning, the cases skipped and why
echo "pinning: $pinning" > "$notes"

echo "== building Quillmark (Release) in build-bench and the load generator in bench/build"
# Two benchmarks started at once (a test run beside a manual one) must not build in the same directories together.
mkdir -p "$root/build-bench"
exec 8>"$root/build-bench/.run-sh.lock"
flock 8
if ! { cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DQUILLMARK_TESTS=OFF &&
       cmake --build "$root/build-bench" -j"$jobs" --target quillmark quillmark_passwd; } >"$logs/build.log" 2>&1; then
    tail -30 "$logs/build.log" >&2
    echo "run.sh: building Quillmark failed (log: $logs/build.log)" >&2
    exit 4
fi
if ! { cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=Release &&
       cmake --build "$here/build" -j"$jobs"; } >>"$logs/build.log" 2>&1; then
    tail -30 "$logs/build.log" >&2
    echo "run.sh: building the load generator failed (log: $logs/build.log)" >&2
    exit 4
fi
flock -u 8
exec 8>&-
untraced=0
if [ "$smoke" = 0 ]; then
    mkdir -p "$root/build-bench-untraced"
    if ! { cmake -S "$root" -B "$root/build-bench-untraced" -DCMAKE_BUILD_TYPE=Release -DQUILLMARK_TESTS=OFF \
               -DQUILLMARK_CALL_TRACE=OFF &&
           cmake --build "$root/build-bench-untraced" -j"$jobs" --target quillmark; } >>"$logs/build.log" 2>&1; then
        tail -30 "$logs/build.log" >&2
        echo "run.sh: building the untraced reference broker failed (log: $logs/build.log)" >&2
        exit 4
    fi
    untraced=1
fi
quillmark_bin="$root/build-bench/quillmark"
untraced_bin="$root/build-bench-untraced/quillmark"
passwd_bin="$root/build-bench/quillmark_passwd"
bench="$here/build/mqtt_bench"
mqtts_bench="$here/build/mqtts_bench"

# Both brokers get the same file limit: Quillmark raises its soft limit to the hard one itself, mosquitto does not.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# The syscalls cases attach strace to the running broker: it must be installed and allowed to attach here (ptrace
# scope, a container's limits), which a short-lived process shows.
strace_bin=""
strace_missing=""
if ! command -v strace >/dev/null; then
    strace_missing="strace is not installed (apt-get install strace)"
else
    sleep 1 </dev/null >/dev/null 2>&1 &
    sleeper=$!
    if timeout 10 strace -o /dev/null -p "$sleeper" >/dev/null 2>&1; then
        strace_bin="$(command -v strace)"
    else
        strace_missing="strace may not attach to a running process here (see /proc/sys/kernel/yama/ptrace_scope)"
    fi
    kill "$sleeper" 2>/dev/null
    wait "$sleeper" 2>/dev/null
fi

work="$(mktemp -d /tmp/quillmark-bench.XXXXXX)"
mkdir -p "$work/quillmark" "$work/quillmark-untraced" "$work/mosquitto"

# The password storm's users bench0 ... bench999 share one password and one entry written by quillmark_passwd at
# its default count: every user still costs the broker a full check on its first connect.
storm_users=1000
storm_password="storm-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
if ! "$passwd_bin" -c -b "$work/storm.one" bench0 "$storm_password" >>"$logs/build.log" 2>&1; then
    echo "run.sh: quillmark_passwd could not write the password storm's entry" >&2
    exit 4
fi
storm_entry="$(cut -d: -f2- "$work/storm.one")"
for ((i = 0; i < storm_users; i++)); do echo "bench$i:$storm_entry"; done > "$work/quillmark/storm.pwd"
chmod 600 "$work/quillmark/storm.pwd"
quillmark_extra="" # configuration lines for the password storm

# --profile: perf records the broker of every run of the selected cases (perf itself on the load CPUs, away from
# the broker's); each report goes beside the logs and its top is printed.
perf_bin=""
if [ "$profile" = 1 ]; then
    perf_bin="$(command -v perf || true)"
    [ -z "$perf_bin" ] && [ -x /usr/bin/perf ] && perf_bin=/usr/bin/perf
    if [ -z "$perf_bin" ]; then
        echo "run.sh: --profile needs perf (apt-get install linux-perf)" >&2
        exit 3
    fi
fi
profile_pid=""
profile_name=""
profile_dso=""
profile_start() {
    [ -n "$perf_bin" ] || return 0
    profile_name="$(echo "$2" | tr ' /' '-_')"
    profile_dso="$(basename "$(readlink "/proc/$1/exe")")"
    "${load_pin[@]}" "$perf_bin" record -F 1999 -g -o "$logs/perf.$profile_name.data" -p "$1" \
        >"$logs/perf.$profile_name.log" 2>&1 </dev/null &
    profile_pid=$!
    sleep 0.5 # perf has attached before the load starts
}
profile_stop() {
    local report
    [ -n "$profile_pid" ] || return 0
    kill -INT "$profile_pid" 2>/dev/null
    wait "$profile_pid" 2>/dev/null
    profile_pid=""
    report="$logs/perf.$profile_name.txt"
    "$perf_bin" report -i "$logs/perf.$profile_name.data" --stdio --no-children -F overhead,dso,sym -g none \
        --percent-limit 0.2 >"$report" 2>>"$logs/perf.$profile_name.log"
    echo "== profile of $profile_name, all samples (whole report: $report; perf report -i ${report%.txt}.data for more)"
    grep -v '^#' "$report" | grep -v '^$' | head -20
    echo "== the same, the broker's own code ($profile_dso)"
    "$perf_bin" report -i "$logs/perf.$profile_name.data" --stdio --no-children -F overhead,sym -g none \
        --dso "$profile_dso" 2>>"$logs/perf.$profile_name.log" | grep -v '^#' | grep -v '^$' | head -15
}
declare -A pid port starts
bench_pid=""

alive() {
    local state
    [ -n "${1:-}" ] || return 1
    state="$(awk '/^State:/ {print $2}' "/proc/$1/status" 2>/dev/null)"
    [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# Stops a broker by its PID: SIGTERM, up to 15 s for it to finish, then SIGKILL. Its exit status lands in
# $stopped_status (not a subshell: only this shell can reap its children).
stopped_status=""
stop_broker() {
    local name="$1" id="${pid[$1]:-}" waited=0
    stopped_status=""
    [ -n "$id" ] || return 0
    if alive "$id"; then
        kill -TERM "$id" 2>/dev/null
        while alive "$id" && [ $waited -lt 150 ]; do sleep 0.1; waited=$((waited + 1)); done
        if alive "$id"; then
            echo "$name (pid $id) did not stop within 15 s of SIGTERM: killed" | tee -a "$problems"
            kill -KILL "$id" 2>/dev/null
        fi
    fi
    wait "$id" 2>/dev/null
    stopped_status=$?
    pid[$name]=""
}

save_logs() {
    local name suffix="${1:-}"
    cp "$work/quillmark/stdout.log" "$logs/quillmark$suffix.log" 2>/dev/null
    cp "$work/quillmark-untraced/stdout.log" "$logs/quillmark-untraced$suffix.log" 2>/dev/null
    cp "$work/mosquitto/mosquitto.log" "$logs/mosquitto$suffix.log" 2>/dev/null
    for name in "$work"/quillmark/FFDC.*; do
        [ -e "$name" ] && cp "$name" "$logs/"
    done
}

# The medians per case and figure for both brokers, their ratio, the invalid runs and the problems noticed.
summarized=0
summarize() {
    summarized=1
    # Without results the summary still carries the notes (every selected case skipped, and why).
    [ -f "$jsonl" ] || { echo "no results were written"; : > "$jsonl"; }
    python3 "$here/summary.py" "$jsonl" "$summary" "$problems" "$notes"
}

cleanup() {
    trap - EXIT INT TERM
    if [ -n "$bench_pid" ] && kill -0 "$bench_pid" 2>/dev/null; then
        kill -TERM "$bench_pid" 2>/dev/null
        wait "$bench_pid" 2>/dev/null
    fi
    if [ -n "$profile_pid" ]; then
        kill -INT "$profile_pid" 2>/dev/null
        wait "$profile_pid" 2>/dev/null
    fi
    local name
    for name in quillmark quillmark-untraced mosquitto; do
        if [ -n "${pid[$name]:-}" ]; then
            stop_broker "$name"
            [ "$stopped_status" != 0 ] && echo "$name exited with status $stopped_status when stopped" | tee -a "$problems"
        fi
    done
    [ "$(type -t stop_bridge_brokers)" = function ] && stop_bridge_brokers
    save_logs
    [ "$summarized" = 1 ] || summarize
    rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "run.sh: interrupted" >&2; exit 130' INT TERM

# Quillmark itself, or (with its name and executable as arguments) the untraced reference build.
start_quillmark() {
    local name="${1:-quillmark}" executable="${2:-$quillmark_bin}"
    cat > "$work/$name/broker.cfg" <<EOF
port ${port[$name]}
bind_address 127.0.0.1
max_inflight_messages $max_inflight
max_queued_messages $max_queued
retry_interval $retry_interval
connection_messages false
$quillmark_extra
EOF
    (cd "$work/$name" && exec "${broker_pin[@]}" "$executable" broker.cfg >>stdout.log 2>&1 </dev/null) &
    pid[$name]=$!
}

start_quillmark-untraced() {
    start_quillmark quillmark-untraced "$untraced_bin"
}

# The configuration of the mosquitto named $1 (its directory under $work, its port): the limits of every broker.
write_mosquitto_conf() {
    local name="$1" user_line=""
    # Run as root, mosquitto changes to its own user, which could not write the log here: keep the same user.
    [ "$(id -u)" = 0 ] && user_line="user root"
    mkdir -p "$work/$name"
    cat > "$work/$name/mosquitto.conf" <<EOF
listener ${port[$name]} 127.0.0.1
allow_anonymous true
max_inflight_messages $max_inflight
max_queued_messages $max_queued
persistence false
log_dest file $work/$name/mosquitto.log
connection_messages false
set_tcp_nodelay true
$user_line
EOF
}

start_mosquitto() {
    write_mosquitto_conf mosquitto
    "${broker_pin[@]}" "$mosquitto_bin" -c "$work/mosquitto/mosquitto.conf" >>"$work/mosquitto/stdout.log" 2>&1 </dev/null &
    pid[mosquitto]=$!
}

start_broker() {
    local name="$1"
    starts[$name]=$(( ${starts[$name]:-0} + 1 ))
    "start_$name"
    if ! "$bench" probe "${port[$name]}" 15 >/dev/null; then
        echo "$name did not answer on 127.0.0.1:${port[$name]} after starting" | tee -a "$problems"
        return 1
    fi
    echo "== $name pid ${pid[$name]} on 127.0.0.1:${port[$name]}"
}

port[quillmark]="$("$bench" free-port)"
port[mosquitto]="$("$bench" free-port)"
while [ "${port[mosquitto]}" = "${port[quillmark]}" ]; do port[mosquitto]="$("$bench" free-port)"; done
start_broker quillmark || exit 5
start_broker mosquitto || exit 5
if [ "$untraced" = 1 ]; then
    port[quillmark-untraced]="$("$bench" free-port)"
    while [ "${port[quillmark-untraced]}" = "${port[quillmark]}" ] ||
          [ "${port[quillmark-untraced]}" = "${port[mosquitto]}" ]; do
        port[quillmark-untraced]="$("$bench" free-port)"
    done
    start_broker quillmark-untraced || exit 5
fi

# The cases: scenario, protocol, QoS, mode.
cases=()
for protocol in 3.1 3.1.1; do
    for qos in 0 1 2; do for mode in fixed flat; do cases+=("fan-in $protocol $qos $mode"); done; done
    for qos in 0 1; do for mode in fixed flat; do cases+=("fan-out $protocol $qos $mode"); done; done
    for qos in 0 1 2; do cases+=("round-trip $protocol $qos fixed"); done
    cases+=("connections $protocol 0 fixed" "retained $protocol 0 fixed" "soak $protocol 0 fixed")
done
# Fan-in at fixed offered rates above the default, where a broker's queue for the subscriber starts to grow (too
# long for the smoke run, which checks the scenario at its default rate).
if [ "$smoke" = 0 ]; then
    for qos in 1 2; do for rate in 8000 16000 32000; do cases+=("fan-in 3.1.1 $qos fixed $rate"); done; done
fi
# Many idle connections beside the default 5000: up to what the open-file limit allows (checked when it runs).
[ "$smoke" = 0 ] && cases+=("connections 3.1.1 0 fixed 19000")
# System calls per round trip and per fan-out delivery, counted by strace attached to the broker.
for qos in 0 1; do cases+=("syscalls 3.1.1 $qos fixed"); done
cases+=("password-storm 3.1.1 0 fixed") # Quillmark only: the cost of its own password checks
for qos in 0 1; do for mode in fixed flat; do cases+=("bridge 3.1.1 $qos $mode"); done; done

extra=()
[ "$smoke" = 1 ] && extra+=(--smoke)
case_rate=""        # the fixed offered rate of the case being run, when it names one
case_connections="" # the number of idle connections of a connections case, when it names one
[ -n "$soak_seconds" ] && extra+=(--soak-seconds "$soak_seconds")

# One run: the load generator writes its JSON line; when it could not (crash, time-out), a line saying so is
# written for it. A broker that died is noted, its log kept, and it is started again for the runs that follow.
run_one() {
    local scenario="$1" protocol="$2" qos="$3" mode="$4" name="$5" round="$6"
    local before after rc limit
    limit=600
    [ "$scenario" = soak ] && limit=$(( ${soak_seconds:-120} + 600 ))
    # Memory figures need a broker that has not yet grown and freed memory in earlier runs: a fresh one. The
    # password storm needs one that has not yet seen its users' passwords.
    if [ "$scenario" = connections ] || [ "$scenario" = soak ] || [ "$scenario" = password-storm ]; then
        stop_broker "$name"
        [ "$stopped_status" != 0 ] &&
            echo "$name exited with status $stopped_status when stopped for a fresh start" | tee -a "$problems"
        start_broker "$name" >/dev/null || exit 5
    fi
    before=0
    [ -f "$jsonl" ] && before="$(wc -l < "$jsonl")"
    profile_start "${pid[$name]}" "$scenario $protocol q$qos $mode${case_rate:+ $case_rate}${case_connections:+ $case_connections}.$name.r$round"
    timeout -k 10 "$limit" "${load_pin[@]}" "$bench" run --scenario "$scenario" --protocol "$protocol" --qos "$qos" --mode "$mode" \
        --broker "$name" --pid "${pid[$name]}" --port "${port[$name]}" --round "$round" --json "$jsonl" \
        --max-inflight "$max_inflight" --max-queued "$max_queued" --password "$storm_password" --pinning "$pinning" "${extra[@]}" ${case_rate:+--rate "$case_rate"} \
        ${case_connections:+--connections "$case_connections"} ${strace_bin:+--strace "$strace_bin"} &
    bench_pid=$!
    wait "$bench_pid"
    rc=$?
    bench_pid=""
    profile_stop
    after=0
    [ -f "$jsonl" ] && after="$(wc -l < "$jsonl")"
    if [ "$after" = "$before" ]; then
        printf '{"time":"%s","broker":"%s","case":"%s %s%s","scenario":"%s","protocol":"%s","qos":%s,"mode":"%s","round":%s,"smoke":%s,"valid":false,"reason":"the load generator exited with status %s without a result","summary_keys":[]}\n' \
            "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$name" "$scenario" "$protocol" \
            "$(case "$scenario" in fan-in|fan-out) echo " q$qos $mode";; round-trip|syscalls) echo " q$qos";; esac)${case_rate:+ $case_rate/s}${case_connections:+ $case_connections}" \
            "$scenario" "$protocol" "$qos" "$mode" "$round" "$([ "$smoke" = 1 ] && echo true || echo false)" "$rc" \
            >> "$jsonl"
        echo "$scenario $protocol q$qos $mode $name r$round: the load generator exited with status $rc without a result" |
            tee -a "$problems"
    fi
    if ! alive "${pid[$name]}"; then
        stop_broker "$name"
        echo "$name exited (status $stopped_status) during '$scenario $protocol q$qos $mode' round $round; restarted" |
            tee -a "$problems"
        save_logs ".before-restart-${starts[$name]}"
        start_broker "$name" || exit 5
    fi
}

# ---- The bridge cases: a publisher on broker A, a subscriber on broker B, A bridging bench/# out to B. ------------
# A is Quillmark with its bridge, or mosquitto with its own bridge, both with the limits above; B is one further
# mosquitto for both, so that the two A's meet the same remote and the only difference measured is A and its
# bridge. These three brokers run only for the bridge cases, started with the first of them.
bridge_started=0
bridge_names="bridge_b bridge_a_quillmark bridge_a_mosquitto"

start_bridge_b() {
    write_mosquitto_conf bridge_b
    "${remote_pin[@]}" "$mosquitto_bin" -c "$work/bridge_b/mosquitto.conf" >>"$work/bridge_b/stdout.log" 2>&1 </dev/null &
    pid[bridge_b]=$!
}

start_bridge_a_quillmark() {
    mkdir -p "$work/bridge_a_quillmark"
    cat > "$work/bridge_a_quillmark/broker.cfg" <<EOF
port ${port[bridge_a_quillmark]}
bind_address 127.0.0.1
max_inflight_messages $max_inflight
max_queued_messages $max_queued
retry_interval $retry_interval
connection_messages false

connection benchbridge
address 127.0.0.1:${port[bridge_b]}
clientid qm-bench-bridge
topic bench/# out
EOF
    (cd "$work/bridge_a_quillmark" && exec "${broker_pin[@]}" "$quillmark_bin" broker.cfg >>stdout.log 2>&1 </dev/null) &
    pid[bridge_a_quillmark]=$!
}

start_bridge_a_mosquitto() {
    local user_line=""
    [ "$(id -u)" = 0 ] && user_line="user root"
    mkdir -p "$work/bridge_a_mosquitto"
    # "out 2": the bridge's local subscription takes every QoS as it comes, as Quillmark's bridge does.
    cat > "$work/bridge_a_mosquitto/mosquitto.conf" <<EOF
listener ${port[bridge_a_mosquitto]} 127.0.0.1
allow_anonymous true
max_inflight_messages $max_inflight
max_queued_messages $max_queued
persistence false
log_dest file $work/bridge_a_mosquitto/mosquitto.log
connection_messages false
set_tcp_nodelay true
$user_line

connection benchbridge
address 127.0.0.1:${port[bridge_b]}
remote_clientid mq-bench-bridge
topic bench/# out 2
EOF
    "${broker_pin[@]}" "$mosquitto_bin" -c "$work/bridge_a_mosquitto/mosquitto.conf" >>"$work/bridge_a_mosquitto/stdout.log" 2>&1 \
        </dev/null &
    pid[bridge_a_mosquitto]=$!
}

# A port no other broker of this run has.
bridge_free_port() {
    local candidate used name
    while true; do
        candidate="$("$bench" free-port)"
        used=0
        for name in "${!port[@]}"; do [ "${port[$name]}" = "$candidate" ] && used=1; done
        [ "$used" = 0 ] && { echo "$candidate"; return; }
    done
}

start_bridge_brokers() {
    local name
    [ "$bridge_started" = 1 ] && return 0
    bridge_started=1
    for name in $bridge_names; do
        port[$name]="$(bridge_free_port)"
        start_broker "$name" || exit 5
    done
}

save_bridge_logs() {
    local name suffix="${1:-}"
    [ "$bridge_started" = 1 ] || return 0
    cp "$work/bridge_a_quillmark/stdout.log" "$logs/bridge-a-quillmark$suffix.log" 2>/dev/null
    cp "$work/bridge_a_mosquitto/mosquitto.log" "$logs/bridge-a-mosquitto$suffix.log" 2>/dev/null
    cp "$work/bridge_b/mosquitto.log" "$logs/bridge-b-mosquitto$suffix.log" 2>/dev/null
    for name in "$work"/bridge_a_quillmark/FFDC.*; do
        [ -e "$name" ] && cp "$name" "$logs/"
    done
}

stop_bridge_brokers() {
    local name
    [ "$bridge_started" = 1 ] || return 0
    for name in bridge_a_quillmark bridge_a_mosquitto bridge_b; do
        if [ -n "${pid[$name]:-}" ]; then
            stop_broker "$name"
            [ "$stopped_status" != 0 ] && echo "$name exited with status $stopped_status when stopped" | tee -a "$problems"
        fi
    done
    save_bridge_logs
}

# One bridge run, named after A ("quillmark" or "mosquitto") in the results like every other case.
run_bridge_one() {
    local qos="$1" mode="$2" name="$3" round="$4" a="bridge_a_$3" before after rc b
    start_bridge_brokers
    before=0
    [ -f "$jsonl" ] && before="$(wc -l < "$jsonl")"
    profile_start "${pid[$a]}" "bridge q$qos $mode.$name.r$round"
    timeout -k 10 600 "${load_pin[@]}" "$bench" run --scenario bridge --protocol 3.1.1 --qos "$qos" --mode "$mode" \
        --broker "$name" --pid "${pid[$a]}" --port "${port[$a]}" --remote-port "${port[bridge_b]}" \
        --round "$round" --json "$jsonl" --max-inflight "$max_inflight" --max-queued "$max_queued" \
        --pinning "$pinning" "${extra[@]}" &
    bench_pid=$!
    wait "$bench_pid"
    rc=$?
    bench_pid=""
    profile_stop
    after=0
    [ -f "$jsonl" ] && after="$(wc -l < "$jsonl")"
    if [ "$after" = "$before" ]; then
        printf '{"time":"%s","broker":"%s","case":"bridge 3.1.1 q%s %s","scenario":"bridge","protocol":"3.1.1","qos":%s,"mode":"%s","round":%s,"smoke":%s,"valid":false,"reason":"the load generator exited with status %s without a result","summary_keys":[]}\n' \
            "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$name" "$qos" "$mode" "$qos" "$mode" "$round" \
            "$([ "$smoke" = 1 ] && echo true || echo false)" "$rc" >> "$jsonl"
        echo "bridge 3.1.1 q$qos $mode $name r$round: the load generator exited with status $rc without a result" |
            tee -a "$problems"
    fi
    for b in "$a" bridge_b; do
        if ! alive "${pid[$b]}"; then
            stop_broker "$b"
            echo "$b exited (status $stopped_status) during 'bridge 3.1.1 q$qos $mode' round $round; restarted" |
                tee -a "$problems"
            save_bridge_logs ".before-restart-${starts[$b]}"
            start_broker "$b" || exit 5
        fi
    done
}
# ---- end of the bridge cases' block ---------------------------------------------------------------------------

echo "== $rounds round(s); results: $jsonl"
for spec in "${cases[@]}"; do
    read -r scenario protocol qos mode size <<< "$spec"
    label="$scenario $protocol"
    case "$scenario" in fan-in|fan-out|bridge) label="$label q$qos $mode";; round-trip|syscalls) label="$label q$qos";; esac
    case_rate=""
    case_connections=""
    if [ -n "$size" ] && [ "$scenario" = connections ]; then
        label="$label $size"
        case_connections="$size"
    elif [ -n "$size" ]; then
        label="$label $size/s"
        case_rate="$size"
    fi
    if [ -n "$only" ] && ! [[ "$label" =~ $only ]]; then
        continue
    fi
    if [ -n "$case_connections" ]; then
        # Each broker holds one descriptor per connection and the load generator one per client, plus a margin
        # for listeners, logs and the round-trip clients beside them; both brokers got the soft limit raised to
        # the hard one above.
        needed=$((case_connections + 256))
        if [ "$(ulimit -Sn)" != unlimited ] && [ "$(ulimit -Sn)" -lt "$needed" ]; then
            echo "$label: skipped, the open-file limit is $(ulimit -Sn) (hard $(ulimit -Hn)), it needs $needed" |
                tee -a "$notes"
            continue
        fi
    fi
    if [ "$scenario" = syscalls ] && [ -z "$strace_bin" ]; then
        echo "$label: skipped, $strace_missing" | tee -a "$notes"
        continue
    fi
    if [ "$scenario" = bridge ]; then
        for round in $(seq 1 "$rounds"); do
            for name in quillmark mosquitto; do run_bridge_one "$qos" "$mode" "$name" "$round"; done
        done
        continue
    fi
    brokers="quillmark mosquitto"
    case "$scenario" in fan-in|fan-out|round-trip) [ "$untraced" = 1 ] && brokers="$brokers quillmark-untraced";; esac
    if [ "$scenario" = password-storm ]; then
        brokers="quillmark"
        quillmark_extra="password_file $work/quillmark/storm.pwd
allow_anonymous true"
    fi
    for round in $(seq 1 "$rounds"); do
        for name in $brokers; do
            run_one "$scenario" "$protocol" "$qos" "$mode" "$name" "$round"
        done
    done
    if [ -n "$quillmark_extra" ]; then
        # Back to the plain configuration for the cases that follow.
        quillmark_extra=""
        stop_broker quillmark
        start_broker quillmark >/dev/null || exit 5
    fi
done

# The MQTT-S cases: Quillmark with an mqtts listener beside its MQTT one, against the load generator's devices;
# the figure of merit is each rate as a fraction of a plain UDP forwarder's on the same machine.
mqtts_port="$("$mqtts_bench" free-udp-port)"
mqtts_cases=("mqtts-publish 3" "mqtts-publish 0" "mqtts-publish 1" "mqtts-fan-out 0" "mqtts-fan-out 1"
             "mqtts-connections 0")
run_mqtts_one() {
    local scenario="$1" qos="$2" round="$3" before after rc
    # Memory figures need a broker that has not grown before: a fresh one for the connections case.
    if [ "$scenario" = mqtts-connections ]; then
        stop_broker quillmark
        start_broker quillmark >/dev/null || exit 5
    fi
    before=0
    [ -f "$jsonl" ] && before="$(wc -l < "$jsonl")"
    profile_start "${pid[quillmark]}" "$scenario q$qos.quillmark.r$round"
    timeout -k 10 600 "${load_pin[@]}" "$mqtts_bench" run --scenario "$scenario" --qos "$qos" --port "${port[quillmark]}" \
        --udp-port "$mqtts_port" --pid "${pid[quillmark]}" --round "$round" --json "$jsonl" "${extra[@]}" &
    bench_pid=$!
    wait "$bench_pid"
    rc=$?
    bench_pid=""
    profile_stop
    after=0
    [ -f "$jsonl" ] && after="$(wc -l < "$jsonl")"
    if [ "$after" = "$before" ]; then
        printf '{"time":"%s","broker":"quillmark","case":"%s q%s","scenario":"%s","protocol":"MQTT-S","qos":%s,"mode":"flat","round":%s,"smoke":%s,"valid":false,"reason":"the load generator exited with status %s without a result","summary_keys":[]}\n' \
            "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$scenario" "$qos" "$scenario" "$qos" "$round" \
            "$([ "$smoke" = 1 ] && echo true || echo false)" "$rc" >> "$jsonl"
        echo "$scenario q$qos r$round: the load generator exited with status $rc without a result" | tee -a "$problems"
    fi
    if ! alive "${pid[quillmark]}"; then
        stop_broker quillmark
        echo "quillmark exited (status $stopped_status) during '$scenario q$qos' round $round; restarted" |
            tee -a "$problems"
        save_logs ".before-restart-${starts[quillmark]}"
        start_broker quillmark || exit 5
    fi
}
mqtts_selected=()
for spec in "${mqtts_cases[@]}"; do
    read -r scenario qos <<< "$spec"
    label="$scenario q$([ "$qos" = 3 ] && echo -1 || echo "$qos")"
    [ "$scenario" = mqtts-connections ] && label="$scenario"
    if [ -z "$only" ] || [[ "$label" =~ $only ]]; then
        mqtts_selected+=("$spec")
    fi
done
if [ "${#mqtts_selected[@]}" -gt 0 ]; then
    quillmark_extra="listener $mqtts_port 127.0.0.1 mqtts"
    stop_broker quillmark
    start_broker quillmark >/dev/null || exit 5
    for spec in "${mqtts_selected[@]}"; do
        read -r scenario qos <<< "$spec"
        for round in $(seq 1 "$rounds"); do
            run_mqtts_one "$scenario" "$qos" "$round"
        done
    done
    quillmark_extra=""
fi

for name in quillmark quillmark-untraced mosquitto; do
    [ -n "${pid[$name]:-}" ] || continue
    stop_broker "$name"
    [ "$stopped_status" != 0 ] && echo "$name exited with status $stopped_status when stopped" | tee -a "$problems"
done
stop_bridge_brokers
save_logs
if ls "$logs"/FFDC.* >/dev/null 2>&1; then
    echo "Quillmark wrote FFDC reports: $(ls "$logs"/FFDC.* | wc -l) in $logs" | tee -a "$problems"
fi

summarize
echo "results: $jsonl"
echo "summary: $summary"
echo "broker logs: $logs"
