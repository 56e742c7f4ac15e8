"""Access control as real clients see it: CONNACK codes for good and bad credentials and for anonymous clients,
password files written by the common password tool and by quillmark_passwd, start-up refusals of bad files, and
the access rules for publications and subscriptions (refused ones logged, not delivered, answered per version)."""
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from mqtt_raw import PUBACK, PUBLISH, SUBACK, RawClient, publish_packet, subscribe_packet  # noqa: E402
from quillmark_fixture import BINARY_DIR, SLOW, Broker  # noqa: E402

TOOL = shutil.which("mosquitto_passwd")
OWN_TOOL = os.path.join(os.environ.get("QUILLMARK_BINARY_DIR") or BINARY_DIR, "quillmark_passwd")

ACL = """# every client may read the public topics
topic read public/#
user alice
topic read data/#
topic write data/+/temp
user bob
topic write #
user carol
topic read news
"""


def write_passwords(directory, users, sha512=()):
    """A password file of the common tool: "$7$" entries, "$6$" ones for the names in sha512."""
    path = os.path.join(directory, "broker.pwd")
    for index, (name, password) in enumerate(users):
        command = [TOOL] + (["-H", "sha512"] if name in sha512 else []) + (["-c"] if index == 0 else [])
        subprocess.run(command + ["-b", path, name, password], check=True, timeout=30)
    return path


def needs_tool(test):
    return unittest.skipIf(TOOL is None, "mosquitto_passwd is missing: install the package mosquitto")(test)


def started(config, files):
    """A broker whose working directory holds the given files before it starts."""
    broker = Broker(config)
    for name, text in files.items():
        with open(os.path.join(broker.workdir, name), "w") as f:
            f.write(text)
    return broker


