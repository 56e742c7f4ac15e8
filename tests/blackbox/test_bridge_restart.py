"""A bridge whose remote broker is killed and started again: the bridge reconnects, subscribes again, and the QoS 1
publications made while the remote was down are delivered once it is back."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from peers import Mosquitto  # noqa: E402
from quillmark_fixture import Broker, PahoClient  # noqa: E402


class RemoteRestart(unittest.TestCase):
    def test_reconnects_resubscribes_and_delivers_what_was_queued_while_the_remote_was_down(self):
        with Mosquitto() as remote:
            remote.start()
            config = ("connection uplink\naddress 127.0.0.1:%d\nkeepalive_interval 10\n"
                      "topic out/# out\ntopic in/# in\n" % remote.port)
            with Broker(config) as broker:
                broker.start()
                broker.wait_for_log(r"TQXRB0133I Bridge connection uplink connected")
                remote.kill()
                broker.wait_for_log(r"TQXRB0018W")  # the bridge client's connection failed

                publisher = PahoClient(broker.port, "publisher")
                self.assertEqual(publisher.connect(), 0)
                self.addCleanup(publisher.disconnect)
                for number in range(5):
                    publisher.publish("out/%d" % number, "queued %d" % number, qos=1)

                remote.start()
                remote_sub = PahoClient(remote.port, "remote-sub")
                self.assertEqual(remote_sub.connect(), 0)
                self.addCleanup(remote_sub.disconnect)
                remote_sub.subscribe("out/#", 1)
                first = remote_sub.receive(timeout=60)  # the retry follows within 20 seconds of the loss
                rest = remote_sub.receive_all(settle=2)
                self.assertEqual(sorted(m[:2] for m in [first] + rest),
                                 [("out/%d" % n, b"queued %d" % n) for n in range(5)])
                self.assertGreaterEqual(broker.text().count("TQXRB0133I Bridge connection uplink connected"), 2)

                # The remote subscription was made again on the new connection.
                local_sub = PahoClient(broker.port, "local-sub")
                self.assertEqual(local_sub.connect(), 0)
                self.addCleanup(local_sub.disconnect)
                local_sub.subscribe("in/#", 1)
                remote_pub = PahoClient(remote.port, "remote-pub")
                self.assertEqual(remote_pub.connect(), 0)
                self.addCleanup(remote_pub.disconnect)
                remote_pub.publish("in/x", "after restart", qos=1)
                self.assertEqual(local_sub.receive(timeout=10)[:2], ("in/x", b"after restart"))
                self.assertEqual(broker.stop(), 0, broker.text())


if __name__ == "__main__":
    unittest.main()
