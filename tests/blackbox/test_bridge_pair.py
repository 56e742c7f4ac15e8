"""Two Quillmarks bridged: `both` on the same topics without loops or duplicates, the retained connection state
("0" when the bridge is lost abruptly, "1" when it is back), the command file's connection commands, and the
lazy start type."""
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from quillmark_fixture import SLOW, Broker, PahoClient  # noqa: E402

CONNECTED = r"TQXRB0133I Bridge connection %s connected"


class BridgePair(unittest.TestCase):
    def client(self, broker, name, subscribe=None):
        paho = PahoClient(broker.port, name)
        self.assertEqual(paho.connect(), 0)
        self.addCleanup(paho.disconnect)
        if subscribe:
            paho.subscribe(subscribe, 1)
        return paho

    def remote(self):
        broker = Broker()
        self.addCleanup(broker.__exit__, None, None, None)
        return broker.start()

    def edge(self, config):
        broker = Broker(config)
        self.addCleanup(broker.__exit__, None, None, None)
        return broker.start()

    def command(self, broker, text):
        part = os.path.join(broker.workdir, "broker.upd.part")
        with open(part, "w") as f:
            f.write(text)
        os.rename(part, os.path.join(broker.workdir, "broker.upd"))

    def state(self, broker, name, topic):
        watcher = self.client(broker, name, subscribe=topic)
        return watcher.receive(timeout=10)[1]

    def test_both_ways_on_the_same_topics_every_message_arrives_once_on_each_side(self):
        remote = self.remote()
        edge = self.edge("connection pair\naddress 127.0.0.1:%d\ntopic shared/# both\n" % remote.port)
        edge.wait_for_log(CONNECTED % "pair")
        edge_sub = self.client(edge, "edge-sub", subscribe="shared/#")
        remote_sub = self.client(remote, "remote-sub", subscribe="shared/#")
        time.sleep(0.5 * SLOW)
        for qos in (0, 1, 2):
            self.client(edge, "edge-pub-%d" % qos).publish("shared/edge/%d" % qos, "e", qos=qos)
            self.client(remote, "remote-pub-%d" % qos).publish("shared/remote/%d" % qos, "r", qos=qos)
        expected = sorted(["shared/edge/%d" % q for q in range(3)] + ["shared/remote/%d" % q for q in range(3)])
        self.assertEqual(sorted(m[0] for m in edge_sub.receive_all(settle=1.5)), expected)
        self.assertEqual(sorted(m[0] for m in remote_sub.receive_all(settle=1.5)), expected)
        self.assertNotIn("TQXRB0136W", edge.text())

    def test_state_reads_zero_after_an_abrupt_loss_and_one_when_the_bridge_is_back(self):
        remote = self.remote()
        config = "connection pair\naddress 127.0.0.1:%d\nclientid edge\nkeepalive_interval 10\n" % remote.port
        topic = "$SYS/broker/connection/edge/state"
        edge = self.edge(config)
        edge.wait_for_log(CONNECTED % "pair")
        self.assertEqual(self.state(remote, "watch-up", topic), b"1")
        impostor = PahoClient(edge.port, "edge")  # the bridge's own identifier cannot be taken over
        self.assertEqual(impostor.connect(), 2)
        impostor.disconnect()
        watcher = self.client(remote, "watch-changes", subscribe=topic)
        self.assertEqual(watcher.receive()[1], b"1")
        edge.stop(sig=signal.SIGKILL)
        self.assertEqual(watcher.receive(timeout=10)[1], b"0")  # the notification will
        self.assertEqual(self.state(remote, "watch-down", topic), b"0")
        again = self.edge(config)
        again.wait_for_log(CONNECTED % "pair")
        self.assertEqual(watcher.receive(timeout=10)[1], b"1")
        self.assertEqual(self.state(remote, "watch-back", topic), b"1")

    def test_connection_added_stopped_started_and_deleted_by_the_command_file(self):
        remote = self.remote()
        edge = self.edge("")
        remote_sub = self.client(remote, "remote-sub", subscribe="cmd/#")
        publisher = self.client(edge, "publisher")
        self.command(edge, "connection added\naddress 127.0.0.1:%d\ntopic cmd/# out\n" % remote.port)
        edge.wait_for_log(CONNECTED % "added")
        publisher.publish("cmd/1", "one", qos=1)
        self.assertEqual(remote_sub.receive(timeout=10)[:2], ("cmd/1", b"one"))

        self.command(edge, "stop_connection added\n")
        edge.wait_for_log(r"TQXRB0062I Bridge connection added stopped")
        time.sleep(7 * SLOW)  # more than one pass of transmission control: a stopped connection stays stopped
        self.assertEqual(edge.text().count("TQXRB0133I Bridge connection added"), 1)

        self.command(edge, "start_connection added\n")
        deadline = time.time() + 15 * SLOW
        while edge.text().count("TQXRB0133I Bridge connection added") < 2 and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(edge.text().count("TQXRB0133I Bridge connection added"), 2, edge.text())
        publisher.publish("cmd/2", "two", qos=1)
        self.assertEqual(remote_sub.receive(timeout=10)[:2], ("cmd/2", b"two"))

        self.command(edge, "delete_connection added\n")
        edge.wait_for_log(r"TQXRB0057I Bridge connection added deleted")
        self.assertEqual(edge.stop(), 0, edge.text())

    def test_lazy_connection_waits_stops_when_idle_and_starts_again_at_its_threshold(self):
        remote = self.remote()
        edge = self.edge("connection lazy\naddress 127.0.0.1:%d\nstart_type lazy\nthreshold 3\nidle_timeout 4\n"
                         "topic lazy/# out\n" % remote.port)
        remote_sub = self.client(remote, "remote-sub", subscribe="lazy/#")
        time.sleep(6 * SLOW)  # never had a client, so nothing is queued for it: it waits
        self.assertNotIn("TQXRB0124I", edge.text())
        self.command(edge, "start_connection lazy\n")
        edge.wait_for_log(CONNECTED % "lazy")
        edge.wait_for_log(r"TQXRB0063I Bridge connection lazy idle", timeout=20)
        edge.wait_for_log(r"TQXRB0062I Bridge connection lazy stopped", timeout=10)

        publisher = self.client(edge, "publisher")
        for number in range(3):
            publisher.publish("lazy/%d" % number, str(number), qos=1)
        arrived = [remote_sub.receive(timeout=20)[0] for _ in range(3)]
        self.assertEqual(sorted(arrived), ["lazy/0", "lazy/1", "lazy/2"])
        self.assertEqual(edge.text().count("TQXRB0133I Bridge connection lazy"), 2)
        self.assertEqual(edge.stop(), 0, edge.text())


if __name__ == "__main__":
    unittest.main()
