"""Persistence across restarts: retained messages and durable subscriptions come back, a client that has not
reconnected keeps collecting messages, "$SYS/" retained messages and non-durable subscriptions never reach the
files; saves on the hang-up signal and after a number of changes; and a kill -9 in the middle of a save never
loses what the previous save held."""
import os
import random
import shutil
import signal
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from quillmark_fixture import SLOW, Broker, PahoClient  # noqa: E402

CONFIG = "persistence true\n"


def wait_until(predicate, timeout, what):
    deadline = time.time() + timeout * SLOW
    while time.time() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def retained_records(data):
    """{topic: payload} of a retained-message file: payload length, payload, qos, topic length, topic."""
    records, offset = {}, 0

    def integer():
        nonlocal offset
        value = struct.unpack_from("<i", data, offset)[0]
        offset += 4
        return value

    while offset < len(data):
        length = integer()
        payload = data[offset:offset + length]
        offset += length
        integer()  # qos
        length = integer()
        records[data[offset:offset + length].decode()] = payload
        offset += length
    return records


class ScratchDirectory(unittest.TestCase):
    """One directory shared by the brokers of a test, so that a restart finds the files of the run before."""

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="quillmark-persistence-")

    def tearDown(self):
        if not os.environ.get("QUILLMARK_KEEP"):
            shutil.rmtree(self.workdir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.workdir, name)

    def broker(self, config=CONFIG):
        return Broker(config, workdir=self.workdir)

    def log_count(self, broker, identifier):
        return broker.text().count(identifier)

    def new_log_line(self, broker, identifier, before, timeout=15):
        wait_until(lambda: self.log_count(broker, identifier) > before, timeout, identifier)


class Restart(ScratchDirectory):
    def test_retained_messages_and_durable_subscriptions_survive_a_restart(self):
        with self.broker() as broker:
            broker.start()
            durable = PahoClient(broker.port, "durable-sub", clean_session=False)
            self.assertEqual(durable.connect(), 0)
            self.assertEqual(durable.subscribe("news/#", 1), (1,))
            durable.disconnect()
            transient = PahoClient(broker.port, "transient-sub")
            self.assertEqual(transient.connect(), 0)
            transient.subscribe("news/#", 1)
            publisher = PahoClient(broker.port, "publisher")
            self.assertEqual(publisher.connect(), 0)
            publisher.publish("news/kept", "K", qos=1, retain=True)
            publisher.publish("other/kept", "O", qos=0, retain=True)
            publisher.publish("news/sync", "S", qos=1)  # the retained ones are stored before this is acknowledged
            publisher.disconnect()
            transient.disconnect()
            self.assertEqual(broker.stop(), 0)

        retained, subscriptions = read(self.path("broker.rms")), read(self.path("broker.sub"))
        self.assertIn(b"news/kept", retained)
        self.assertIn(b"other/kept", retained)
        self.assertNotIn(b"$SYS/", retained, "$SYS/ retained messages are never saved")
        self.assertIn(b"durable-sub", subscriptions)
        self.assertNotIn(b"transient-sub", subscriptions, "non-durable subscriptions are never saved")

        with self.broker() as broker:
            broker.start()
            self.assertIn("TQXRB0011I", broker.text())
            # The subscription read back queues for the client, which has not reconnected yet.
            publisher = PahoClient(broker.port, "publisher")
            self.assertEqual(publisher.connect(), 0)
            publisher.publish("news/while-away", "W", qos=1)
            publisher.disconnect()
            durable = PahoClient(broker.port, "durable-sub", clean_session=False)
            self.assertEqual(durable.connect(), 0)
            self.assertEqual(durable.receive(), ("news/while-away", b"W", 1, False))
            durable.disconnect()

            reader = PahoClient(broker.port, "reader")
            self.assertEqual(reader.connect(), 0)
            reader.subscribe("#", 0)
            self.assertEqual(sorted(reader.receive_all()), [("news/kept", b"K", 0, True), ("other/kept", b"O", 0, True)])
            reader.disconnect()
            self.assertEqual(broker.stop(), 0)
        self.assertEqual(sorted(name for name in os.listdir(self.workdir) if name.startswith("broker.")),
                         ["broker.1ms", "broker.1ub", "broker.1wn", "broker.cfg", "broker.own", "broker.rms",
                          "broker.sub"])