@needs_tool
class Credentials(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.broker = Broker("password_file broker.pwd\n")
        write_passwords(cls.broker.workdir, [("alice", "wonder land"), ("bob", "builder")], sha512=("bob",))
        cls.broker.start()

    @classmethod
    def tearDownClass(cls):
        code = cls.broker.stop()
        text = cls.broker.text()
        cls.broker.__exit__(None, None, None)
        assert code == 0, text
        assert "memory leak" not in text, text

    def connack(self, client_id, version=4, **credentials):
        with RawClient(self.broker.port) as client:
            return client.connect(client_id, expect_rc=None, version=version, **credentials).body[1]

    def test_good_credentials_of_both_hash_forms_are_accepted(self):
        self.assertEqual(self.connack("c1", username="alice", password="wonder land"), 0)
        self.assertEqual(self.connack("c2", version=3, username="bob", password="builder"), 0)

    def test_bad_name_or_password_is_refused_with_4(self):
        refused = (("alice", "wonderland"), ("alice", "wonder lan"), ("bob", "wonder land"), ("eve", "builder"))
        for name, password in refused:
            with self.subTest(name=name, password=password):
                self.assertEqual(self.connack("c3", username=name, password=password), 4)
        self.assertIn("TQXRB0031W", self.broker.text())

    def test_anonymous_client_is_refused_as_not_authorised(self):
        self.assertEqual(self.connack("c4"), 5)
        self.assertEqual(self.connack("c5", version=3, username="alice"), 5)  # a user name without password

    def test_without_access_rules_topics_are_not_checked(self):
        with RawClient(self.broker.port) as sub, RawClient(self.broker.port) as pub:
            sub.connect("free-sub", username="alice", password="wonder land")
            self.assertEqual(sub.subscribe([("any/#", 1)]).body[2:], b"\x01")
            pub.connect("free-pub", username="bob", password="builder")
            pub.send(publish_packet("any/thing", "x", qos=1, msgid=1))
            pub.expect(PUBACK)
            self.assertEqual(sub.expect(PUBLISH).publish_fields()[0], "any/thing")

    def test_hashes_are_never_logged(self):
        with open(os.path.join(self.broker.workdir, "broker.pwd")) as f:
            hashes = [line.strip().split(":", 1)[1] for line in f]
        text = self.broker.text()
        for stored in hashes:
            self.assertNotIn(stored[-20:], text)
        self.assertNotIn("wonder land", text)


class StartUp(unittest.TestCase):
    def test_anonymous_clients_are_admitted_with_allow_anonymous(self):
        with started("password_file broker.pwd\nallow_anonymous true\n", {"broker.pwd": "alice:secret\n"}) as broker:
            broker.start()
            with RawClient(broker.port) as client:
                client.connect("anon", version=4)
            with RawClient(broker.port) as client:
                self.assertEqual(client.connect("bad", expect_rc=None, username="alice", password="x").body[1], 4)
            with RawClient(broker.port) as client:
                client.connect("plain", username="alice", password="secret")
            self.assertRegex(broker.text(), r"TQXRB-?\d{4}W Password file broker.pwd line 1 holds a plain-text "
                                            r"password; store a hash instead \(quillmark_passwd\)")
            self.assertEqual(broker.stop(), 0)

    def test_bad_password_files_stop_start_up(self):
        cases = [
            ("alice\n", "TQXRB0039W"),
            ("alice:$7$0$oC4almiP0mFM81X+$AAAA\n", "line 1 holds a malformed password hash"),
            ("bob:x\nalice:$6$*$" + "A" * 86 + "\n", "line 2 holds a malformed password hash"),
            ("alice:" + "p" * 1100 + "\n", "line 1 is longer than 1023 characters"),
        ]
        for text, expected in cases:
            with self.subTest(expected=expected):
                with started("password_file broker.pwd\n", {"broker.pwd": text}) as broker:
                    broker.start(wait_ready=False)
                    code = broker.wait_exit()
                    self.assertNotEqual(code, 0, broker.text())
                    self.assertIn(expected, broker.text())
                    self.assertNotIn("AAAA", broker.text())

    @unittest.skipIf(not os.access(OWN_TOOL, os.X_OK), "quillmark_passwd is not built")
    def test_entries_of_quillmark_passwd_are_accepted(self):
        with started("password_file broker.pwd\n", {}) as broker:
            path = os.path.join(broker.workdir, "broker.pwd")
            subprocess.run([OWN_TOOL, "-c", "-b", path, "dave", "s3cret:x"], check=True, timeout=60)
            subprocess.run([OWN_TOOL, "-I", "1000", "-b", path, "erin", "other"], check=True, timeout=60)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
            broker.start()
            with RawClient(broker.port) as client:
                client.connect("d", username="dave", password="s3cret:x")
            with RawClient(broker.port) as client:
                client.connect("e", username="erin", password="other")
            with RawClient(broker.port) as client:
                self.assertEqual(client.connect("x", expect_rc=None, username="dave", password="s3cret").body[1], 4)
            self.assertEqual(broker.stop(), 0)


@needs_tool
class Rules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.broker = started("password_file broker.pwd\nacl_file broker.acl\nallow_anonymous true\n",
                             {"broker.acl": ACL})
        write_passwords(cls.broker.workdir, [("alice", "a-pw"), ("bob", "b-pw"), ("carol", "c-pw")])
        cls.broker.start()

    @classmethod
    def tearDownClass(cls):
        code = cls.broker.stop()
        text = cls.broker.text()
        cls.broker.__exit__(None, None, None)
        assert code == 0, text
        assert "memory leak" not in text, text

    def client(self, client_id, user=None, version=4):
        client = RawClient(self.broker.port)
        self.addCleanup(client.close)
        credentials = {} if user is None else {"username": user, "password": user[0] + "-pw"}
        client.connect(client_id, version=version, **credentials)
        return client

    def suback(self, client, topic, qos, msgid=1):
        client.send(subscribe_packet(msgid, [(topic, qos)]))
        return client.expect(SUBACK).body[2:]

    def publish(self, client, topic, payload, retain=False, msgid=1):
        client.send(publish_packet(topic, payload, qos=1, msgid=msgid, retain=retain))
        client.expect(PUBACK)

    def test_allowed_publication_reaches_an_allowed_subscription(self):
        alice = self.client("alice-1", "alice")
        self.assertEqual(self.suback(alice, "data/#", 1), b"\x01")
        bob = self.client("bob-1", "bob")
        self.publish(bob, "data/x/y", "from bob")
        self.assertEqual(alice.expect(PUBLISH).publish_fields()[2], b"from bob")
        self.publish(alice, "data/room/temp", "21")  # her own write rule
        self.assertEqual(alice.expect(PUBLISH).publish_fields()[0], "data/room/temp")

    def test_refused_publication_is_logged_and_not_delivered(self):
        alice = self.client("alice-2", "alice")
        self.assertEqual(self.suback(alice, "data/#", 0), b"\x00")
        self.publish(alice, "data/room/b/temp", "too deep")  # '+' is one level only
        self.broker.wait_for_log(r"TQXRB0149A .*alice-2.*data/room/b/temp")
        anonymous = self.client("anon-2")
        self.publish(anonymous, "data/x", "nobody")
        self.broker.wait_for_log(r"TQXRB0149A .*anon-2.*data/x")
        self.assertTrue(alice.nothing_within(1 * SLOW))

    def test_refused_subscription_answers_0x80_to_311_and_the_qos_to_31_clients_and_delivers_nothing(self):
        bob = self.client("bob-3", "bob")
        self.publish(bob, "secret/kept", "retained", retain=True)
        for version, expected in ((4, b"\x80"), (3, b"\x01")):
            with self.subTest(version=version):
                alice = self.client("alice-3-%d" % version, "alice", version=version)
                self.assertEqual(self.suback(alice, "secret/#", 1), expected)
                self.broker.wait_for_log(r"TQXRB0150A .*alice-3-%d.*secret/#" % version)
                self.publish(bob, "secret/x", "hidden", msgid=version)
                self.assertTrue(alice.nothing_within(1 * SLOW))  # neither the retained nor the new message

    def test_default_read_rule_serves_anonymous_clients(self):
        anonymous = self.client("anon-4")
        self.assertEqual(self.suback(anonymous, "public/+/news", 1), b"\x01")
        self.assertEqual(self.suback(anonymous, "data/#", 1, msgid=2), b"\x80")
        bob = self.client("bob-4", "bob")
        self.publish(bob, "public/a/news", "hello")
        self.assertEqual(anonymous.expect(PUBLISH).publish_fields()[2], b"hello")

    def test_a_rule_without_wildcards_does_not_cover_the_filters_below_it(self):
        carol = self.client("carol-5", "carol")
        self.assertEqual(self.suback(carol, "news", 0), b"\x00")
        self.assertEqual(self.suback(carol, "news/#", 0, msgid=2), b"\x80")
        bob = self.client("bob-5", "bob")
        self.publish(bob, "news/secret", "below")
        self.publish(bob, "news", "top", msgid=2)
        self.assertEqual(carol.expect(PUBLISH).publish_fields()[2], b"top")
        self.assertTrue(carol.nothing_within(1 * SLOW))


class BadRules(unittest.TestCase):
    def test_bad_access_rule_files_stop_start_up(self):
        cases = [
            ("user nobody\n", "TQXRB0040W"),
            ("topic\n", "TQXRB0041W"),
            ("topic read   \n", "TQXRB0041W"),
            ("topic read a/+\n", "TQXRB0151W"),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                with started("password_file broker.pwd\nacl_file broker.acl\n",
                             {"broker.pwd": "alice:x\n", "broker.acl": text}) as broker:
                    broker.start(wait_ready=False)
                    self.assertNotEqual(broker.wait_exit(), 0, broker.text())
                    self.assertIn(expected, broker.text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
