"""Packets in bursts: publishers that send a whole window of publications in one send and a subscriber that answers
a whole window of deliveries in one send still get each publisher's messages once and in the order sent, at QoS 1
and 2, and a socket that floods the broker with acknowledgements or publications never holds back the other
clients."""
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from mqtt_raw import (DISCONNECT, PINGREQ, PINGRESP, PUBACK, PUBCOMP, PUBLISH, PUBREC, PUBREL, RawClient,  # noqa: E402
                      ack_packet, packet, publish_packet)
from quillmark_fixture import SLOW, Broker  # noqa: E402

WINDOW = 10
PUBLISHERS = 4
MESSAGES = 60  # per publisher
CONFIG = "max_inflight_messages %d\nmax_queued_messages 1000\n" % WINDOW


def publish_all(port, index, qos, errors):
    """One publisher: its messages in windows of WINDOW, the QoS 2 PUBRELs of a window in one send."""
    try:
        with RawClient(port, timeout=10 * SLOW) as pub:
            pub.connect("burst-pub-%d" % index)
            for start in range(0, MESSAGES, WINDOW):
                ids = range(start + 1, min(start + WINDOW, MESSAGES) + 1)
                pub.send(b"".join(publish_packet("burst/%d" % index, "%d:%d" % (index, i), qos=qos, msgid=i)
                                  for i in ids))
                for _ in ids:
                    pub.expect(PUBACK if qos == 1 else PUBREC, timeout=10 * SLOW)
                if qos == 2:
                    pub.send(b"".join(ack_packet(PUBREL, i) for i in ids))
                    for _ in ids:
                        pub.expect(PUBCOMP, timeout=10 * SLOW)
            pub.send(packet(DISCONNECT, 0, b""))
    except Exception as error:  # reported by the test thread
        errors.append("publisher %d: %r" % (index, error))


class AcknowledgementBursts(unittest.TestCase):
    def receive_in_bursts(self, sub, qos, total):
        """Reads what the broker sends and answers everything read so far in one send once nothing more comes
        at once: the subscriber's acknowledgements reach the broker ten or so at a time."""
        arrivals = []
        answers = []
        finished = 0  # deliveries whose last acknowledgement is among the answers
        deadline = time.time() + 60 * SLOW
        while finished < total or answers:
            self.assertLess(time.time(), deadline, "only %d of %d arrived" % (len(arrivals), total))
            try:
                received = sub.read_packet(timeout=0.05 if answers else 5 * SLOW)
            except TimeoutError:
                sub.send(b"".join(answers))
                answers = []
                continue
            if received.kind == PUBLISH:
                topic, msgid, payload = received.publish_fields()
                self.assertEqual(received.qos, qos)
                arrivals.append(payload.decode())
                answers.append(ack_packet(PUBACK if qos == 1 else PUBREC, msgid))
                finished += 1 if qos == 1 else 0
            else:
                self.assertEqual(received.kind, PUBREL, received)
                answers.append(ack_packet(PUBCOMP, received.msgid))
                finished += 1
            if len(answers) >= WINDOW:
                sub.send(b"".join(answers))
                answers = []
        self.assertTrue(sub.nothing_within(0.3))
        return arrivals

    def test_each_publishers_messages_arrive_once_and_in_order(self):
        for qos in (1, 2):
            with self.subTest(qos=qos), Broker(CONFIG) as broker:
                broker.start()
                with RawClient(broker.port, timeout=10 * SLOW) as sub:
                    sub.connect("burst-sub")
                    sub.subscribe([("burst/+", qos)])
                    errors = []
                    threads = [threading.Thread(target=publish_all, args=(broker.port, i, qos, errors))
                               for i in range(PUBLISHERS)]
                    for thread in threads:
                        thread.start()
                    try:
                        arrivals = self.receive_in_bursts(sub, qos, PUBLISHERS * MESSAGES)
                    finally:
                        for thread in threads:
                            thread.join(timeout=30 * SLOW)
                    self.assertEqual(errors, [])
                    for index in range(PUBLISHERS):
                        mine = [text for text in arrivals if text.startswith("%d:" % index)]
                        self.assertEqual(mine, ["%d:%d" % (index, i) for i in range(1, MESSAGES + 1)])
                    sub.send(packet(DISCONNECT, 0, b""))
                    self.assertTrue(sub.closed_within(5 * SLOW))
                self.assertEqual([line for line in broker.log_lines() if line[1] in "WES" and "burst" in line[2]], [])

    def test_a_flood_does_not_starve_another_client(self):
        # Unknown, re-sent PUBCOMPs, which the broker handles silently and answers with nothing; and QoS 0
        # publications to a topic nobody reads, which it routes to no one.
        floods = {"acknowledgements": ack_packet(PUBCOMP, 7, dup=True),
                  "publications": publish_packet("flood/nobody", "x", qos=0)}
        for name, one in floods.items():
            with self.subTest(flood=name):
                self.check_bystander_during_flood(one * 1024)

    def check_bystander_during_flood(self, flood_chunk):
        with Broker(CONFIG) as broker:
            broker.start()
            stop = threading.Event()
            sent = [0]

            def flood(flooder):
                try:
                    while not stop.is_set():
                        flooder.send(flood_chunk)
                        sent[0] += 1024
                except OSError:
                    pass

            with RawClient(broker.port) as flooder, RawClient(broker.port) as bystander:
                flooder.connect("flooder")
                bystander.connect("bystander")
                bystander.subscribe([("bystander/echo", 1)])
                thread = threading.Thread(target=flood, args=(flooder,))
                thread.start()
                try:
                    while sent[0] < 50 * 1024:  # the flood is under way
                        time.sleep(0.01)
                    slowest = 0.0
                    for i in range(1, 21):
                        started = time.time()
                        bystander.send(packet(PINGREQ, 0, b""))
                        bystander.expect(PINGRESP, timeout=2 * SLOW)
                        bystander.send(publish_packet("bystander/echo", "e%d" % i, qos=1, msgid=i))
                        kinds = []
                        for _ in range(2):
                            received = bystander.read_packet(timeout=2 * SLOW)
                            kinds.append(received.kind)
                            if received.kind == PUBLISH:
                                bystander.send(ack_packet(PUBACK, received.msgid))
                        self.assertEqual(sorted(kinds), [PUBLISH, PUBACK])
                        slowest = max(slowest, time.time() - started)
                    self.assertTrue(thread.is_alive(), "the flood stopped before the bystander finished")
                finally:
                    stop.set()
                    flooder.sock.shutdown(socket.SHUT_RDWR)
                    thread.join(timeout=10 * SLOW)
                self.assertFalse(thread.is_alive())
                self.assertLess(slowest, 2 * SLOW)
                bystander.send(packet(DISCONNECT, 0, b""))


if __name__ == "__main__":
    unittest.main()
