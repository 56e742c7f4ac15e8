"""What must not knock the broker over: packets that arrive a byte at a time or stop half-way, a stated length
beyond the packet size bound, malformed packets, many more concurrent clients than a select set holds, and more
connections than the broker has file descriptors for."""
import os
import resource
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from mqtt_raw import (PINGREQ, PINGRESP, PUBACK, PUBLISH, RawClient, ack_packet, connect_packet,  # noqa: E402
                      publish_packet)
from quillmark_fixture import SLOW, Broker  # noqa: E402


class PartialPackets(unittest.TestCase):
    def test_byte_at_a_time_and_half_packets_never_block_other_clients(self):
        with Broker() as broker:
            broker.start()
            with RawClient(broker.port) as trickle, RawClient(broker.port) as stuck, \
                    RawClient(broker.port) as sub, RawClient(broker.port) as pub:
                sub.connect("partial-sub")
                sub.subscribe([("partial/#", 1)])
                pub.connect("partial-pub")
                stuck.connect("stuck")
                stuck.send(publish_packet("partial/never", "x" * 100, qos=1)[:20])  # stops mid-packet
                data = connect_packet("trickle") + publish_packet("partial/slow", "drip", qos=1, msgid=3)
                for index, byte in enumerate(data):
                    trickle.send(bytes([byte]))
                    if index % 8 == 0:  # meanwhile other clients are served at once
                        pub.send(publish_packet("partial/fast", "n%d" % index, qos=1, msgid=index + 1))
                        pub.expect(PUBACK, timeout=2)
                    time.sleep(0.002)
                trickle.read_packet()  # CONNACK
                self.assertEqual(trickle.expect(PUBACK).msgid, 3)
                topics = set()
                while "partial/slow" not in topics:
                    message = sub.expect(PUBLISH)
                    topics.add(message.publish_fields()[0])
                    sub.send(ack_packet(PUBACK, message.msgid))
                self.assertNotIn("partial/never", topics)
            self.assertEqual(broker.stop(), 0)


class HostilePackets(unittest.TestCase):
    def test_stated_length_beyond_the_bound_is_refused_without_waiting(self):
        with Broker("max_packet_size 1024\n") as broker:
            broker.start()
            with RawClient(broker.port) as raw:
                raw.connect("big-liar")
                raw.send(bytes([0x30, 0xFF, 0xFF, 0xFF, 0x7F]))  # 268 MB announced, nothing sent
                self.assertTrue(raw.closed_within(5 * SLOW))
            with RawClient(broker.port) as raw:
                raw.connect("big-honest")
                raw.send(publish_packet("big", "x" * 2000, qos=1))
                self.assertTrue(raw.closed_within(5 * SLOW))
            with RawClient(broker.port) as raw:
                raw.connect("small")
                raw.send(publish_packet("small", "x" * 500, qos=1))
                self.assertEqual(raw.expect(PUBACK).msgid, 1)
            self.assertEqual(broker.stop(), 0)

    def test_malformed_packets_close_only_their_own_connection(self):
        cases = [
            bytes([0x30, 0x03, 0x00, 0x09, 0x61]),        # topic length past the end
            bytes([0x30, 0x80, 0x80, 0x80, 0x80, 0x01]),  # remaining length of five bytes
            bytes([0x10, 0x00]),                          # a second CONNECT with nothing in it
        ]
        with Broker() as broker:
            broker.start()
            with RawClient(broker.port) as bystander:
                bystander.connect("bystander")
                bystander.subscribe([("alive", 1)])
                for index, data in enumerate(cases):
                    with self.subTest(case=data.hex()), RawClient(broker.port) as raw:
                        raw.connect("hostile-%d" % index)
                        raw.send(data)
                        self.assertTrue(raw.closed_within(5 * SLOW))
                with RawClient(broker.port) as raw:
                    raw.connect("checker")
                    raw.send(publish_packet("alive", "still here", qos=1))
                    raw.expect(PUBACK)
                self.assertEqual(bystander.expect(PUBLISH).publish_fields()[2], b"still here")
            self.assertEqual(broker.stop(), 0)


    def test_reserved_packet_types_are_dropped_and_the_connection_stays_usable(self):
        with Broker() as broker:
            broker.start()
            with RawClient(broker.port) as raw:
                raw.connect("reserved-sender")
                for data in (bytes([0x00, 0x02, 0x78, 0x79]), bytes([0xF0, 0x00])):  # types 0 and 15
                    with self.subTest(case=data.hex()):
                        raw.send(data + bytes([PINGREQ << 4, 0x00]))
                        raw.expect(PINGRESP)
                raw.send(publish_packet("after/reserved", "served", qos=1))
                self.assertEqual(raw.expect(PUBACK).msgid, 1)
            self.assertEqual(broker.stop(), 0)


class ManyClients(unittest.TestCase):
    COUNT = 1500

    def test_more_clients_than_a_select_set_are_all_served(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        needed = self.COUNT + 100
        if hard != resource.RLIM_INFINITY and hard < needed:
            self.skipTest("open-file limit %d is below %d" % (hard, needed))
        if soft != resource.RLIM_INFINITY and soft < needed:
            resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))
        with Broker() as broker:
            broker.start()
            sockets = []
            try:
                for index in range(self.COUNT):
                    s = socket.create_connection(("127.0.0.1", broker.port), timeout=10 * SLOW)
                    s.sendall(connect_packet("many-%d" % index))
                    sockets.append(s)
                for s in sockets:
                    data = b""
                    while len(data) < 4:
                        chunk = s.recv(4 - len(data))
                        if not chunk:
                            break
                        data += chunk
                    self.assertEqual(data, b"\x20\x02\x00\x00")
                # The last ones, far above 1024, still get answers to further packets.
                last = sockets[-1]
                last.sendall(bytes([0xC0, 0x00]))  # PINGREQ
                self.assertEqual(last.recv(2), b"\xd0\x00")
            finally:
                for s in sockets:
                    s.close()
            self.assertEqual(broker.stop(timeout=60), 0)


class OutOfDescriptors(unittest.TestCase):
    LIMIT = 64

    def test_connections_beyond_the_open_file_limit_wait_without_a_spin_and_are_served_later(self):
        def limit():  # in the broker's process only: hard as well, or the broker raises its soft limit
            resource.setrlimit(resource.RLIMIT_NOFILE, (self.LIMIT, self.LIMIT))

        with Broker(preexec_fn=limit) as broker:
            broker.start()
            sockets = []
            try:
                for _ in range(self.LIMIT + 40):
                    sockets.append(socket.create_connection(("127.0.0.1", broker.port), timeout=5 * SLOW))
                broker.wait_for_log(r"Too many open files\) in accept", timeout=10 * SLOW)
                time.sleep(3)
                failures = [line for line in broker.lines() if "in accept" in line]
                # About one report a second while no descriptor is free, not one for every pass of the loop.
                self.assertLessEqual(len(failures), 8, failures[:10])
                for s in sockets[:80]:
                    s.close()
                with RawClient(broker.port, timeout=10 * SLOW) as client:
                    client.connect("after-the-limit", expect_rc=0)
            finally:
                for s in sockets:
                    s.close()
            self.assertEqual(broker.stop(timeout=60), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
