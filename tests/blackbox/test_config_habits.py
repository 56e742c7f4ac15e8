"""Configuration habits of operators coming from other brokers, seen from outside: the warnings that say what is
wrong and how to mend it, bind_address given as a bare IPv6 literal or a host name, and "pattern" access rules
with %c and %u for real clients."""
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from quillmark_fixture import SLOW, Broker, PahoClient, run_to_exit  # noqa: E402

# A label longer than 63 characters: the resolver refuses the name before it asks any name server.
UNRESOLVABLE = "a-host-name-whose-first-label-is-longer-than-sixty-three-characters-so-never-resolves.test"


class Warnings(unittest.TestCase):
    def test_each_mistake_gets_a_line_that_says_what_to_do(self):
        cases = [
            # configuration text, files in the working directory, expected log line, whether the broker starts
            ("listener {port}\nretry_interval 5\n", {},
             r"TQXRB0157W Keyword retry_interval on line 2 belongs to the main section: move it above the first "
             r"listener or connection line$", True),
            ("port {port}\npasword_file broker.pwd\n", {},
             r"TQXRB0156W Unknown keyword pasword_file on line 2; did you mean password_file\?$", True),
            ("port {port}\nfrobnicate yes\n", {}, r"TQXRB0008W Unknown keyword frobnicate on line 2$", True),
            ("port {port}\npersistence_location data\n", {"data/": None},
             r"W persistence_location data on line 2 is a directory: without a trailing / the files are named "
             r"databroker\.rms and so on, beside it; write data/ to keep them inside$", True),
            ("port {port}\npassword_file broker.pwd\nacl_file broker.acl\n",
             {"broker.pwd": "alice:secret\n", "broker.acl": "topic deny secret/#\n"},
             r"W Access-rule file line 1: \"deny secret/#\" is read as a topic name; there are no deny rules", True),
            ("port {port}\nbind_address %s\n" % UNRESOLVABLE, {},
             r"W Bind address %s does not resolve to an address \(.+\); the listener on port \d+ cannot start$"
             % UNRESOLVABLE.replace(".", r"\."), False),
        ]
        for config, files, expected, starts in cases:
            with self.subTest(expected=expected), Broker(config) as broker:
                for name, text in files.items():
                    path = os.path.join(broker.workdir, name)
                    if text is None:
                        os.makedirs(path)
                    else:
                        with open(path, "w") as f:
                            f.write(text)
                if starts:
                    broker.start()
                    broker.wait_for_log(expected)
                    self.assertEqual(broker.stop(), 0)
                else:
                    broker.start(wait_ready=False)
                    code = broker.wait_exit()
                    self.assertNotEqual(code, 0)
                    broker.wait_for_log(expected)
                    broker.wait_for_log(r"TQXRB0067W Listener bind address %s is not a valid address" %
                                        UNRESOLVABLE.replace(".", r"\."))


class BindAddress(unittest.TestCase):
    def connect(self, family, address, port):
        deadline = time.time() + 10 * SLOW
        while True:
            try:
                with socket.socket(family, socket.SOCK_STREAM) as probe:
                    probe.settimeout(1)
                    probe.connect((address, port))
                    return True
            except OSError:
                if time.time() > deadline:
                    return False
                time.sleep(0.05)

    def test_bare_ipv6_literal_and_host_name_listen_where_they_say(self):
        cases = [
            ("bind_address ::1\nport {port}\n", socket.AF_INET6, "::1", "127.0.0.1"),
            ("listener {port} localhost\n", socket.AF_INET, "127.0.0.1", None),
            ("bind_address localhost\nport {port}\n", socket.AF_INET, "127.0.0.1", None),
        ]
        for config, family, address, refused in cases:
            with self.subTest(config=config), Broker(config) as broker:
                broker.start(wait_ready=False)
                broker.wait_for_log(r"TQXRB0014I")
                self.assertTrue(self.connect(family, address, broker.port), broker.text())
                if refused:  # only the address named: not every interface
                    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
                        self.assertNotEqual(probe.connect_ex((refused, broker.port)), 0)
                if "localhost" in config:
                    self.assertIn("Bind address localhost is 127.0.0.1", broker.text())
                self.assertEqual(broker.stop(), 0)


class PatternRules(unittest.TestCase):
    def test_pattern_gives_each_client_its_own_topics_only(self):
        acl = "pattern readwrite devices/%c/#\npattern read users/%u/inbox\n"
        with Broker("password_file broker.pwd\nacl_file broker.acl\nallow_anonymous true\n") as broker:
            for name, text in (("broker.pwd", "alice:secret\n"), ("broker.acl", acl)):
                with open(os.path.join(broker.workdir, name), "w") as f:
                    f.write(text)
            broker.start()
            dev1 = PahoClient(broker.port, "dev1", username="alice", password="secret")
            self.assertEqual(dev1.connect(), 0)
            granted = [dev1.subscribe(topic)[0] for topic in ("devices/dev1/#", "users/alice/inbox",
                                                             "devices/+/in", "users/bob/inbox")]
            self.assertEqual(granted, [0, 0, 0x80, 0x80])
            # Another client's topic, and a client identifier that is a wildcard, reach nothing.
            dev2 = PahoClient(broker.port, "dev2")
            self.assertEqual(dev2.connect(), 0)
            dev2.publish("devices/dev1/in", b"from dev2", qos=1)
            wild = PahoClient(broker.port, "+")
            self.assertEqual(wild.connect(), 0)
            wild.publish("devices/dev1/in", b"from +", qos=1)
            dev1.publish("devices/dev1/echo", b"own", qos=1)
            got = dev1.receive_all()
            self.assertEqual([payload for _, payload, _, _ in got], [b"own"])
            broker.wait_for_log(r"TQXRB0149A Client dev2 may not publish to topic devices/dev1/in")
            broker.wait_for_log(r"TQXRB0149A Client \+ may not publish to topic devices/dev1/in")
            for client in (dev1, dev2, wild):
                client.disconnect()
            self.assertEqual(broker.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
