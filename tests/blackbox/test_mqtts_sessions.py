"""MQTT-S gateway sessions through a real UDP socket: CONNECT with and without the will dialogue, refusals, the
take-over by identifier and by address, durable sessions resumed with their queued messages, keep-alive expiry
publishing the (updated) will, advertisements both ways, and bad datagrams that hurt no one else."""
import os
import random
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from mqtts_raw import (ADVERTISE, CONNACK, CONNECT, DISCONNECT, PINGREQ, PINGRESP, PUBACK, WILLMSG, WILLMSGREQ,  # noqa: E402
                       WILLMSGRESP, WILLMSGUPD, WILLTOPIC, WILLTOPICREQ, WILLTOPICRESP, WILLTOPICUPD, Device,
                       datagram, flags, free_udp_port)
from quillmark_fixture import SLOW, Broker, PahoClient  # noqa: E402


def gateway_config(udp, extra="", listener_extra=""):
    return "retry_interval 1\n%slistener {port}\nlistener %d 127.0.0.1 mqtts\n%s" % (extra, udp, listener_extra)


class GatewaySessions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.udp = free_udp_port()
        cls.broker = Broker(gateway_config(cls.udp)).start()

    @classmethod
    def tearDownClass(cls):
        code = cls.broker.stop()
        text = cls.broker.text()
        cls.broker.__exit__(None, None, None)
        assert code == 0, text
        assert "TQXRB0000W" not in text or "EINVAL" not in text, text

    def device(self):
        device = Device(self.udp)
        self.addCleanup(device.close)
        return device

    def watcher(self, name, topic):
        client = PahoClient(self.broker.port, name)
        client.connect()
        client.subscribe(topic, 1)
        self.addCleanup(client.disconnect)
        return client

    def test_connect_without_will_is_answered_and_pings_are_answered(self):
        device = self.device()
        self.assertEqual(device.connect("plain-1"), 0)
        device.send_packet(PINGREQ)
        device.expect(PINGRESP)
        device.send_packet(PINGREQ, b"plain-1")  # a client identifier in PINGREQ changes nothing
        device.expect(PINGRESP)
        self.broker.wait_for_log(r"TQXRB0000I Client connected to udp port %d from plain-1 \(127\.0\.0\.1:%d\)"
                                 % (self.udp, device.sock.getsockname()[1]))

    def test_will_dialogue_in_order_and_a_will_message_out_of_turn_is_ignored(self):
        device = self.device()
        device.send_packet(CONNECT, bytes([flags(will=True), 1]) + struct.pack(">H", 60) + b"willing")
        device.expect(WILLTOPICREQ)
        device.send_packet(WILLMSG, b"too early")
        self.assertTrue(device.nothing(0.5))
        device.send_packet(WILLTOPIC, bytes([flags(qos=1, retain=True, clean=False)]) + b"wills/willing")
        device.expect(WILLMSGREQ)
        device.send_packet(WILLMSG, b"gone")
        self.assertEqual(device.expect(CONNACK)["rc"], 0)

    def test_refused_connects_get_no_answer(self):
        cases = [(2, b"wrong-protocol", r"TQXRB0032W .*MQTT-S.* 2"),
                 (1, b"", r"TQXRB0031W Client  is not")]  # an empty identifier could never be saved
        for protocol_id, client_id, line in cases:
            with self.subTest(client_id=client_id):
                device = self.device()
                device.send_packet(CONNECT, bytes([flags(), protocol_id]) + struct.pack(">H", 60) + client_id)
                self.assertTrue(device.nothing(0.5))
                self.broker.wait_for_log(line)

    def test_reconnect_from_a_new_port_moves_the_session_and_refuses_the_old_address(self):
        old = self.device()
        self.assertEqual(old.connect("mover", clean=False), 0)
        new = self.device()
        self.assertEqual(new.connect("mover", clean=False), 0)
        self.broker.wait_for_log(r"TQXRB0034I .*mover")
        new.send_packet(PINGREQ)
        new.expect(PINGRESP)
        old.send_packet(PINGREQ)
        self.assertTrue(old.nothing(0.5))
        self.broker.wait_for_log(r"TQXRB0023W .*PINGREQ")

    def test_a_new_identifier_from_a_connected_address_ends_the_old_session_without_will(self):
        watcher = self.watcher("watch-readdress", "wills/first-id")
        device = self.device()
        self.assertEqual(device.connect("first-id", will=("wills/first-id", "gone", 0, False)), 0)
        self.assertEqual(device.connect("second-id"), 0)
        device.send_packet(PINGREQ)
        device.expect(PINGRESP)
        # The first identifier is free again: another device takes it without a take-over line.
        other = self.device()
        self.assertEqual(other.connect("first-id"), 0)
        self.assertEqual(watcher.receive_all(0.5), [])
        self.assertNotRegex(self.broker.text(), r"TQXRB0034I Client first-id")

    def test_acknowledgement_from_an_unknown_address_is_refused(self):
        device = self.device()
        device.send_packet(PUBACK, struct.pack(">HHB", 1, 1, 0))
        self.broker.wait_for_log(r"TQXRB0023W .*127\.0\.0\.1:%d.* PUBACK" % device.sock.getsockname()[1])

    def test_wrong_length_field_closes_the_session_without_will(self):
        watcher = self.watcher("watch-mismatch", "wills/mismatch")
        device = self.device()
        self.assertEqual(device.connect("mismatch", will=("wills/mismatch", "gone", 0, False)), 0)
        device.send(bytes([10, PINGREQ]) + b"123")
        self.broker.wait_for_log(r"TQXRB0019W .*mismatch")
        device.expect(DISCONNECT)  # the closed session says so
        device.send_packet(PINGREQ)
        self.assertTrue(device.nothing(0.5))
        self.assertEqual(watcher.receive_all(0.5), [])

    def test_disconnect_ends_the_session_and_is_answered(self):
        device = self.device()
        self.assertEqual(device.connect("leaver"), 0)
        device.send_packet(DISCONNECT, struct.pack(">H", 30))  # a sleeping client: the same here
        self.assertEqual(device.receive()[0], DISCONNECT)
        self.broker.wait_for_log(r"TQXRB0038I Client leaver disconnected")
        device.send_packet(PINGREQ)
        self.assertTrue(device.nothing(0.5))

    def test_durable_session_resumed_gets_every_queued_message(self):
        device = self.device()
        self.assertEqual(device.connect("durable-1", clean=False), 0)
        self.assertEqual(device.subscribe("durable/t", 1)["rc"], 0)
        device.disconnect()
        device.expect(DISCONNECT)
        sender = PahoClient(self.broker.port, "durable-sender")
        sender.connect()
        for n in range(3):
            sender.publish("durable/t", b"m%d" % n, qos=1)
        sender.disconnect()
        again = self.device()
        self.assertEqual(again.connect("durable-1", clean=False), 0)
        got = []
        for _ in range(3):
            publish = again.receive_publish()
            got.append(publish["data"])
            again.ack(PUBACK, publish["msg_id"], publish.get("topic_id", 0))
        self.assertEqual(got, [b"m0", b"m1", b"m2"])

    def test_resumed_session_sends_its_unacknowledged_message_again_at_once(self):
        device = self.device()
        self.assertEqual(device.connect("durable-2", clean=False), 0)
        device.subscribe("durable/u", 1)
        sender = PahoClient(self.broker.port, "durable-sender-2")
        sender.connect()
        sender.publish("durable/u", b"unacked", qos=1)
        sender.disconnect()
        first = device.receive_publish()
        device.disconnect()
        device.expect(DISCONNECT)
        again = self.device()
        self.assertEqual(again.connect("durable-2", clean=False), 0)
        resent = again.receive_publish(timeout=3)
        self.assertEqual((resent["data"], resent["dup"], resent["msg_id"]), (b"unacked", 1, first["msg_id"]))
        again.ack(PUBACK, resent["msg_id"], resent["topic_id"])

    def test_clean_session_forgets_the_subscriptions(self):
        device = self.device()
        self.assertEqual(device.connect("forgetful", clean=False), 0)
        device.subscribe("forget/t", 0)
        self.assertEqual(device.connect("forgetful", clean=True), 0)
        sender = PahoClient(self.broker.port, "forget-sender")
        sender.connect()
        sender.publish("forget/t", b"x", qos=1)
        sender.disconnect()
        self.assertTrue(device.nothing(1))

    def test_silent_client_expires_and_its_updated_will_is_published(self):
        watcher = self.watcher("watch-expiry", "wills/#")
        device = self.device()
        self.assertEqual(device.connect("sleepy", duration=1, will=("wills/old", "old", 0, False)), 0)
        device.send_packet(WILLTOPICUPD, bytes([flags(qos=1, clean=False)]) + b"wills/sleepy")
        self.assertEqual(device.expect(WILLTOPICRESP)["size"], 4)
        device.send_packet(WILLMSGUPD, b"sleepy is silent")
        self.assertEqual(device.expect(WILLMSGRESP)["size"], 4)
        topic, payload, qos, retain = watcher.receive(timeout=20)
        self.assertEqual((topic, payload), ("wills/sleepy", b"sleepy is silent"))
        self.broker.wait_for_log(r"TQXRB0024I .*sleepy")

    def test_an_empty_will_topic_update_removes_the_will(self):
        watcher = self.watcher("watch-nowill", "wills/nowill")
        device = self.device()
        self.assertEqual(device.connect("nowill", duration=1, will=("wills/nowill", "x", 0, False)), 0)
        device.send_packet(WILLTOPICUPD)
        device.expect(WILLTOPICRESP)
        self.broker.wait_for_log(r"TQXRB0024I .*nowill", timeout=20)
        self.assertEqual(watcher.receive_all(0.5), [])

    def test_received_advertise_is_published_retained(self):
        device = self.device()
        device.send_packet(ADVERTISE, bytes([200]) + struct.pack(">H", 900))
        watcher = PahoClient(self.broker.port, "watch-advertise")
        watcher.connect()
        self.addCleanup(watcher.disconnect)
        topic = "$SYS/broker/mqtts/listener/%d" % self.udp
        watcher.subscribe(topic, 0)
        got_topic, payload, _, retain = watcher.receive()
        self.assertEqual(got_topic, topic)
        self.assertTrue(retain)
        self.assertRegex(payload.decode(), r"^\d{8} \d{6} advertise from 127\.0\.0\.1:%d gateway id: 200 duration: 900$"
                         % device.sock.getsockname()[1])

    def test_bad_datagrams_hurt_no_other_session(self):
        device = self.device()
        self.assertEqual(device.connect("bystander"), 0)
        attacker = self.device()
        rng = random.Random(9)
        bad = [b"", b"\x01", b"\x01\x00", bytes([3, 0x03, 0]), bytes([2, 0x11]), bytes([2, 0x19]), bytes([2, 0x7f]),
               bytes([255]) + b"x" * 10, b"\x01\xff\xff" + b"y" * 50, bytes([5, CONNECT, 0]),
               datagram(0x0C, b"\x60\x00\x09\x00\x00ab")]
        bad += [bytes(rng.randrange(256) for _ in range(rng.randrange(1, 40))) for _ in range(200)]
        for data in bad:
            attacker.send(data)
        for _ in range(300):  # a flood from one address
            attacker.send(datagram(PINGREQ))
        # A flood can fill the socket's receive buffer, where the system drops datagrams of anyone: the
        # bystander asks again until its session answers.
        answered = False
        for _ in range(15):
            device.send_packet(PINGREQ)
            try:
                device.expect(PINGRESP, timeout=2)
                answered = True
                break
            except AssertionError:
                continue
        self.assertTrue(answered)
        self.assertIsNone(self.broker.process.poll())


