#!/usr/bin/env bash
# The demonstration fleet: Redis, three Aedes nodes sharing it and three Quillmark edges bridged to them, all on
# loopback, each process started and stopped by the PID it left in the run folder, each waited for until it listens.
#   scale/fleet.sh start     install what is missing (scale/install.sh), start everything, print the ports
#   scale/fleet.sh stop      stop everything that start left running
#   scale/fleet.sh status    which processes are running
# Ports: QUILLMARK_FLEET_BASE (default 18000): Redis on BASE, nodes on BASE+1..3, edges on BASE+11..13. The edge
# binary is QUILLMARK_BINARY (default build/quillmark); the run folder is scale/.run (ignored by git).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
run="${QUILLMARK_FLEET_RUN:-$here/.run}"
base="${QUILLMARK_FLEET_BASE:-18000}"
binary="${QUILLMARK_BINARY:-$here/../build/quillmark}"
deps="${QUILLMARK_SCALE_DEPS:-$here/.deps}"

wait_listening() { # name port pid
    for _ in $(seq 1 200); do
        if ! kill -0 "$3" 2>/dev/null; then
            echo "$1 exited; its log: $run/$1.log" >&2
            tail -5 "$run/$1.log" >&2
            return 1
        fi
        if (exec 3<>"/dev/tcp/127.0.0.1/$2") 2>/dev/null; then
            return 0
        fi
        sleep 0.05
    done
    echo "$1 did not listen on port $2 within 10 seconds" >&2
    return 1
}

launch() { # name port command...
    local name=$1 port=$2
    shift 2
    if [ -f "$run/$name.pid" ] && kill -0 "$(cat "$run/$name.pid")" 2>/dev/null; then
        echo "$name is already running (PID $(cat "$run/$name.pid"))"
        return 0
    fi
    "$@" >"$run/$name.log" 2>&1 </dev/null &
    echo $! >"$run/$name.pid"
    wait_listening "$name" "$port" $!
    echo "$name listening on 127.0.0.1:$port (PID $!)"
}

edge_config() { # site
    local site=$1 addresses=""
    for offset in 0 1 2; do
        addresses+=" 127.0.0.1:$((base + 1 + (site + offset) % 3))"
    done
    cat <<CONFIG
port $((base + 11 + site))
connection site$site
addresses$addresses
clientid site$site
cleansession false
keepalive_interval 10
remote_notifications false
topic telemetry/# out "" site$site/
topic # in commands/ commands/site$site/

connection fleet$site
addresses$addresses
clientid fleet$site
cleansession false
remote_notifications false
topic broadcast/# both
CONFIG
}

start() {
    "$here/install.sh"
    [ -x "$binary" ] || { echo "no Quillmark binary at $binary: build it first (see the README)" >&2; exit 1; }
    mkdir -p "$run/redis" "$run/edges"
    printf 'port %d\nbind 127.0.0.1\nprotected-mode yes\ndir %s\ndaemonize no\nsave ""\nappendonly yes\n' \
        "$base" "$run/redis" >"$run/redis/redis.conf"
    launch redis "$base" redis-server "$run/redis/redis.conf"
    for node in 0 1 2; do
        port=$((base + 1 + node))
        QUILLMARK_SCALE_DEPS="$deps" launch "node$node" "$port" node "$here/aedes-node.js" --port "$port" \
            --redis-port "$base" --id "node$node"
    done
    for site in 0 1 2; do
        mkdir -p "$run/edges/site$site"
        edge_config "$site" >"$run/edges/site$site/broker.cfg"
        (cd "$run/edges/site$site" && launch "site$site" $((base + 11 + site)) "$binary" broker.cfg)
    done
}

stop() {
    for name in site0 site1 site2 node0 node1 node2 redis; do
        [ -f "$run/$name.pid" ] || continue
        pid=$(cat "$run/$name.pid")
        if kill -0 "$pid" 2>/dev/null; then
            kill -TERM "$pid"
            for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
            kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
            echo "stopped $name (PID $pid)"
        fi
        rm -f "$run/$name.pid"
    done
}

status() {
    for name in redis node0 node1 node2 site0 site1 site2; do
        if [ -f "$run/$name.pid" ] && kill -0 "$(cat "$run/$name.pid")" 2>/dev/null; then
            echo "$name running (PID $(cat "$run/$name.pid"))"
        else
            echo "$name stopped"
        fi
    done
}

case "${1:-}" in
    start) mkdir -p "$run"; start ;;
    stop) stop ;;
    status) status ;;
    *) echo "usage: $0 start|stop|status" >&2; exit 2 ;;
esac
