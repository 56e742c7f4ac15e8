"""Bridges with a real mosquitto on both ends: Quillmark bridging to mosquitto with prefixes in both directions,
with a user name and password checked by mosquitto's password file, and over the IPv6 loopback; a stock mosquitto
bridge (its default 3.1.1 bridge version) to Quillmark; no loops, no duplicates, and the retained connection state
on both brokers."""
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from peers import Mosquitto  # noqa: E402
from quillmark_fixture import SLOW, Broker, PahoClient, free_port  # noqa: E402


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


class Credentials(unittest.TestCase):
    def test_user_name_and_password_are_accepted_by_a_mosquitto_that_checks_them_and_a_wrong_one_is_refused(self):
        with Mosquitto(users={"edge": "s3cret-Pass", "other": "another"}) as remote:
            remote.start()
            config = ""
            for name, password in (("right", "s3cret-Pass"), ("wrong", "not-the-password")):
                config += ("connection %s\naddress 127.0.0.1:%d\nclientid edge-%s\nusername edge\npassword %s\n"
                           "topic %s/# out\n" % (name, remote.port, name, password, name))
            with Broker(config) as broker:
                broker.start()
                broker.wait_for_log(r"TQXRB0133I Bridge connection right connected")
                # mosquitto refuses the wrong password: return code 4 (bad user name or password) or 5 (not authorised).
                refused = broker.wait_for_log(r"TQXRB0132W Connection refused with return code [45] for bridge "
                                              r"client edge-wrong")
                self.assertNotIn("not-the-password", broker.text())  # a password is never logged
                remote_sub = PahoClient(remote.port, "remote-sub", username="other", password="another")
                self.assertEqual(remote_sub.connect(), 0)
                self.addCleanup(remote_sub.disconnect)
                remote_sub.subscribe("+/#", 1)
                time.sleep(0.5 * SLOW)
                client(self, broker.port, "local-pub").publish("right/a", "with credentials", qos=1)
                client(self, broker.port, "local-pub2").publish("wrong/a", "without", qos=1)
                arrived = [m[:2] for m in remote_sub.receive_all(settle=1.5) if not m[0].startswith("$")]
                self.assertEqual(arrived, [("right/a", b"with credentials")], refused)
                self.assertEqual(broker.stop(), 0, broker.text())


class IPv6Address(unittest.TestCase):
    def test_a_bridge_address_in_brackets_reaches_a_remote_that_listens_on_the_ipv6_loopback_only(self):
        try:
            with socket.socket(socket.AF_INET6) as probe:
                probe.bind(("::1", 0))
        except OSError as error:
            self.skipTest("no IPv6 loopback here: %s" % error)
        clients_port = free_port()  # the test's own clients use IPv4; the bridge only has the IPv6 listener
        with Mosquitto(host="::1", extra="listener %d 127.0.0.1\n" % clients_port) as remote:
            remote.start()
            config = "connection six\naddress [::1]:%d\ntopic v6/# both\n" % remote.port
            with Broker(config) as broker:
                broker.start()
                broker.wait_for_log(r"TQXRB0133I Bridge connection six connected to \[::1\]:%d" % remote.port)
                remote_sub = client(self, clients_port, "remote-sub")
                remote_sub.subscribe("v6/#", 1)
                local_sub = client(self, broker.port, "local-sub")
                local_sub.subscribe("v6/#", 1)
                time.sleep(0.5 * SLOW)
                client(self, broker.port, "local-pub").publish("v6/out", "over ::1", qos=1)
                client(self, clients_port, "remote-pub").publish("v6/in", "back over ::1", qos=1)
                expected = [("v6/in", b"back over ::1"), ("v6/out", b"over ::1")]
                self.assertEqual(sorted(m[:2] for m in remote_sub.receive_all(settle=1.5)), expected)
                self.assertEqual(sorted(m[:2] for m in local_sub.receive_all(settle=1.5)), expected)
                self.assertEqual(broker.stop(), 0, broker.text())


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
