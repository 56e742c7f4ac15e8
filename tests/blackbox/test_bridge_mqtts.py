"""A Quillmark bridging `protocol mqtts` to a second Quillmark's gateway: publications cross both ways at QoS 0
and 1 (every `in` pattern subscribed, the gateway's topic ids answered with its own ids), the connection
notifications reach both brokers, and after the gateway is restarted the bridge connects and subscribes again."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from mqtts_raw import free_udp_port  # noqa: E402
from quillmark_fixture import SLOW, Broker, PahoClient, free_port  # noqa: E402

STATE = "$SYS/broker/connection/gwbridge/state"


def gateway(udp, port):
    return Broker("listener {port}\nlistener %d 127.0.0.1 mqtts\n" % udp, port=port)


def bridging(udp):
    return Broker("retry_interval 2\nlistener {port}\n"
                  "connection gw\nprotocol mqtts\naddress 127.0.0.1:%d\nclientid gwbridge\nkeepalive_interval 6\n"
                  "topic up/# out\ntopic down/# in\ntopic other/# in\n" % udp)


class MQTTSBridge(unittest.TestCase):
    def client(self, broker, name, *topics):
        paho = PahoClient(broker.port, name)
        self.assertEqual(paho.connect(), 0)
        self.addCleanup(paho.disconnect)
        for topic in topics:
            paho.subscribe(topic, 1)
        return paho

    def expect(self, paho, topic, payload, qos=None, timeout=10):
        deadline = time.time() + timeout * SLOW
        seen = []
        while time.time() < deadline:
            try:
                message = paho.receive(timeout=0.5)
            except AssertionError:
                continue
            if message[0] == topic and message[1] == payload and (qos is None or message[2] == qos):
                return message
            seen.append(message)
        self.fail("%s %r never arrived; saw %r" % (topic, payload, seen))

    def retained(self, broker, topic, name):
        paho = PahoClient(broker.port, name)
        self.assertEqual(paho.connect(), 0)
        try:
            paho.subscribe(topic, 0)
            message = paho.receive(timeout=5)
            self.assertTrue(message[3], message)
            return message[1]
        finally:
            paho.disconnect()

    def wait_retained(self, broker, topic, value, timeout=10):
        deadline = time.time() + timeout * SLOW
        got = None
        while time.time() < deadline:
            try:
                got = self.retained(broker, topic, "state-reader")
            except AssertionError:
                got = None
            if got == value:
                return
            time.sleep(0.2)
        self.fail("%s holds %r, not %r" % (topic, got, value))

    def crossing(self, local, remote, round_):
        """Both directions at QoS 0 and 1, over both `in` patterns."""
        for qos in (0, 1):
            local_pub = self.client(local, "local-pub-%d-%d" % (round_, qos))
            remote_pub = self.client(remote, "remote-pub-%d-%d" % (round_, qos))
            local_pub.publish("up/%d/%d" % (round_, qos), b"out", qos)
            self.expect(self.remote_sub, "up/%d/%d" % (round_, qos), b"out", qos)
            for pattern in ("down", "other"):
                remote_pub.publish("%s/%d/%d" % (pattern, round_, qos), b"in", qos)
                self.expect(self.local_sub, "%s/%d/%d" % (pattern, round_, qos), b"in", qos)

    def test_both_ways_notifications_and_the_gateway_restarted(self):
        udp = free_udp_port()
        remote_port = free_port()
        with gateway(udp, remote_port) as remote, bridging(udp) as local:
            remote.start()
            local.start()
            local.wait_for_log(r"TQXRB0133I Bridge connection gw connected to 127\.0\.0\.1:%d" % udp, timeout=30)
            self.local_sub = self.client(local, "local-sub", "down/#", "other/#")
            self.remote_sub = self.client(remote, "remote-sub", "up/#")
            time.sleep(1 * SLOW)
            # Both in patterns carry: each was subscribed, one SUBSCRIBE after the other.
            self.crossing(local, remote, 1)
            # "1" on the notification topic, retained on both brokers: registered with the gateway first.
            self.wait_retained(local, STATE, b"1")
            self.wait_retained(remote, STATE, b"1")
            self.assertFalse([line for line in remote.log_lines() if line[0] == 23], "datagrams refused")

            # The gateway goes away and comes back on the same ports: its will publishes "0"; the bridge
            # connects again and subscribes every pattern again.
            remote.kill()
            remote.output.close()
            restarted = gateway(udp, remote_port)
            with restarted:
                restarted.start()
                local.wait_for_log(r"TQXRB0127I .*gw", timeout=60)
                deadline = time.time() + 60 * SLOW
                while time.time() < deadline:
                    if sum(1 for line in local.log_lines() if line[0] == 133) >= 2:
                        break
                    time.sleep(0.2)
                self.assertGreaterEqual(sum(1 for line in local.log_lines() if line[0] == 133), 2, local.text())
                self.remote_sub = self.client(restarted, "remote-sub-2", "up/#")
                time.sleep(1 * SLOW)
                self.crossing(local, restarted, 2)
                self.wait_retained(restarted, STATE, b"1")

                # An orderly stop of the bridge leaves "0" retained on the gateway's broker.
                self.assertEqual(local.stop(), 0)
                self.wait_retained(restarted, STATE, b"0")


if __name__ == "__main__":
    unittest.main()