class Saves(ScratchDirectory):
    def test_hangup_signal_saves_only_when_something_changed(self):
        with self.broker() as broker:
            broker.start()
            broker.process.send_signal(signal.SIGHUP)
            self.new_log_line(broker, "TQXRB0105I", 0)
            self.assertFalse(os.path.exists(self.path("broker.rms")))

            publisher = PahoClient(broker.port, "publisher")
            self.assertEqual(publisher.connect(), 0)
            publisher.publish("saved/on/hangup", "H", qos=1, retain=True)
            publisher.disconnect()
            broker.process.send_signal(signal.SIGHUP)
            self.new_log_line(broker, "TQXRB0104I", 0)
            wait_until(lambda: os.path.exists(self.path("broker.rms")), 10, "broker.rms")
            self.assertIn(b"saved/on/hangup", read(self.path("broker.rms")))
            self.assertEqual(broker.stop(), 0)

    def test_autosave_on_changes_saves_after_the_given_number_of_changes(self):
        config = CONFIG + "autosave_on_changes true\nautosave_interval 3\n"
        with self.broker(config) as broker:
            broker.start()
            publisher = PahoClient(broker.port, "publisher")
            self.assertEqual(publisher.connect(), 0)
            publisher.publish("change/1", "1", qos=1, retain=True)
            publisher.publish("change/2", "2", qos=1, retain=True)
            self.assertFalse(os.path.exists(self.path("broker.rms")))
            self.assertNotIn("TQXRB0100I", broker.text())
            publisher.publish("change/3", "3", qos=1, retain=True)
            publisher.disconnect()
            self.new_log_line(broker, "TQXRB0100I Saving persistent state after 3 changes", 0)
            wait_until(lambda: os.path.exists(self.path("broker.rms")), 10, "broker.rms")
            saved = read(self.path("broker.rms"))
            for topic in (b"change/1", b"change/2", b"change/3"):
                self.assertIn(topic, saved)
            self.assertEqual(broker.stop(), 0)


class KillDuringSave(ScratchDirectory):
    TOPICS = 20000
    UPDATED = 500  # topics each round changes
    ROUNDS = 10
    PAYLOAD = 1000  # bytes: 20 MB a save, long enough for a kill to land inside it

    def wait_for_save_start(self, broker, before):
        """Returns as soon as one more hang-up save has been announced: polled tightly, since the save is short."""
        deadline = time.time() + 15 * SLOW
        while self.log_count(broker, "TQXRB0104I") <= before:
            if time.time() > deadline:
                raise AssertionError("no hang-up save announced:\n" + broker.text())
            time.sleep(0.002)

    def payload(self, round_number, index):
        return ("round %d topic %05d " % (round_number, index)).ljust(self.PAYLOAD, "x").encode()

    def publish_all(self, port, state, round_number, indexes):
        publisher = PahoClient(port, "bulk-publisher")
        self.assertEqual(publisher.connect(), 0)
        for index in indexes:
            topic = "bulk/%05d" % index
            state[topic] = self.payload(round_number, index)
            publisher.client.publish(topic, state[topic], 0, True)
        publisher.publish("sync/bulk", "done", qos=1)  # acknowledged after everything before it was stored
        publisher.disconnect()

    def restored(self):
        """What a start reads back, as the broker's own shutdown save writes it out again."""
        with self.broker() as broker:
            broker.start()
            self.assertEqual(broker.stop(), 0)
        self.assertNotIn("the rest of the file is not read", broker.text())
        return retained_records(read(self.path("broker.rms")))

    def test_kill_at_any_moment_of_a_save_keeps_the_previous_save(self):
        saved = {}
        with self.broker() as broker:
            broker.start()
            self.publish_all(broker.port, saved, 0, range(self.TOPICS))
            self.assertEqual(broker.stop(), 0)

        chooser = random.Random(20240601)
        outcomes = []
        for round_number in range(1, self.ROUNDS + 1):
            newer = dict(saved)
            with self.broker() as broker:
                broker.start()
                self.publish_all(broker.port, newer, round_number, chooser.sample(range(self.TOPICS), self.UPDATED))
                before = self.log_count(broker, "TQXRB0104I")
                broker.process.send_signal(signal.SIGHUP)
                self.wait_for_save_start(broker, before)
                time.sleep(chooser.uniform(0, 0.4))  # a save with its fsync takes about a tenth of a second or more
                broker.kill()
            # Either the save that was cut short, complete, or the one before it: never a mix, never less.
            found = self.restored()
            self.assertEqual(len(found), self.TOPICS, "round %d: retained messages lost" % round_number)
            if found == newer:
                outcomes.append("new")
                saved = newer
            else:
                self.assertEqual(found, saved, "round %d: not what a complete save held" % round_number)
                outcomes.append("old")
        print("\nsave outcomes after kill -9, by round: %s" % " ".join(outcomes))


if __name__ == "__main__":
    unittest.main()
