"""Sessions over real sockets: CONNACK return codes and their exact bytes, persistent sessions that keep
subscriptions and messages across a disconnect and re-send what was not acknowledged, take-over of a client
identifier, clean session, and the 3.1.1 session-present flag."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from mqtt_raw import (PUBACK, PUBLISH, RawClient, ack_packet, connect_packet,  # noqa: E402
                      publish_packet)
from quillmark_fixture import SLOW, Broker  # noqa: E402


class ConnackCodes(unittest.TestCase):
    def test_return_codes_and_refusals(self):
        config = "clientid_prefixes ok\nport {port}\n"
        cases = [  # description, connect arguments, CONNACK bytes or None when closed without one
            ("accepted v3", dict(client_id="ok-v3", version=3), b"\x20\x02\x00\x00"),
            ("accepted 0x83", dict(client_id="ok-bridge", version=0x83), b"\x20\x02\x00\x00"),
            ("accepted MQIpdp 2", dict(client_id="ok-v2", version=2), b"\x20\x02\x00\x00"),
            ("accepted MQTT 4", dict(client_id="ok-v4", version=4), b"\x20\x02\x00\x00"),
            ("23 characters v3", dict(client_id="ok" + "x" * 21, version=3), b"\x20\x02\x00\x00"),
            ("24 characters v3", dict(client_id="ok" + "x" * 22, version=3), b"\x20\x02\x00\x02"),
            ("24 characters v4", dict(client_id="ok" + "y" * 22, version=4), b"\x20\x02\x00\x00"),
            ("empty identifier", dict(client_id="", version=3), b"\x20\x02\x00\x02"),
            ("bad version", dict(client_id="ok-bad", version=5), b"\x20\x02\x00\x01"),
            ("bad protocol name", dict(client_id="ok-name", version=3, protocol_name="MQXX"), b"\x20\x02\x00\x01"),
            ("prefix refused", dict(client_id="xok", version=3), None),
        ]
        with Broker(config) as broker:
            broker.start()
            for description, arguments, expected in cases:
                with self.subTest(description), RawClient(broker.port) as raw:
                    raw.send(connect_packet(**arguments))
                    if expected is None:
                        self.assertTrue(raw.closed_within(5 * SLOW))
                    else:
                        self.assertEqual(raw.read_packet().raw, expected)
            self.assertIn("TQXRB0031W", broker.text())
            self.assertEqual(broker.stop(), 0)

    def test_listener_max_connections(self):
        with Broker("listener {port}\nmax_connections 1\n") as broker:
            broker.start()
            with RawClient(broker.port) as first, RawClient(broker.port) as second:
                first.connect("first")
                second.send(connect_packet("second"))
                self.assertEqual(second.read_packet().raw, b"\x20\x02\x00\x03")
            self.assertIn("TQXRB0141W", broker.text())
            self.assertEqual(broker.stop(), 0)

    def test_mount_point_prefixes_every_topic_of_the_listener(self):
        from quillmark_fixture import free_port
        plain = free_port()
        with Broker("listener {port}\nmount_point tenant/\nlistener %d\n" % plain) as broker:
            broker.start()
            with RawClient(broker.port) as sub, RawClient(broker.port) as pub, RawClient(plain) as outside:
                sub.connect("mp-sub")
                sub.subscribe([("news/#", 0)])
                outside.connect("mp-outside")
                outside.subscribe([("#", 0)])
                pub.connect("mp-pub")
                pub.send(publish_packet("news/today", "hi"))
                # Inside the mounted listener the prefix is invisible; outside it the topic carries it.
                self.assertEqual(sub.expect(PUBLISH).publish_fields()[::2], ("news/today", b"hi"))
                self.assertEqual(outside.expect(PUBLISH).publish_fields()[::2], ("tenant/news/today", b"hi"))
            self.assertEqual(broker.stop(), 0)


class PersistentSessions(unittest.TestCase):
    def test_persistent_session_keeps_subscriptions_and_resends_unacknowledged_at_once(self):
        with Broker() as broker:
            broker.start()
            with RawClient(broker.port) as sub:
                sub.connect("durable", clean=False)
                sub.subscribe([("work/#", 1)])
                with RawClient(broker.port) as pub:
                    pub.connect("producer")
                    pub.send(publish_packet("work/1", "one", qos=1, msgid=5))
                    pub.expect(PUBACK)
                    first = sub.expect(PUBLISH)  # received but never acknowledged
                    self.assertFalse(first.dup)
            # Disconnected: more messages are queued for the remembered session.
            with RawClient(broker.port) as pub:
                pub.connect("producer")
                for i in (2, 3):
                    pub.send(publish_packet("work/%d" % i, "n%d" % i, qos=1, msgid=i))
                    pub.expect(PUBACK)
            with RawClient(broker.port) as sub:
                connack = sub.connect("durable", clean=False, version=3)
                self.assertEqual(connack.raw, b"\x20\x02\x00\x00")  # version 3: exactly the old bytes
                resent = sub.expect(PUBLISH, timeout=3)
                topic, msgid, payload = resent.publish_fields()
                self.assertEqual((topic, payload, resent.dup), ("work/1", b"one", True))
                sub.send(ack_packet(PUBACK, msgid))
                queued = [sub.expect(PUBLISH).publish_fields() for _ in range(2)]
                self.assertEqual([(t, p) for t, _, p in queued], [("work/2", b"n2"), ("work/3", b"n3")])
                for _, msgid, _ in queued:
                    sub.send(ack_packet(PUBACK, msgid))
            self.assertEqual(broker.stop(), 0)

    def test_v4_resumed_session_sets_session_present(self):
        with Broker() as broker:
            broker.start()
            with RawClient(broker.port) as raw:
                self.assertEqual(raw.connect("present", clean=False, version=4).raw, b"\x20\x02\x00\x00")
            with RawClient(broker.port) as raw:
                self.assertEqual(raw.connect("present", clean=False, version=4).raw, b"\x20\x02\x01\x00")
            with RawClient(broker.port) as raw:
                self.assertEqual(raw.connect("present", clean=True, version=4).raw, b"\x20\x02\x00\x00")
            self.assertEqual(broker.stop(), 0)

    def test_clean_session_discards_subscriptions_and_messages(self):
        with Broker() as broker:
            broker.start()
            with RawClient(broker.port) as sub:
                sub.connect("forgetful", clean=False)
                sub.subscribe([("gone/#", 1)])
            with RawClient(broker.port) as pub:
                pub.connect("producer2")
                pub.send(publish_packet("gone/x", "queued", qos=1, msgid=1))
                pub.expect(PUBACK)
            with RawClient(broker.port) as sub:
                sub.connect("forgetful", clean=True)
                self.assertTrue(sub.nothing_within(1.0))
                with RawClient(broker.port) as pub:
                    pub.connect("producer2")
                    pub.send(publish_packet("gone/y", "live", qos=1, msgid=2))
                    pub.expect(PUBACK)
                self.assertTrue(sub.nothing_within(1.0))
            self.assertEqual(broker.stop(), 0)

    def test_new_connection_takes_the_identifier_over(self):
        with Broker() as broker:
            broker.start()
            with RawClient(broker.port) as old, RawClient(broker.port) as new:
                old.connect("taken", clean=False)
                old.subscribe([("takeover/#", 1)])
                new.connect("taken", clean=False)
                self.assertTrue(old.closed_within(5 * SLOW))
                with RawClient(broker.port) as pub:
                    pub.connect("producer3")
                    pub.send(publish_packet("takeover/x", "moved", qos=1, msgid=1))
                    pub.expect(PUBACK)
                self.assertEqual(new.expect(PUBLISH).publish_fields()[2], b"moved")
            self.assertIn("TQXRB0034I", broker.text())
            self.assertEqual(broker.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
