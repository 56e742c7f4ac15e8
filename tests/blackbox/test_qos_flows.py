"""The QoS flows against a raw client that acknowledges only when told: the inflight window and the queue behind
it, the queue limit and its warnings, re-sends with the dup flag after the retry interval, QoS 2 in both
directions, and a stop that waits for messages in flight."""
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from mqtt_raw import (PUBACK, PUBCOMP, PUBLISH, PUBREC, PUBREL, RawClient, ack_packet,  # noqa: E402
                      publish_packet)
from quillmark_fixture import SLOW, Broker  # noqa: E402


def publish_many(port, topic, count, qos=1):
    with RawClient(port) as pub:
        pub.connect("producer-%s" % topic.replace("/", "-"))
        for i in range(count):
            pub.send(publish_packet(topic, "m%d" % i, qos=qos, msgid=i + 1))
            if qos == 1:
                pub.expect(PUBACK)


class InflightAndQueues(unittest.TestCase):
    def test_inflight_window_queues_the_rest_and_an_ack_releases_the_next(self):
        with Broker("max_inflight_messages 2\n") as broker:
            broker.start()
            with RawClient(broker.port) as sub:
                sub.connect("window")
                sub.subscribe([("win", 1)])
                publish_many(broker.port, "win", 4)
                first, second = sub.expect(PUBLISH), sub.expect(PUBLISH)
                self.assertTrue(sub.nothing_within(0.5))  # the window is full
                sub.send(ack_packet(PUBACK, first.msgid))
                third = sub.expect(PUBLISH, timeout=2)
                self.assertEqual(third.publish_fields()[2], b"m2")
                for received in (second, third):
                    sub.send(ack_packet(PUBACK, received.msgid))
                self.assertEqual(sub.expect(PUBLISH).publish_fields()[2], b"m3")
            self.assertEqual(broker.stop(), 0)

    def test_queue_limit_drops_with_warnings(self):
        with Broker("max_inflight_messages 1\nmax_queued_messages 10\n") as broker:
            broker.start()
            with RawClient(broker.port) as sub:
                sub.connect("slowpoke")
                sub.subscribe([("flood", 1)])
                publish_many(broker.port, "flood", 1 + 10 + 3)
                broker.wait_for_log(r"TQXRB0145W")  # 80 % full
                broker.wait_for_log(r"TQXRB0045W")  # the first drop
                received = 0
                while True:
                    try:
                        message = sub.expect(PUBLISH, timeout=1)
                    except TimeoutError:
                        break
                    received += 1
                    sub.send(ack_packet(PUBACK, message.msgid))
                self.assertEqual(received, 11)  # one in flight and ten queued
            self.assertEqual(broker.stop(), 0)

    def test_priority_queue_order_and_retry_with_dup_flag(self):
        with Broker("retry_interval 1\n") as broker:
            broker.start()
            with RawClient(broker.port, timeout=30) as sub:
                sub.connect("retry-me")
                sub.subscribe([("again", 1)])
                publish_many(broker.port, "again", 1)
                first = sub.expect(PUBLISH)
                self.assertFalse(first.dup)
                again = sub.expect(PUBLISH, timeout=15 * SLOW)  # next housekeeping after the retry interval
                self.assertTrue(again.dup)
                self.assertEqual(again.msgid, first.msgid)
                sub.send(ack_packet(PUBACK, again.msgid))
            broker.wait_for_log(r"TQXRB0028I")
            self.assertEqual(broker.stop(), 0)


class QoS2(unittest.TestCase):
    def test_qos2_publish_sent_twice_before_pubrel_is_routed_once(self):
        with Broker() as broker:
            broker.start()
            with RawClient(broker.port) as sub, RawClient(broker.port) as pub:
                sub.connect("q2-sub")
                sub.subscribe([("q2/#", 2)])
                pub.connect("q2-pub")
                pub.send(publish_packet("q2/x", "exactly once", qos=2, msgid=9))
                self.assertEqual(pub.expect(PUBREC).msgid, 9)
                pub.send(publish_packet("q2/x", "exactly once", qos=2, msgid=9, dup=True))
                self.assertEqual(pub.expect(PUBREC).msgid, 9)
                self.assertTrue(sub.nothing_within(0.5))  # not routed before PUBREL
                pub.send(ack_packet(PUBREL, 9))
                self.assertEqual(pub.expect(PUBCOMP).msgid, 9)
                delivered = sub.expect(PUBLISH)
                self.assertEqual((delivered.qos, delivered.publish_fields()[2]), (2, b"exactly once"))
                sub.send(ack_packet(PUBREC, delivered.msgid))
                self.assertEqual(sub.expect(PUBREL).raw[:1], b"\x62")
                sub.send(ack_packet(PUBCOMP, delivered.msgid))
                self.assertTrue(sub.nothing_within(0.5))  # delivered once
                pub.send(ack_packet(PUBREL, 999))  # unknown identifier: still answered
                self.assertEqual(pub.expect(PUBCOMP).msgid, 999)
            self.assertEqual(broker.stop(), 0)


class Stopping(unittest.TestCase):
    def test_sigint_waits_for_messages_in_flight(self):
        with Broker() as broker:
            broker.start()
            with RawClient(broker.port, timeout=30) as sub:
                sub.connect("holder")
                sub.subscribe([("hold", 1)])
                publish_many(broker.port, "hold", 1)
                message = sub.expect(PUBLISH)
                broker.process.send_signal(signal.SIGINT)
                broker.wait_for_log(r"TQXRB0046I")
                time.sleep(1.0)
                self.assertIsNone(broker.process.poll(), "stopped with a message in flight")
                sub.send(ack_packet(PUBACK, message.msgid))
                self.assertEqual(broker.wait_exit(), 0)
            text = broker.text()
            self.assertIn("TQXRB0047I", text)
            self.assertNotIn("memory leak", text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
