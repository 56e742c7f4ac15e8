"""The one fixture of the black-box tests: starts the real quillmark executable in a scratch directory with a
generated configuration on a free loopback port, reads its log lines, and stops it by PID. Every wait is bounded."""
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

BINARY = os.environ.get("QUILLMARK_BINARY") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "quillmark")
BINARY = os.path.abspath(BINARY)
BINARY_DIR = os.path.dirname(BINARY)
SANITIZED = os.environ.get("QUILLMARK_SANITIZE", "OFF") in ("ON", "1", "TRUE", "true")
# Sanitized builds are several times slower: scale the bounds, never remove them.
SLOW = 4 if SANITIZED else 1

LOG_LINE = re.compile(r"^\d{8} \d{6}\.\d{3} TQXRB(-?\d{4})([CDIAWESF]) (.*)$")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Broker:
    """One broker process. Use as a context manager so it is always stopped and its directory removed."""

    def __init__(self, config="", port=None, args=None, binary=BINARY, config_name="broker.cfg",
                 write_config=True, workdir=None, preexec_fn=None):
        self.port = port or free_port()
        self.preexec_fn = preexec_fn  # run in the child before the broker starts (resource limits, say)
        self.workdir = workdir or tempfile.mkdtemp(prefix="quillmark-test-")
        self.own_workdir = workdir is None
        self.binary = binary
        if write_config:
            text = config.replace("{port}", str(self.port))
            keywords = {line.split()[0] for line in config.splitlines() if line.split()}
            if "{port}" not in config and not keywords & {"port", "listener"}:
                text = "port %d\n" % self.port + text
            with open(os.path.join(self.workdir, config_name), "w") as f:
                f.write(text)
        self.args = args if args is not None else ([config_name] if config_name != "broker.cfg" else [])
        self.process = None
        self.output_path = os.path.join(self.workdir, "stdout.log")
        self.returncode = None

    def start(self, wait_ready=True):
        env = dict(os.environ)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0")
        self.output = open(self.output_path, "wb")
        self.process = subprocess.Popen([self.binary] + self.args, cwd=self.workdir, stdout=self.output,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env,
                                        preexec_fn=self.preexec_fn)
        if wait_ready:
            self.wait_for_port()
        return self

    def wait_for_port(self, timeout=10):
        deadline = time.time() + timeout * SLOW
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("broker exited with %s before listening:\n%s" % (self.process.returncode,
                                                                                     self.text()))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("broker did not listen on port %d:\n%s" % (self.port, self.text()))

    def text(self):
        try:
            with open(self.output_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def lines(self):
        return self.text().splitlines()

    def log_lines(self):
        """(number, level letter, text) for every log line printed so far."""
        found = []
        for line in self.lines():
            match = LOG_LINE.match(line)
            if match:
                found.append((int(match.group(1)), match.group(2), match.group(3)))
        return found

    def wait_for_log(self, pattern, timeout=10):
        regex = re.compile(pattern)
        deadline = time.time() + timeout * SLOW
        while time.time() < deadline:
            for line in self.lines():
                if regex.search(line):
                    return line
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError("no log line matching %r:\n%s" % (pattern, self.text()))

    def wait_exit(self, timeout=20):
        try:
            self.returncode = self.process.wait(timeout=timeout * SLOW)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("broker did not exit within %ss:\n%s" % (timeout * SLOW, self.text()))
        return self.returncode

    def stop(self, sig=signal.SIGINT, timeout=20):
        if self.process and self.process.poll() is None:
            self.process.send_signal(sig)
        return self.wait_exit(timeout)

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)

    def files(self, prefix=""):
        return sorted(name for name in os.listdir(self.workdir) if name.startswith(prefix))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()
        if getattr(self, "output", None):
            self.output.close()
        if self.own_workdir and not os.environ.get("QUILLMARK_KEEP"):
            shutil.rmtree(self.workdir, ignore_errors=True)
        return False


def password_entry(password, salt=b"quillmark-salt"):
    """A "$6$" password-file entry (one salted SHA-512): checked at once, unlike the costly "$7$" form."""
    import base64
    import hashlib
    digest = hashlib.sha512(password.encode() + salt).digest()
    return "$6$%s$%s" % (base64.b64encode(salt).decode(), base64.b64encode(digest).decode())


def run_to_exit(config="", args=None, timeout=20, **kwargs):
    """Starts a broker that is expected to stop by itself; returns (exit status, broker)."""
    broker = Broker(config, args=args, **kwargs)
    broker.start(wait_ready=False)
    broker.wait_exit(timeout)
    return broker.returncode, broker


class PahoClient:
    """A paho-mqtt client that records what arrives, with bounded waits; v31 or v311."""

    def __init__(self, port, client_id, version="v311", clean_session=True, will=None, keepalive=60,
                 username=None, password=None):
        import queue
        import paho.mqtt.client as mqtt
        self.mqtt = mqtt
        protocol = mqtt.MQTTv31 if version == "v31" else mqtt.MQTTv311
        self.client = mqtt.Client(client_id=client_id, clean_session=clean_session, protocol=protocol)
        self.messages = queue.Queue()
        self.port = port
        self.keepalive = keepalive
        self.connack = queue.Queue()
        self.subacks = queue.Queue()
        self.client.on_message = lambda c, u, m: self.messages.put((m.topic, m.payload, m.qos, m.retain))
        self.client.on_connect = lambda c, u, flags, rc: self.connack.put((flags, rc))
        self.client.on_subscribe = lambda c, u, mid, granted: self.subacks.put((mid, granted))
        if will:
            self.client.will_set(*will)
        if username is not None:
            self.client.username_pw_set(username, password)

    def connect(self, timeout=10):
        self.client.connect("127.0.0.1", self.port, keepalive=self.keepalive)
        self.client.loop_start()
        import queue
        try:
            flags, rc = self.connack.get(timeout=timeout * SLOW)
        except queue.Empty:
            raise AssertionError("no CONNACK")
        self.flags = flags
        return rc

    def subscribe(self, topic, qos=0, timeout=10):
        self.client.subscribe(topic, qos)
        import queue
        try:
            return self.subacks.get(timeout=timeout * SLOW)[1]
        except queue.Empty:
            raise AssertionError("no SUBACK for %s" % topic)

    def publish(self, topic, payload, qos=0, retain=False, timeout=10):
        info = self.client.publish(topic, payload, qos, retain)
        if qos:
            info.wait_for_publish(timeout * SLOW) if hasattr(info, "wait_for_publish") else None
            deadline = time.time() + timeout * SLOW
            while not info.is_published() and time.time() < deadline:
                time.sleep(0.01)
            assert info.is_published(), "publish of %s not acknowledged" % topic
        return info

    def receive(self, timeout=5):
        import queue
        try:
            return self.messages.get(timeout=timeout * SLOW)
        except queue.Empty:
            raise AssertionError("no message arrived within %ss" % timeout)

    def receive_all(self, settle=0.5):
        """Everything that arrives until nothing has come for `settle` seconds."""
        import queue
        found = []
        while True:
            try:
                found.append(self.messages.get(timeout=settle * SLOW))
            except queue.Empty:
                return found

    def disconnect(self):
        self.client.disconnect()
        self.client.loop_stop()

    def drop(self):
        """Goes away without DISCONNECT: the broker sees the socket close."""
        self.client.loop_stop()
        self.client.socket().close() if self.client.socket() else None
