"""Peer brokers for the bridge tests: a real Debian mosquitto with its own generated configuration on a free
loopback port, started and stopped by PID, and a scripted raw peer that answers the bridge as a test wants.
Every wait is bounded."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

from quillmark_fixture import SLOW, free_port

MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
MOSQUITTO_PASSWD = shutil.which("mosquitto_passwd") or "/usr/bin/mosquitto_passwd"


class Mosquitto:
    """One mosquitto process; `extra` is appended to its configuration (a bridge section, say). Restartable on
    the same port. `host` is the loopback address it listens on; `users` ({name: password}) makes it refuse
    anonymous clients and check those users against a password file written with mosquitto_passwd. Use as a
    context manager so that it is always stopped and its directory removed."""

    def __init__(self, extra="", port=None, host="127.0.0.1", users=None):
        self.port = port or free_port()
        self.host = host
        self.workdir = tempfile.mkdtemp(prefix="quillmark-mosquitto-")
        self.config = os.path.join(self.workdir, "mosquitto.conf")
        # Run as root, mosquitto drops to a "mosquitto" user unless told to stay.
        user = "user root\n" if os.geteuid() == 0 else ""
        access = "allow_anonymous true\n"
        if users:
            passwords = os.path.join(self.workdir, "passwords")
            for name, password in users.items():
                create = ["-c"] if not os.path.exists(passwords) else []
                subprocess.run([MOSQUITTO_PASSWD] + create + ["-b", passwords, name, password], check=True,
                               timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
            access = "allow_anonymous false\npassword_file %s\n" % passwords
        with open(self.config, "w") as f:
            f.write("listener %d %s\n%spersistence false\n%slog_dest stdout\n"
                    "log_type all\n%s" % (self.port, host, access, user, extra))
        self.process = None
        self.output = None

    def start(self, timeout=10):
        self.output = open(os.path.join(self.workdir, "mosquitto.log"), "ab")
        self.process = subprocess.Popen([MOSQUITTO, "-c", self.config], cwd=self.workdir, stdout=self.output,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.time() + timeout * SLOW
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("mosquitto exited with %s:\n%s" % (self.process.returncode, self.text()))
            try:
                with socket.create_connection((self.host, self.port), timeout=0.5):
                    return self
            except OSError:
                time.sleep(0.05)
        raise AssertionError("mosquitto did not listen on port %d" % self.port)

    def kill(self, sig=signal.SIGKILL):
        if self.process and self.process.poll() is None:
            self.process.send_signal(sig)
            self.process.wait(timeout=10)
        if self.output:
            self.output.close()
            self.output = None

    def text(self):
        try:
            with open(os.path.join(self.workdir, "mosquitto.log"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()
        if not os.environ.get("QUILLMARK_KEEP"):
            shutil.rmtree(self.workdir, ignore_errors=True)
        return False


class RawPeer:
    """A listening socket on a free loopback port whose accepted connections are handed, each in its own thread,
    to `serve(connection, peer)`. Records what the callback stores in `peer.seen`."""

    def __init__(self, serve):
        self.serve = serve
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.seen = []
        self.accepted = 0
        self.running = True
        self.connections = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while self.running:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                continue
            connection.settimeout(30 * SLOW)
            self.accepted += 1
            self.connections.append(connection)
            threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    def _serve(self, connection):
        try:
            self.serve(connection, self)
        except OSError:
            pass

    def wait_for(self, predicate, timeout):
        deadline = time.time() + timeout * SLOW
        while time.time() < deadline:
            if predicate():
                return True
            time.sleep(0.05)
        return False

    def close(self):
        self.running = False
        self.thread.join(timeout=5)
        self.listener.close()
        for connection in self.connections:
            try:
                connection.close()
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def read_packet(connection):
    """(type, flags, body) of the next MQTT packet, or None when the connection closed."""
    first = connection.recv(1)
    if not first:
        return None
    length, multiplier = 0, 1
    while True:
        byte = connection.recv(1)
        if not byte:
            return None
        length += (byte[0] & 0x7F) * multiplier
        multiplier *= 128
        if not byte[0] & 0x80:
            break
    body = b""
    while len(body) < length:
        chunk = connection.recv(length - len(body))
        if not chunk:
            return None
        body += chunk
    return first[0] >> 4, first[0] & 0x0F, body


def connect_version(body):
    """The protocol name and version byte of a CONNECT body."""
    name_length = int.from_bytes(body[0:2], "big")
    return body[2:2 + name_length].decode(), body[2 + name_length]


SCALE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "scale"))
NODE = shutil.which("node") or "/usr/bin/node"
REDIS = shutil.which("redis-server") or "/usr/bin/redis-server"


def install_cluster(timeout=900):
    """Runs scale/install.sh (Redis, node, the cluster's npm packages, cached under scale/.deps); None when the
    cluster can run, else the reason it cannot (the installer's last lines)."""
    try:
        done = subprocess.run([os.path.join(SCALE, "install.sh")], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              stdin=subprocess.DEVNULL, timeout=timeout)
    except (OSError, subprocess.TimeoutExpired) as error:
        return "scale/install.sh did not finish: %s" % error
    if done.returncode != 0:
        return "scale/install.sh failed (%d): %s" % (done.returncode,
                                                       done.stdout.decode("utf-8", "replace")[-600:])
    return None


class _Process:
    """One peer process with its log in `workdir`, started and stopped by PID, waited for until it listens."""
    name = "peer"

    def __init__(self, workdir, port):
        self.workdir = workdir
        self.port = port
        self.process = None
        self.output = None
        self.log = os.path.join(workdir, "%s-%d.log" % (self.name, port))

    def command(self):
        raise NotImplementedError

    def start(self, timeout=20):
        self.output = open(self.log, "ab")
        self.process = subprocess.Popen(self.command(), cwd=self.workdir, stdout=self.output,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.time() + timeout * SLOW
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("%s exited with %s:\n%s" % (self.name, self.process.returncode, self.text()))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return self
            except OSError:
                time.sleep(0.05)
        self.kill()
        raise AssertionError("%s did not listen on port %d:\n%s" % (self.name, self.port, self.text()))

    def kill(self, sig=signal.SIGKILL):
        if self.process and self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        if self.output:
            self.output.close()
            self.output = None

    def running(self):
        return self.process is not None and self.process.poll() is None

    def text(self):
        try:
            with open(self.log, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""


class RedisServer(_Process):
    """Debian's redis-server with its own configuration and directory (append-only file, so that a restart keeps
    what the cluster stored), never the system's service."""
    name = "redis"

    def __init__(self, workdir, port=None):
        super().__init__(workdir, port or free_port())
        self.config = os.path.join(workdir, "redis.conf")
        with open(self.config, "w") as f:
            f.write("port %d\nbind 127.0.0.1\nprotected-mode yes\ndir %s\ndaemonize no\nsave \"\"\n"
                    "appendonly yes\nappendfsync everysec\nlogfile \"\"\n" % (self.port, workdir))

    def command(self):
        return [REDIS, self.config]


class AedesNode(_Process):
    """One node of the cluster: scale/aedes-node.js on its own port, with the Redis emitter and persistence."""
    name = "aedes"

    def __init__(self, workdir, redis_port, port=None):
        super().__init__(workdir, port or free_port())
        self.redis_port = redis_port

    def command(self):
        return [NODE, os.path.join(SCALE, "aedes-node.js"), "--port", str(self.port), "--redis-port",
                str(self.redis_port), "--id", "node-%d" % self.port]


class AedesCluster:
    """Redis and `count` Aedes nodes sharing it, each on a free loopback port that stays the node's own across
    restarts. Use as a context manager so that every process is stopped by PID and the directory removed."""

    def __init__(self, count=3):
        self.workdir = tempfile.mkdtemp(prefix="quillmark-cluster-")
        self.redis = RedisServer(self.workdir)
        self.nodes = [AedesNode(self.workdir, self.redis.port) for _ in range(count)]

    def start(self):
        self.redis.start()
        for node in self.nodes:
            node.start()
        return self

    def stop(self):
        for node in self.nodes:
            node.kill(signal.SIGTERM)
        self.redis.kill(signal.SIGTERM)

    def text(self):
        return "\n".join(p.text() for p in [self.redis] + self.nodes)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        if not os.environ.get("QUILLMARK_KEEP"):
            shutil.rmtree(self.workdir, ignore_errors=True)
        return False
