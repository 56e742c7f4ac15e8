"""Wills: published when a connection drops, when a malformed packet closes it and when the keep-alive runs out
(twice the interval), never after DISCONNECT, and never left over from an earlier connection that had one."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from mqtt_raw import DISCONNECT, PUBLISH, RawClient, packet  # noqa: E402
from quillmark_fixture import SLOW, Broker  # noqa: E402


class Wills(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.broker = Broker().start()

    @classmethod
    def tearDownClass(cls):
        code = cls.broker.stop()
        text = cls.broker.text()
        cls.broker.__exit__(None, None, None)
        assert code == 0, text

    def watcher(self, name):
        raw = RawClient(self.broker.port, timeout=30)
        raw.connect(name)
        raw.subscribe([("will/#", 0)])
        self.addCleanup(raw.close)
        return raw

    def will_client(self, name, keepalive=60):
        raw = RawClient(self.broker.port)
        raw.connect(name, keepalive=keepalive, will=("will/" + name, "gone " + name, 0, False))
        return raw

    def test_will_is_published_for_each_kind_of_lost_connection(self):
        watcher = self.watcher("watch-lost")
        dropped = self.will_client("dropped")
        dropped.close()
        self.assertEqual(watcher.expect(PUBLISH).publish_fields()[::2], ("will/dropped", b"gone dropped"))

        malformed = self.will_client("malformed")
        malformed.send(bytes([0x30, 0x03, 0x00, 0x09, ord("a")]))  # topic length past the end of the packet
        self.assertEqual(watcher.expect(PUBLISH).publish_fields()[::2], ("will/malformed", b"gone malformed"))
        malformed.close()

    def test_keepalive_expiry_publishes_the_will_after_twice_the_interval(self):
        watcher = self.watcher("watch-keepalive")
        started = time.time()
        silent = self.will_client("silent", keepalive=2)
        received = watcher.expect(PUBLISH, timeout=20 * SLOW)
        self.assertEqual(received.publish_fields()[0], "will/silent")
        self.assertGreaterEqual(time.time() - started, 4)  # not before 2 x the interval
        self.assertTrue(silent.closed_within(5))
        silent.close()

    def test_disconnect_never_publishes_the_will(self):
        watcher = self.watcher("watch-polite")
        polite = self.will_client("polite")
        polite.send(packet(DISCONNECT, 0, b""))
        polite.close()
        self.assertTrue(watcher.nothing_within(1.0))

    def test_connect_without_will_clears_the_will_of_an_earlier_connection(self):
        watcher = self.watcher("watch-stale")
        first = RawClient(self.broker.port)
        first.connect("stale", clean=False, will=("will/stale", "old will", 0, False))
        first.send(packet(DISCONNECT, 0, b""))
        first.close()
        second = RawClient(self.broker.port)
        second.connect("stale", clean=False)  # no will this time
        second.close()  # dropped
        self.assertTrue(watcher.nothing_within(1.5))


if __name__ == "__main__":
    unittest.main(verbosity=2)
