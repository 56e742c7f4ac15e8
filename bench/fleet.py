"""The fleet benchmark: three edges bridged to a cluster of three Aedes nodes over one Redis, against the same load
published straight to the cluster by the same number of clients. Figures: delivered msg/s at a subscriber on one
node, losses and duplicates, end-to-end latency p50/p99 (QoS 0 flat out, QoS 1 at a fixed rate). Loopback only;
every process is started and stopped by PID. Run through bench/fleet.sh."""
import argparse
import json
import os
import select
import socket
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "blackbox"))
from peers import AedesCluster, install_cluster  # noqa: E402
from quillmark_fixture import Broker  # noqa: E402

EDGES = 3
PAYLOAD = struct.Struct("!dII")  # send time, publisher, sequence
PADDING = b"x" * (64 - PAYLOAD.size)


def utf(text):
    data = text.encode()
    return struct.pack("!H", len(data)) + data


def frame(first, body):
    length, encoded = len(body), bytearray()
    while True:
        byte, length = length % 128, length // 128
        encoded.append(byte | (0x80 if length else 0))
        if not length:
            return bytes([first]) + bytes(encoded) + body


def mqtt_connect(port, client_id, clean=True):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.sendall(frame(0x10, utf("MQTT") + bytes([4, 0x02 if clean else 0]) + struct.pack("!H", 60) + utf(client_id)))
    answer = sock.recv(4)
    if len(answer) < 4 or answer[3] != 0:
        raise RuntimeError("CONNACK %r from port %d" % (answer, port))
    sock.settimeout(None)  # blocking from here: a flat-out publisher waits for the socket, never gives up
    return sock


class Subscriber(threading.Thread):
    """Reads PUBLISH packets, answers QoS 1 with PUBACK, records latency, duplicates and what arrived."""

    def __init__(self, port, topic, qos):
        super().__init__(daemon=True)
        self.sock = mqtt_connect(port, "bench-sub-%d" % os.getpid())
        self.sock.sendall(frame(0x82, struct.pack("!H", 1) + utf(topic) + bytes([qos])))
        self.buffer = b""
        self.latencies = []
        self.seen = set()
        self.duplicates = 0
        self.last = time.time()
        self.running = True
        self.suback = threading.Event()

    def run(self):
        while self.running:
            try:
                if not select.select([self.sock], [], [], 0.2)[0]:
                    continue
                data = self.sock.recv(1 << 20)
            except OSError:
                return
            if not data:
                return
            self.buffer += data
            self.parse()

    def parse(self):
        buffer, at, acks, now = self.buffer, 0, [], time.time()
        while True:
            if at + 2 > len(buffer):
                break
            length, multiplier, cursor = 0, 1, at + 1
            while cursor < len(buffer):
                byte = buffer[cursor]
                length += (byte & 0x7F) * multiplier
                multiplier *= 128
                cursor += 1
                if not byte & 0x80:
                    break
            else:
                break
            if cursor + length > len(buffer):
                break
            first, body = buffer[at], buffer[cursor:cursor + length]
            at = cursor + length
            if first >> 4 == 9:
                self.suback.set()
            elif first >> 4 == 3:
                offset = 2 + struct.unpack("!H", body[:2])[0]
                self.handle(body, offset, (first >> 1) & 3, acks, now)
        self.buffer = buffer[at:]
        if acks:
            self.sock.sendall(b"".join(acks))

    def handle(self, body, offset, qos, acks, now):
        if qos:
            acks.append(b"\x40\x02" + body[offset:offset + 2])
            offset += 2
        sent, publisher, sequence = PAYLOAD.unpack_from(body, offset)
        key = (publisher, sequence)
        if key in self.seen:
            self.duplicates += 1
            return
        self.seen.add(key)
        self.latencies.append(now - sent)
        self.last = now


