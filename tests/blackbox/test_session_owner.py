"""Sessions belong to their users: with a password file, a CONNECT that names the identifier of another user's
session (remembered or connected), or of an anonymous one, is refused with CONNACK 5 and an audit line, and the
session stays exactly as it was; the owner survives a restart, and subscriptions read back are held to the owner's
access rules as they are at start-up. A session saved before owners were recorded goes to its first claimant."""
import os
import shutil
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from mqtt_raw import PUBACK, RawClient, publish_packet  # noqa: E402
from quillmark_fixture import SLOW, Broker, PahoClient, password_entry  # noqa: E402

CONFIG = "persistence true\npassword_file broker.pwd\nacl_file broker.acl\nallow_anonymous true\n"
PASSWORDS = {"alice": "alice-pw", "bob": "bob-pw"}
RULES = """topic read public/#
user alice
topic private/alice/#
user bob
topic private/bob/#
topic write private/alice/#
topic write public/#
"""
ALICE_ID = "alice-phone"
NOT_AUTHORISED = 5


class SessionOwner(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="quillmark-owner-")
        if not os.environ.get("QUILLMARK_KEEP"):
            self.addCleanup(shutil.rmtree, self.workdir, True)
        with open(os.path.join(self.workdir, "broker.pwd"), "w") as f:
            f.writelines("%s:%s\n" % (name, password_entry(password)) for name, password in PASSWORDS.items())
        self.write_rules(RULES)

    def write_rules(self, text):
        with open(os.path.join(self.workdir, "broker.acl"), "w") as f:
            f.write(text)

    def started(self):
        broker = Broker(CONFIG, workdir=self.workdir)
        self.addCleanup(broker.__exit__, None, None, None)
        return broker.start()

    def stopped(self, broker):
        self.assertEqual(broker.stop(), 0, broker.text())
        self.assertNotIn("memory leak", broker.text())

    def paho(self, broker, client_id, user):
        client = PahoClient(broker.port, client_id, clean_session=False, username=user, password=PASSWORDS[user])
        self.assertEqual(client.connect(), 0)
        self.addCleanup(client.disconnect)
        return client

    def connack(self, broker, client_id, user=None, version=4):
        credentials = {} if user is None else {"username": user, "password": PASSWORDS[user]}
        with RawClient(broker.port) as client:
            return client.connect(client_id, expect_rc=None, clean=False, version=version, **credentials).body[1]

    def publish(self, broker, topic, payloads, user="bob"):
        with RawClient(broker.port) as client:
            client.connect("publisher-" + user, username=user, password=PASSWORDS[user])
            for msgid, payload in enumerate(payloads, start=1):
                client.send(publish_packet(topic, payload, qos=1, msgid=msgid))
                client.expect(PUBACK)

    def test_another_user_or_none_is_refused_and_the_session_stays_as_it_was(self):
        broker = self.started()
        alice = self.paho(broker, ALICE_ID, "alice")
        self.assertEqual(alice.subscribe("private/alice/#", 1), (1,))
        alice.disconnect()
        self.publish(broker, "private/alice/inbox", ["one", "two"])

        self.assertEqual(self.connack(broker, ALICE_ID, "bob"), NOT_AUTHORISED)
        self.assertEqual(self.connack(broker, ALICE_ID, version=3), NOT_AUTHORISED)  # anonymous
        broker.wait_for_log(r"TQXRB0159A Client %s refused: .*user name bob, from 127\.0\.0\.1" % ALICE_ID)
        broker.wait_for_log(r"TQXRB0159A Client %s refused: .*user name \(none\)" % ALICE_ID)
        self.assertNotIn(PASSWORDS["bob"], broker.text())

        alice = self.paho(broker, ALICE_ID, "alice")  # her queue is intact
        self.assertTrue(alice.flags.get("session present"))
        self.assertEqual([m[1] for m in (alice.receive(), alice.receive())], [b"one", b"two"])
        self.assertEqual(self.connack(broker, ALICE_ID, "bob"), NOT_AUTHORISED)  # while she is connected
        self.publish(broker, "private/alice/inbox", ["three"])
        self.assertEqual(alice.receive()[1], b"three", "alice was not taken over")

        # An anonymous session is no user's to take either.
        self.assertEqual(self.connack(broker, "kiosk"), 0)
        self.assertEqual(self.connack(broker, "kiosk", "alice"), NOT_AUTHORISED)
        self.assertEqual(self.connack(broker, "kiosk"), 0)
        alice.disconnect()
        self.stopped(broker)

    def test_owner_survives_a_restart_and_subscriptions_are_checked_again_at_start_up(self):
        broker = self.started()
        alice = self.paho(broker, ALICE_ID, "alice")
        self.assertEqual(alice.subscribe("private/alice/#", 1), (1,))
        self.assertEqual(alice.subscribe("public/news", 1), (1,))
        alice.disconnect()
        self.stopped(broker)

        broker = self.started()
        self.assertEqual(self.connack(broker, ALICE_ID, "bob"), NOT_AUTHORISED)
        self.publish(broker, "private/alice/inbox", ["kept"])
        alice = self.paho(broker, ALICE_ID, "alice")
        self.assertEqual(alice.receive()[:2], ("private/alice/inbox", b"kept"))
        alice.disconnect()
        self.stopped(broker)

        self.write_rules(RULES.replace("topic private/alice/#", "topic write private/alice/#"))
        broker = self.started()
        broker.wait_for_log(r"TQXRB0155W Subscription of client %s to private/alice/# dropped" % ALICE_ID)
        self.assertNotIn("to public/news dropped", broker.text())
        self.publish(broker, "private/alice/inbox", ["not for her"])
        self.publish(broker, "public/news", ["still hers"])
        alice = self.paho(broker, ALICE_ID, "alice")
        self.assertEqual(alice.receive_all(), [("public/news", b"still hers", 1, False)])
        alice.disconnect()
        self.stopped(broker)

    def test_a_session_saved_without_an_owner_goes_to_its_first_claimant_under_the_claimants_rules(self):
        def field(text):
            return struct.pack("<i", len(text)) + text.encode()

        # Subscription files written before owners were recorded: no owner file beside them.
        with open(os.path.join(self.workdir, "broker.sub"), "wb") as f:
            for topic in ("private/alice/#", "private/bob/#"):
                f.write(field("legacy") + struct.pack("<ii", 0, 1) + field(topic))
        broker = self.started()
        self.publish(broker, "private/alice/x", ["queued for the legacy session"], user="bob")
        bob = self.paho(broker, "legacy", "bob")
        broker.wait_for_log(r"TQXRB0155W Subscription of client legacy to private/alice/# dropped")
        self.assertEqual(bob.receive_all(), [], "a message on a topic bob may not read was queued before his claim")
        self.publish(broker, "private/bob/y", ["his"], user="bob")
        self.assertEqual(bob.receive()[:2], ("private/bob/y", b"his"))
        bob.disconnect()
        self.assertEqual(self.connack(broker, "legacy", "alice"), NOT_AUTHORISED)
        self.stopped(broker)


if __name__ == "__main__":
    unittest.main()
