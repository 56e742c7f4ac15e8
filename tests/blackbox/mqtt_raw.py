"""A raw MQTT client for the black-box tests, where the exact bytes matter: builds packets by hand and reads them
back with bounded waits. Knows only the wire format, nothing of the broker."""
import socket
import struct
import time

CONNECT, CONNACK, PUBLISH, PUBACK, PUBREC, PUBREL, PUBCOMP = 1, 2, 3, 4, 5, 6, 7
SUBSCRIBE, SUBACK, UNSUBSCRIBE, UNSUBACK, PINGREQ, PINGRESP, DISCONNECT = 8, 9, 10, 11, 12, 13, 14


def remaining_length(n):
    out = bytearray()
    while True:
        digit = n % 128
        n //= 128
        if n:
            digit |= 0x80
        out.append(digit)
        if not n:
            return bytes(out)


def utf(text):
    data = text.encode() if isinstance(text, str) else text
    return struct.pack("!H", len(data)) + data


def packet(kind, flags, body):
    return bytes([(kind << 4) | flags]) + remaining_length(len(body)) + body


def connect_packet(client_id, clean=True, keepalive=60, version=3, will=None, username=None, password=None,
                   protocol_name=None):
    name = protocol_name or ("MQIsdp" if version in (3, 0x83) else "MQTT" if version == 4 else "MQIpdp")
    flags = 0x02 if clean else 0
    payload = utf(client_id)
    if will:
        topic, message, qos, retain = will
        flags |= 0x04 | (qos << 3) | (0x20 if retain else 0)
        payload += utf(topic) + utf(message)
    if username is not None:
        flags |= 0x80
        payload += utf(username)
    if password is not None:
        flags |= 0x40
        payload += utf(password)
    body = utf(name) + bytes([version, flags]) + struct.pack("!H", keepalive) + payload
    return packet(CONNECT, 0, body)


def publish_packet(topic, payload=b"", qos=0, retain=False, msgid=1, dup=False):
    flags = (qos << 1) | (1 if retain else 0) | (0x08 if dup else 0)
    body = utf(topic) + (struct.pack("!H", msgid) if qos else b"") + (payload.encode() if isinstance(payload, str) else payload)
    return packet(PUBLISH, flags, body)


def subscribe_packet(msgid, filters):
    body = struct.pack("!H", msgid) + b"".join(utf(topic) + bytes([qos & 0xFF]) for topic, qos in filters)
    return packet(SUBSCRIBE, 0x02, body)


def ack_packet(kind, msgid, dup=False):
    flags = 0x02 if kind in (PUBREL, SUBSCRIBE, UNSUBSCRIBE) else 0
    if dup:
        flags |= 0x08
    return packet(kind, flags, struct.pack("!H", msgid))


class Packet:
    def __init__(self, header, body):
        self.header = header
        self.kind = header >> 4
        self.flags = header & 0x0F
        self.body = body
        self.raw = None

    @property
    def qos(self):
        return (self.flags >> 1) & 3

    @property
    def dup(self):
        return bool(self.flags & 0x08)

    @property
    def retain(self):
        return bool(self.flags & 1)

    def publish_fields(self):
        """(topic, msgid or None, payload) of a PUBLISH."""
        length = struct.unpack("!H", self.body[:2])[0]
        topic = self.body[2:2 + length].decode()
        rest = self.body[2 + length:]
        if self.qos:
            return topic, struct.unpack("!H", rest[:2])[0], rest[2:]
        return topic, None, rest

    @property
    def msgid(self):
        if self.kind == PUBLISH:
            return self.publish_fields()[1]
        return struct.unpack("!H", self.body[:2])[0]

    def __repr__(self):
        return "Packet(type=%d flags=%x body=%r)" % (self.kind, self.flags, self.body[:40])


class RawClient:
    def __init__(self, port, host="127.0.0.1", timeout=5):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self, deadline):
        remaining = deadline - time.time()
        if remaining <= 0:
            raise TimeoutError("no data from broker")
        self.sock.settimeout(remaining)
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("broker closed the connection")
        self.buffer += data

    def read_packet(self, timeout=5):
        """The next whole packet; TimeoutError when none comes, ConnectionError when the socket closes."""
        deadline = time.time() + timeout
        while True:
            if len(self.buffer) >= 2:
                multiplier, length, index = 1, 0, 1
                complete = False
                while index < len(self.buffer) and index <= 4:
                    digit = self.buffer[index]
                    length += (digit & 0x7F) * multiplier
                    multiplier *= 128
                    index += 1
                    if not digit & 0x80:
                        complete = True
                        break
                if complete and len(self.buffer) >= index + length:
                    raw = self.buffer[:index + length]
                    result = Packet(self.buffer[0], self.buffer[index:index + length])
                    result.raw = raw
                    self.buffer = self.buffer[index + length:]
                    return result
            self._fill(deadline)

    def expect(self, kind, timeout=5):
        received = self.read_packet(timeout)
        if received.kind != kind:
            raise AssertionError("expected packet type %d, got %r" % (kind, received))
        return received

    def nothing_within(self, seconds):
        """True when no packet arrives within the time (the socket may stay open)."""
        try:
            received = self.read_packet(seconds)
        except TimeoutError:
            return True
        self.buffer = received.raw + self.buffer
        return False

    def closed_within(self, seconds):
        """True when the broker closes the connection within the time (packets before the close are dropped)."""
        deadline = time.time() + seconds
        try:
            while True:
                self._fill(deadline)
        except ConnectionError:
            return True
        except (TimeoutError, socket.timeout):
            return False
        except OSError:
            return True

    def connect(self, client_id, expect_rc=0, **kwargs):
        self.send(connect_packet(client_id, **kwargs))
        connack = self.expect(CONNACK)
        if expect_rc is not None and connack.body[1] != expect_rc:
            raise AssertionError("CONNACK %r, expected rc %d" % (connack.body, expect_rc))
        return connack

    def subscribe(self, filters, msgid=1):
        self.send(subscribe_packet(msgid, filters))
        return self.expect(SUBACK)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
