"""A Quillmark `protocol mqtts_multicast` bridge publishing to a multicast group, in a network namespace that has
only its loopback interface: over IPv4 a second Quillmark's gateway joined to the group routes what arrives to
its MQTT subscribers; over IPv6 (when the kernel lets the namespace's loopback carry it) a receiver joined to the group
gets QoS -1 PUBLISH datagrams that carry their topic names. Needs root for the namespace; skipped otherwise.

The outer test creates the namespace, runs this same file inside it (the --inside run), and deletes it."""
import os
import signal
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from mqtts_raw import NORMAL, PUBLISH, QOS_MINUS_ONE, free_udp_port, parse  # noqa: E402
from quillmark_fixture import SLOW, Broker, PahoClient  # noqa: E402

GROUP4 = "239.255.77.1"
GROUP6 = "ff15::7701"


def bridge_config(address):
    return ("listener {port}\nconnection mc\nprotocol mqtts_multicast\naddress \"%s\"\nloopback 1\n"
            "topic mc/# out\n" % address)


def ip(*args, netns=None, check=True):
    command = ["ip"] + (["netns", "exec", netns, "ip"] if netns else []) + list(args)
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=10, check=check)


def problems(broker):
    """Warnings and errors, the readiness probe's closed connection (message 20) aside."""
    return [line for line in broker.log_lines() if line[1] in "WE" and line[0] != 20]


class Inside(unittest.TestCase):
    """Runs inside the namespace."""

    def publisher(self, broker):
        paho = PahoClient(broker.port, "mc-pub")
        self.assertEqual(paho.connect(), 0)
        self.addCleanup(paho.disconnect)
        return paho

    def test_ipv4_group_reaches_a_gateway_joined_to_it(self):
        udp = free_udp_port()
        gateway = Broker("listener {port}\nlistener %d INADDR_ANY mqtts\nmulticast_groups %s\n" % (udp, GROUP4))
        bridge = Broker(bridge_config("%s:%d 127.0.0.1" % (GROUP4, udp)))
        with gateway, bridge:
            gateway.start()
            bridge.start()
            bridge.wait_for_log(r"TQXRB0124I Bridge connection mc", timeout=15)
            subscriber = PahoClient(gateway.port, "mc-sub")
            self.assertEqual(subscriber.connect(), 0)
            self.addCleanup(subscriber.disconnect)
            subscriber.subscribe("mc/#", 1)
            publisher = self.publisher(bridge)
            # Datagrams may be lost: a few tries, each with a bounded wait.
            got = None
            for attempt in range(5):
                publisher.publish("mc/v4", b"hello-%d" % attempt, 1)
                try:
                    got = subscriber.receive(timeout=2)
                    break
                except AssertionError:
                    continue
            self.assertIsNotNone(got, bridge.text() + gateway.text())
            self.assertEqual(got[0], "mc/v4")
            self.assertTrue(got[1].startswith(b"hello-"))
            self.assertEqual(got[2], 0)  # QoS -1 across the group, delivered at QoS 0

    def test_ipv6_group_with_an_interface_name(self):
        udp = free_udp_port()
        receiver = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        self.addCleanup(receiver.close)
        receiver.bind(("::", udp))
        index = socket.if_nametoindex("lo")
        receiver.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
                            socket.inet_pton(socket.AF_INET6, GROUP6) + struct.pack("@I", index))
        # Whether this kernel's loopback carries IPv6 multicast at all: one datagram of our own first.
        receiver.settimeout(1)
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as probe:
            probe.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, index)
            probe.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_LOOP, 1)
            probe.sendto(b"probe", (GROUP6, udp))
            try:
                receiver.recv(64)
                carried = True
            except socket.timeout:
                carried = False
        receiver.settimeout(2 * SLOW)
        with Broker(bridge_config("[%s]:%d lo" % (GROUP6, udp))) as bridge:
            bridge.start()
            bridge.wait_for_log(r"TQXRB0124I Bridge connection mc", timeout=15)
            publisher = self.publisher(bridge)
            if not carried:
                # The sender is still made and used: its socket options and sends must not fail.
                publisher.publish("mc/v6", b"six", 1)
                time.sleep(0.5 * SLOW)
                self.assertFalse(problems(bridge), bridge.text())
                self.skipTest("the namespace's loopback does not carry IPv6 multicast on this kernel: the "
                              "group's delivery is not checked")
            fields = None
            for attempt in range(5):
                publisher.publish("mc/v6", b"six", 0)
                try:
                    kind, fields = parse(receiver.recv(2048))
                    break
                except socket.timeout:
                    continue
            self.assertIsNotNone(fields, bridge.text())
            self.assertEqual(kind, PUBLISH)
            self.assertEqual((fields["qos"], fields["id_type"]), (QOS_MINUS_ONE, NORMAL))
            self.assertEqual((fields["name"], fields["data"]), ("mc/v6", b"six"))
            self.assertFalse(problems(bridge), bridge.text())


class Multicast(unittest.TestCase):
    def test_in_a_namespace_with_only_loopback(self):
        if os.geteuid() != 0:
            self.skipTest("network namespaces need root")
        namespace = "qm-mcast-%d" % os.getpid()
        try:
            ip("netns", "add", namespace)
        except (subprocess.SubprocessError, OSError) as failure:
            self.skipTest("cannot create a network namespace: %s" % failure)
        try:
            ip("link", "set", "lo", "multicast", "on", netns=namespace)
            ip("link", "set", "lo", "up", netns=namespace)
            ip("route", "add", "224.0.0.0/4", "dev", "lo", netns=namespace)
            # Wherever the kernel allows it, IPv6 groups go out over loopback too (probed inside).
            ip("-6", "route", "add", "multicast", "ff00::/8", "dev", "lo", "table", "local", netns=namespace,
               check=False)
            # Its own process group, so that a run that overstays is stopped with every broker it started.
            inner = subprocess.Popen(["ip", "netns", "exec", namespace, sys.executable, os.path.abspath(__file__),
                                      "--inside", "-v"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     start_new_session=True)
            try:
                output = inner.communicate(timeout=120 * SLOW)[0].decode("utf-8", "replace")
            except subprocess.TimeoutExpired:
                os.killpg(inner.pid, signal.SIGKILL)
                output = inner.communicate(timeout=10)[0].decode("utf-8", "replace") + "\n(timed out)"
            print(output)
            self.assertEqual(inner.returncode, 0, output)
        finally:
            ip("netns", "delete", namespace, check=False)


if __name__ == "__main__":
    if "--inside" in sys.argv:
        sys.argv.remove("--inside")
        unittest.main(defaultTest="Inside")
    else:
        unittest.main(defaultTest="Multicast")
