"""Bridges with a real mosquitto on both ends: Quillmark bridging to mosquitto with prefixes in both directions,
and a stock mosquitto bridge (its default 3.1.1 bridge version) to Quillmark; no loops, no duplicates, and the
retained connection state on both brokers."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from peers import Mosquitto  # noqa: E402
from quillmark_fixture import SLOW, Broker, PahoClient  # noqa: E402


def client(test, port, name):
    paho = PahoClient(port, name)
    assert paho.connect() == 0
    test.addCleanup(paho.disconnect)
    return paho


def retained(test, port, name, topic):
    """The retained message a new subscriber to the topic gets first."""
    watcher = client(test, port, name)
    watcher.subscribe(topic, 1)
    topic, payload, _, retain = watcher.receive(timeout=10)
    return topic, payload, bool(retain)


class QuillmarkToMosquitto(unittest.TestCase):
    def test_both_directions_with_prefixes_once_each_and_the_state_retained_on_both_sides(self):
        with Mosquitto() as remote:
            remote.start()
            config = ("connection uplink\naddress 127.0.0.1:%d\nclientid edge1\n"
                      "topic sensors/# both local/ remote/\n" % remote.port)
            with Broker(config) as broker:
                broker.start()
                broker.wait_for_log(r"TQXRB0133I Bridge connection uplink connected to 127\.0\.0\.1:%d" % remote.port)
                remote_sub = client(self, remote.port, "remote-sub")
                remote_sub.subscribe("remote/#", 1)
                local_sub = client(self, broker.port, "local-sub")
                local_sub.subscribe("local/#", 1)
                time.sleep(0.5 * SLOW)  # the bridge's own SUBSCRIBE reaches mosquitto

                client(self, broker.port, "local-pub").publish("local/sensors/a", "up", qos=1)
                client(self, remote.port, "remote-pub").publish("remote/sensors/b", "down", qos=1)
                arrived_remote = sorted(m[:2] for m in remote_sub.receive_all(settle=1.5))
                arrived_local = sorted(m[:2] for m in local_sub.receive_all(settle=1.5))
                self.assertEqual(arrived_remote, [("remote/sensors/a", b"up"), ("remote/sensors/b", b"down")])
                self.assertEqual(arrived_local, [("local/sensors/a", b"up"), ("local/sensors/b", b"down")])

                state = "$SYS/broker/connection/edge1/state"
                self.assertEqual(retained(self, remote.port, "remote-state", state), (state, b"1", True))
                self.assertEqual(retained(self, broker.port, "local-state", state), (state, b"1", True))
                self.assertEqual(broker.stop(), 0, broker.text())
            self.assertEqual(retained(self, remote.port, "remote-state-after", state), (state, b"0", True))


class MosquittoToQuillmark(unittest.TestCase):
    def test_a_stock_mosquitto_bridge_is_a_bridge_peer_both_ways_without_loops(self):
        with Broker() as broker:
            broker.start()
            bridge = ("connection toquillmark\naddress 127.0.0.1:%d\ntopic fleet/# both 1\nrestart_timeout 1\n"
                      % broker.port)
            with Mosquitto(bridge) as remote:
                remote.start()
                broker.wait_for_log(r"TQXRB0033I New connection on port \d+: client \S+toquillmark")
                quill_sub = client(self, broker.port, "quill-sub")
                quill_sub.subscribe("fleet/#", 1)
                mosq_sub = client(self, remote.port, "mosq-sub")
                mosq_sub.subscribe("fleet/#", 1)
                time.sleep(1 * SLOW)  # mosquitto's bridge subscribes after its CONNACK

                client(self, remote.port, "mosq-pub").publish("fleet/a", "from mosquitto", qos=1)
                client(self, broker.port, "quill-pub").publish("fleet/b", "from quillmark", qos=1)
                expected = [("fleet/a", b"from mosquitto"), ("fleet/b", b"from quillmark")]
                self.assertEqual(sorted(m[:2] for m in quill_sub.receive_all(settle=1.5)), expected)
                self.assertEqual(sorted(m[:2] for m in mosq_sub.receive_all(settle=1.5)), expected)
                self.assertNotIn("TQXRB0032W", broker.text())  # no protocol refused
            self.assertEqual(broker.stop(), 0, broker.text())


if __name__ == "__main__":
    unittest.main()