class GatewayLimits(unittest.TestCase):
    def test_prefixes_and_the_connection_limit_refuse_connects(self):
        udp = free_udp_port()
        config = gateway_config(udp, extra="clientid_prefixes dev\n", listener_extra="max_connections 2\n")
        with Broker(config) as broker:
            broker.start()
            devices = [Device(udp) for _ in range(4)]
            try:
                self.assertEqual(devices[0].connect("dev-a"), 0)
                self.assertEqual(devices[1].connect("dev-b"), 0)
                devices[2].send_packet(CONNECT, bytes([flags(), 1]) + struct.pack(">H", 60) + b"dev-c")
                self.assertTrue(devices[2].nothing(0.5))
                broker.wait_for_log(r"TQXRB0141W .*dev-c.* 2 .*%d" % udp)
                # A take-over of a connected identifier adds no session.
                self.assertEqual(devices[3].connect("dev-a"), 0)
                devices[2].send_packet(CONNECT, bytes([flags(), 1]) + struct.pack(">H", 60) + b"other")
                self.assertTrue(devices[2].nothing(0.5))
                broker.wait_for_log(r"TQXRB0031W .*other")
            finally:
                for device in devices:
                    device.close()
            self.assertEqual(broker.stop(), 0)


class GatewayOverIPv6(unittest.TestCase):
    def test_an_ipv6_listener_serves_devices(self):
        try:
            with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as probe:
                probe.bind(("::1", 0))
        except OSError:
            self.skipTest("no IPv6 loopback")
        udp = free_udp_port()
        with Broker("listener {port}\nlistener %d [::1] mqtts\nipv6 true\n" % udp) as broker:
            broker.start()
            watcher = PahoClient(broker.port, "watch-v6")
            watcher.connect()
            watcher.subscribe("v6/#", 0)
            device = Device(udp, host="::1", family=socket.AF_INET6)
            try:
                self.assertEqual(device.connect("six"), 0)
                device.publish(device.register("v6/t"), b"over ipv6", qos=1)
                device.expect(PUBACK)
                self.assertEqual(watcher.receive()[:2], ("v6/t", b"over ipv6"))
                broker.wait_for_log(r"TQXRB0000I .*six \(\[::1\]:%d\)" % device.sock.getsockname()[1])
            finally:
                device.close()
                watcher.disconnect()
            self.assertEqual(broker.stop(), 0)


