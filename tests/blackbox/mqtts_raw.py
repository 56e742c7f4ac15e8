"""An MQTT-S device written from the wire format, for the black-box tests: raw UDP datagrams built and parsed by
hand, every wait bounded. One datagram is one packet; the length field has a short and a long form."""
import socket
import struct
import time

from quillmark_fixture import SLOW

ADVERTISE, SEARCHGW, GWINFO = 0x00, 0x01, 0x02
CONNECT, CONNACK, WILLTOPICREQ, WILLTOPIC, WILLMSGREQ, WILLMSG = 0x04, 0x05, 0x06, 0x07, 0x08, 0x09
REGISTER, REGACK, PUBLISH, PUBACK, PUBCOMP, PUBREC, PUBREL = 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10
SUBSCRIBE, SUBACK, UNSUBSCRIBE, UNSUBACK = 0x12, 0x13, 0x14, 0x15
PINGREQ, PINGRESP, DISCONNECT = 0x16, 0x17, 0x18
WILLTOPICUPD, WILLTOPICRESP, WILLMSGUPD, WILLMSGRESP = 0x1A, 0x1B, 0x1C, 0x1D

NORMAL, PREDEFINED, SHORT = 0, 1, 2
QOS_MINUS_ONE = 3


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def datagram(kind, body=b""):
    """The bytes of one datagram: the short form up to 255 bytes in all, the long form beyond."""
    if len(body) + 2 <= 255:
        return bytes([len(body) + 2, kind]) + body
    return b"\x01" + struct.pack(">H", len(body) + 4) + bytes([kind]) + body


def flags(qos=0, retain=False, dup=False, will=False, clean=True, id_type=NORMAL):
    return ((dup << 7) | ((qos & 3) << 5) | (retain << 4) | (will << 3) | (clean << 2) | (id_type & 3))


def parse(data):
    """(type, dict of fields) of one datagram from the gateway."""
    if data[0] == 1:
        length, kind, body = struct.unpack(">H", data[1:3])[0], data[3], data[4:]
    else:
        length, kind, body = data[0], data[1], data[2:]
    fields = {"length": length, "size": len(data)}
    if kind == CONNACK:
        fields["rc"] = body[0]
    elif kind == REGISTER:
        fields["topic_id"], fields["msg_id"] = struct.unpack(">HH", body[:4])
        fields["name"] = body[4:].decode()
    elif kind in (REGACK, PUBACK):
        fields["topic_id"], fields["msg_id"], fields["rc"] = struct.unpack(">HHB", body)
    elif kind == PUBLISH:
        f = body[0]
        fields.update(flags=f, qos=(f >> 5) & 3, retain=(f >> 4) & 1, dup=f >> 7, id_type=f & 3)
        fields["msg_id"] = struct.unpack(">H", body[3:5])[0]
        if fields["id_type"] == SHORT:
            fields["short"] = body[1:3]
            fields["data"] = body[5:]
        elif fields["id_type"] == NORMAL and fields["qos"] == QOS_MINUS_ONE:
            n = struct.unpack(">H", body[1:3])[0]
            fields["name"], fields["data"] = body[5:5 + n].decode(), body[5 + n:]
        else:
            fields["topic_id"] = struct.unpack(">H", body[1:3])[0]
            fields["data"] = body[5:]
    elif kind == SUBACK:
        fields["qos"] = (body[0] >> 5) & 3
        fields["topic_id"], fields["msg_id"], fields["rc"] = struct.unpack(">HHB", body[1:])
    elif kind in (PUBREC, PUBREL, PUBCOMP, UNSUBACK):
        fields["msg_id"] = struct.unpack(">H", body)[0]
    elif kind == ADVERTISE:
        fields["gw_id"], fields["duration"] = body[0], struct.unpack(">H", body[1:3])[0]
    elif kind in (WILLTOPICRESP, WILLMSGRESP):
        fields["body"] = body
    return kind, fields


