"""Text fields of packets as the codec reads them: a NUL byte anywhere in a client identifier, credential, will
topic, topic name or filter makes the packet malformed; 3.1.1 clients must send well-formed UTF-8, 3.1 clients
keep the bytes they sent."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from mqtt_raw import PUBACK, PUBLISH, RawClient, connect_packet, publish_packet, subscribe_packet  # noqa: E402
from quillmark_fixture import SLOW, Broker, password_entry  # noqa: E402

LATIN1_TOPIC = b"caf\xe9/menu"  # ISO 8859-1, not UTF-8


class TextFields(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.broker = Broker("password_file broker.pwd\nallow_anonymous true\n")
        with open(os.path.join(cls.broker.workdir, "broker.pwd"), "w") as f:
            f.write("alice:%s\n" % password_entry("pw"))
        cls.broker.start()

    @classmethod
    def tearDownClass(cls):
        code = cls.broker.stop()
        text = cls.broker.text()
        cls.broker.__exit__(None, None, None)
        assert code == 0, text
        assert "memory leak" not in text, text

    def test_a_nul_byte_makes_the_field_malformed_and_closes_the_connection(self):
        with RawClient(self.broker.port) as client:
            client.send(connect_packet("nul-pw", username="alice", password=b"pw\0junk"))
            self.assertTrue(client.closed_within(5 * SLOW))  # no CONNACK: not taken for the password "pw"
        with RawClient(self.broker.port) as client:
            client.connect("good-pw", username="alice", password="pw")
            client.send(subscribe_packet(1, [(b"a/#\0x", 1)]))
            self.assertTrue(client.closed_within(5 * SLOW))  # not granted as "a/#"
        self.broker.wait_for_log(r"TQXRB0019W .*good-pw")

    def test_invalid_utf8_closes_a_311_client_and_a_31_client_is_served_as_sent(self):
        with RawClient(self.broker.port) as old:
            old.connect("latin1-31", version=3)
            old.subscribe([(LATIN1_TOPIC, 1)])
            with RawClient(self.broker.port) as strict:
                strict.connect("latin1-311", version=4)
                strict.send(publish_packet(LATIN1_TOPIC, "refused", qos=1))
                self.assertTrue(strict.closed_within(5 * SLOW))
            old.send(publish_packet(LATIN1_TOPIC, "served", qos=1))
            old.expect(PUBACK)
            received = old.expect(PUBLISH)
            self.assertEqual(received.body[2:2 + len(LATIN1_TOPIC)], LATIN1_TOPIC)
            self.assertTrue(received.body.endswith(b"served"))


if __name__ == "__main__":
    unittest.main()