class GatewayTrace(unittest.TestCase):
    def test_datagrams_are_traced_and_dumped_at_their_levels(self):
        udp = free_udp_port()
        config = "trace_output stdout\ntrace_level maximum\nlistener {port}\nlistener %d 127.0.0.1 mqtts\n" % udp
        with Broker(config) as broker:
            broker.start()
            device = Device(udp)
            try:
                self.assertEqual(device.connect("traced"), 0)
                device.send(bytes([2, 0x11]))  # a reserved type: unreadable, the session closes
                device.expect(DISCONNECT)
            finally:
                device.close()
            broker.wait_for_log(r"TQXRB0018W .*traced")
            self.assertEqual(broker.stop(), 0)
            text = broker.text()
            for line in [r"Hexdump: mqttsn-rx", r"00000000: 0c 04 04 01 00 3c 74 72", r"<- MQTT-S CONNECT cleansession: 1",
                         r"Hexdump: mqttsn-tx", r"00000000: 03 05 00 ", r"traced -> MQTT-S CONNACK returncode 0 \(0\)",
                         r"Packet_Factory: unhandled packet type 17", r"traced -> MQTT-S DISCONNECT duration: 0 \(0\)"]:
                self.assertRegex(text, line)


class GatewayAdvertises(unittest.TestCase):
    def test_advertise_goes_out_on_the_first_pass_and_after_each_interval(self):
        listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        listen.bind(("127.0.0.1", 0))
        listen.settimeout(10 * SLOW)
        self.addCleanup(listen.close)
        udp = free_udp_port()
        config = gateway_config(udp, listener_extra="advertise 127.0.0.1:%d 1 77\n" % listen.getsockname()[1])
        with Broker(config) as broker:
            broker.start()
            first = listen.recv(100)
            started = time.time()
            self.assertEqual(first, bytes([5, ADVERTISE, 77, 0, 1]))
            second = listen.recv(100)
            self.assertEqual(second, first)
            self.assertGreater(time.time() - started, 1.0)
            self.assertEqual(broker.stop(), 0)


if __name__ == "__main__":
    unittest.main()