class Device:
    """One MQTT-S client on its own UDP socket (its own source port)."""

    def __init__(self, port, host="127.0.0.1", family=socket.AF_INET):
        self.gateway = (host, port)
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.msg_id = 0
        self.pending = []  # datagrams read while waiting for another type

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendto(data, self.gateway)

    def send_packet(self, kind, body=b""):
        self.send(datagram(kind, body))

    def next_id(self):
        self.msg_id = self.msg_id % 65535 + 1
        return self.msg_id

    def receive(self, timeout=5):
        """The next datagram, parsed; raises AssertionError when none arrives in time."""
        if self.pending:
            return self.pending.pop(0)
        self.sock.settimeout(timeout * SLOW)
        try:
            data = self.sock.recv(70000)
        except socket.timeout:
            raise AssertionError("no datagram within %ss" % timeout)
        return parse(data)

    def expect(self, kind, timeout=5):
        """The next datagram of this type; others that arrive before it are kept for later receives."""
        deadline = time.time() + timeout * SLOW
        skipped = []
        try:
            while True:
                left = deadline - time.time()
                if left <= 0:
                    raise AssertionError("no datagram of type 0x%02x within %ss (got %r)" % (kind, timeout, skipped))
                self.sock.settimeout(left)
                try:
                    got = parse(self.sock.recv(70000))
                except socket.timeout:
                    continue
                if got[0] == kind:
                    return got[1]
                skipped.append(got)
        finally:
            self.pending.extend(skipped)

    def nothing(self, wait=0.5):
        """True when no datagram arrives within `wait` seconds."""
        if self.pending:
            return False
        self.sock.settimeout(wait * SLOW)
        try:
            self.pending.append(parse(self.sock.recv(70000)))
            return False
        except socket.timeout:
            return True

    def connect(self, client_id, clean=True, duration=60, will=None, protocol_id=1):
        """CONNECT, with the will dialogue when will is (topic, message, qos, retain); returns the CONNACK code."""
        f = flags(clean=clean, will=will is not None)
        self.send_packet(CONNECT, bytes([f, protocol_id]) + struct.pack(">H", duration) + client_id.encode())
        if will is not None:
            self.expect(WILLTOPICREQ)
            topic, message, qos, retain = will
            self.send_packet(WILLTOPIC, bytes([flags(qos=qos, retain=retain, clean=False)]) + topic.encode())
            self.expect(WILLMSGREQ)
            self.send_packet(WILLMSG, message.encode())
        return self.expect(CONNACK)["rc"]

    def register(self, name):
        msg_id = self.next_id()
        self.send_packet(REGISTER, struct.pack(">HH", 0, msg_id) + name.encode())
        ack = self.expect(REGACK)
        assert ack["msg_id"] == msg_id, ack
        return ack["topic_id"]

    def publish(self, topic_id, data, qos=0, retain=False, id_type=NORMAL, msg_id=None, dup=False):
        """PUBLISH by topic id (or two-character short name, or inline name at QoS -1); returns the msgId used."""
        if msg_id is None:
            msg_id = self.next_id() if qos in (1, 2) else 0
        f = flags(qos=qos, retain=retain, dup=dup, clean=False, id_type=id_type)
        if id_type == SHORT:
            field = topic_id.encode()
            body = bytes([f]) + field + struct.pack(">H", msg_id) + data
        elif id_type == NORMAL and qos == QOS_MINUS_ONE:
            name = topic_id.encode()
            body = bytes([f]) + struct.pack(">HH", len(name), msg_id) + name + data
        else:
            body = bytes([f]) + struct.pack(">HH", topic_id, msg_id) + data
        self.send_packet(PUBLISH, body)
        return msg_id

    def subscribe(self, topic, qos=0, id_type=NORMAL):
        """SUBSCRIBE by name (or predefined id); returns the SUBACK fields."""
        msg_id = self.next_id()
        f = flags(qos=qos, clean=False, id_type=id_type)
        field = struct.pack(">H", topic) if id_type == PREDEFINED else topic.encode()
        self.send_packet(SUBSCRIBE, bytes([f]) + struct.pack(">H", msg_id) + field)
        ack = self.expect(SUBACK)
        assert ack["msg_id"] == msg_id, ack
        return ack

    def unsubscribe(self, topic):
        msg_id = self.next_id()
        self.send_packet(UNSUBSCRIBE, bytes([0]) + struct.pack(">H", msg_id) + topic.encode())
        assert self.expect(UNSUBACK)["msg_id"] == msg_id

    def ack(self, kind, msg_id, topic_id=0):
        if kind == PUBACK:
            self.send_packet(PUBACK, struct.pack(">HHB", topic_id, msg_id, 0))
        else:
            self.send_packet(kind, struct.pack(">H", msg_id))

    def regack(self, register):
        self.send_packet(REGACK, struct.pack(">HHB", register["topic_id"], register["msg_id"], 0))

    def receive_publish(self, timeout=5):
        """The next PUBLISH, answering the REGISTERs that come before it."""
        while True:
            kind, fields = self.receive(timeout)
            if kind == REGISTER:
                self.regack(fields)
                continue
            assert kind == PUBLISH, (kind, fields)
            return fields

    def disconnect(self):
        self.send_packet(DISCONNECT)
