"""Fail-over of a bridge with two addresses: with the main address down the bridge connects to the backup, a
secondary client keeps probing the main address, and when that answers the bridge switches back to it; QoS 1
publications made all along reach one of the two remotes, none lost. With round_robin the bridge moves on to the
next address when it loses one, and nothing probes the main address or switches back."""
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from peers import Mosquitto  # noqa: E402
from quillmark_fixture import SLOW, Broker, PahoClient, free_port  # noqa: E402


class FailOver(unittest.TestCase):
    def subscriber(self, port, name):
        paho = PahoClient(port, name, clean_session=True)
        self.assertEqual(paho.connect(), 0)
        self.addCleanup(paho.disconnect)
        paho.subscribe("out/#", 1)
        return paho

    def test_backup_while_the_main_address_is_down_then_back_to_main_without_losing_qos1(self):
        main_port = free_port()
        with Mosquitto(port=main_port) as main, Mosquitto() as backup:
            backup.start()
            config = ("connection uplink\naddresses 127.0.0.1:%d 127.0.0.1:%d\ncleansession false\n"
                      "keepalive_interval 10\ntopic out/# out\n" % (main_port, backup.port))
            with Broker(config) as broker:
                broker.start()
                backup_sub = self.subscriber(backup.port, "backup-sub")
                broker.wait_for_log(r"TQXRB0133I Bridge connection uplink connected to 127\.0\.0\.1:%d" % backup.port,
                                    timeout=60)
                publisher = PahoClient(broker.port, "publisher")
                self.assertEqual(publisher.connect(), 0)
                self.addCleanup(publisher.disconnect)

                sent = []
                stop = threading.Event()

                def publish_steadily():
                    number = 0
                    while not stop.is_set():
                        publisher.publish("out/%d" % number, str(number), qos=1)
                        sent.append(number)
                        number += 1
                        time.sleep(0.2)
                worker = threading.Thread(target=publish_steadily, daemon=True)
                worker.start()
                self.addCleanup(stop.set)

                time.sleep(1)
                main.start()
                main_sub = self.subscriber(main_port, "main-sub")
                broker.wait_for_log(r"TQXRB0000I Connection uplink switching back to main address", timeout=60)
                broker.wait_for_log(r"TQXRB0133I Bridge connection uplink connected to 127\.0\.0\.1:%d" % main_port,
                                    timeout=30)
                time.sleep(2 * SLOW)
                stop.set()
                worker.join(timeout=10)

                arrived_main = [int(m[1]) for m in main_sub.receive_all(settle=3)]
                arrived_backup = [int(m[1]) for m in backup_sub.receive_all(settle=1)]
                self.assertTrue(arrived_main, "nothing reached the main address after the switch")
                self.assertEqual(sorted(set(arrived_main) | set(arrived_backup)), sent)
                self.assertEqual(broker.stop(), 0, broker.text())


class RoundRobin(unittest.TestCase):
    def test_round_robin_moves_on_to_the_next_address_and_never_probes_or_switches_back(self):
        main_port = free_port()
        with Mosquitto(port=main_port) as main, Mosquitto() as backup:
            main.start()
            backup.start()
            config = ("connection ring\naddresses 127.0.0.1:%d 127.0.0.1:%d\nround_robin true\n"
                      "keepalive_interval 10\ntopic out/# out\n" % (main_port, backup.port))
            with Broker(config) as broker:
                broker.start()
                broker.wait_for_log(r"TQXRB0133I Bridge connection ring connected to 127\.0\.0\.1:%d" % main_port)
                main.kill()
                broker.wait_for_log(r"TQXRB0133I Bridge connection ring connected to 127\.0\.0\.1:%d" % backup.port,
                                    timeout=60)
                main.start()
                backup_sub = PahoClient(backup.port, "backup-sub")
                self.assertEqual(backup_sub.connect(), 0)
                self.addCleanup(backup_sub.disconnect)
                backup_sub.subscribe("out/#", 1)
                main_sub = PahoClient(main_port, "main-sub")
                self.assertEqual(main_sub.connect(), 0)
                self.addCleanup(main_sub.disconnect)
                main_sub.subscribe("out/#", 1)
                # Without round_robin a secondary client would find the main address again and switch back within
                # two transmission-control passes; here the bridge stays where it is.
                time.sleep(12 * SLOW)
                publisher = PahoClient(broker.port, "publisher")
                self.assertEqual(publisher.connect(), 0)
                self.addCleanup(publisher.disconnect)
                publisher.publish("out/ring", "still on the backup", qos=1)
                self.assertEqual([m[:2] for m in backup_sub.receive_all(settle=1.5)],
                                 [("out/ring", b"still on the backup")])
                self.assertEqual(main_sub.receive_all(settle=0.5), [])
                for absent in ("TQXRB0123I", "switching back"):  # no secondary client, no switch
                    self.assertNotIn(absent, broker.text())
                self.assertEqual(broker.stop(), 0, broker.text())


if __name__ == "__main__":
    unittest.main()