def publisher(port, number, topic, qos, rate, duration, counts):
    """Publishes for `duration` seconds: flat out (rate 0) or at `rate` msg/s; QoS 1 PUBACKs read and counted."""
    sock = mqtt_connect(port, "bench-pub-%d-%d" % (os.getpid(), number))
    topic_bytes = utf(topic)
    acked = [0]

    def read_acks():
        while True:
            try:
                if not select.select([sock], [], [], 0.5)[0]:
                    if done.is_set():
                        return
                    continue
                data = sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            acked[0] += data.count(b"\x40\x02")

    done = threading.Event()
    reader = threading.Thread(target=read_acks, daemon=True)
    reader.start()
    sequence, start = 0, time.time()
    end = start + duration
    while True:
        now = time.time()
        if now >= end:
            break
        if rate:
            due = start + sequence / rate
            if due > now:
                time.sleep(min(due - now, 0.01))
                continue
        batch = []
        for _ in range(1 if rate else 50):
            body = PAYLOAD.pack(time.time(), number, sequence) + PADDING
            if qos:
                batch.append(frame(0x32, topic_bytes + struct.pack("!H", sequence % 65535 + 1) + body))
            else:
                batch.append(frame(0x30, topic_bytes + body))
            sequence += 1
        sock.sendall(b"".join(batch))
    counts[number] = sequence
    deadline = time.time() + 20
    while qos and acked[0] < sequence and time.time() < deadline:
        time.sleep(0.05)
    done.set()
    reader.join(timeout=2)
    sock.close()


def percentile(values, fraction):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def run_case(path, qos, rate, duration, cluster, edges):
    node_ports = [node.port for node in cluster.nodes]
    subscriber = Subscriber(node_ports[0], "+/telemetry/#", qos)
    subscriber.start()
    time.sleep(1)  # the subscription reaches every node through Redis
    counts = [0] * EDGES
    threads = []
    for number in range(EDGES):
        if path == "fleet":
            port, topic = edges[number].port, "telemetry/load"
        else:
            port, topic = node_ports[number], "site%d/telemetry/load" % number
        threads.append(threading.Thread(target=publisher, args=(port, number, topic, qos, rate, duration, counts)))
    started = time.time()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=duration + 60)
    sent = sum(counts)
    deadline = time.time() + 30
    while len(subscriber.seen) < sent and time.time() < deadline and time.time() - subscriber.last < 5:
        time.sleep(0.1)
    subscriber.running = False
    subscriber.join(timeout=2)
    subscriber.sock.close()
    received = len(subscriber.seen)
    elapsed = max(subscriber.last - started, 1e-6)
    p50, p99 = percentile(subscriber.latencies, 0.5), percentile(subscriber.latencies, 0.99)
    return {"case": "%s qos%d %s" % (path, qos, "fixed %d/s" % (rate * EDGES) if rate else "flat"),
            "sent": sent, "received": received, "lost": sent - received, "duplicates": subscriber.duplicates,
            "rate": round(received / elapsed), "p50_ms": round(p50 * 1000, 2) if p50 is not None else None,
            "p99_ms": round(p99 * 1000, 2) if p99 is not None else None}


def edge_config(site, ports):
    return ("max_queued_messages 100000\nconnection site%d\naddress 127.0.0.1:%d\nclientid site%d\n"
            "cleansession false\nremote_notifications false\ntopic telemetry/# out \"\" site%d/\n"
            % (site, ports[site], site, site))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--duration", type=float, default=10)
    parser.add_argument("--rate", type=float, default=1000, help="QoS 1 msg/s of each publisher")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--results", default=None)
    args = parser.parse_args()
    reason = install_cluster()
    if reason:
        sys.exit("the cluster could not be installed: " + reason)
    results = []
    with AedesCluster(EDGES) as cluster:
        cluster.start()
        ports = [node.port for node in cluster.nodes]
        edges = [Broker(edge_config(site, ports), binary=args.binary) for site in range(EDGES)]
        try:
            for edge in edges:
                edge.start()
            for site, edge in enumerate(edges):
                edge.wait_for_log(r"TQXRB0133I Bridge connection site%d connected" % site, timeout=30)
            for round_number in range(args.rounds):
                for qos, rate in ((0, 0), (1, args.rate)):
                    for path in ("fleet", "direct"):
                        result = run_case(path, qos, rate, args.duration, cluster, edges)
                        result["round"] = round_number + 1
                        results.append(result)
                        print(json.dumps(result), flush=True)
        finally:
            for edge in edges:
                edge.__exit__(None, None, None)
    if args.results:
        with open(args.results, "a") as f:
            for result in results:
                f.write(json.dumps(result) + "\n")


if __name__ == "__main__":
    main()
