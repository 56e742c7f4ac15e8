"""The "$SYS/broker/" statistics as clients see them: every topic of a pass in its order and format, retained for
late subscribers, published again only when the value changed; the settings and client counts; the per-second
rates as the growth over the interval between two passes; the interval save and the hang-up request, which waits
while persistence is off; and mosquitto_sub showing them all."""
import os
import queue
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from quillmark_fixture import SLOW, Broker, PahoClient  # noqa: E402

# The topics of one pass, in the order the broker publishes them, with the form of their values.
STATS = [
    ("$SYS/broker/internal/more_work%", r"\d{1,3}"),
    ("$SYS/broker/internal/not_more_work%", r"\d{1,3}"),
    ("$SYS/broker/internal/timeout_zero%", r"\d{1,3}"),
    ("$SYS/broker/internal/timeout_non_zero%", r"\d{1,3}"),
    ("$SYS/broker/messages/sent", r"\d+"),
    ("$SYS/broker/messages/per second/sent", r"\d+"),
    ("$SYS/broker/messages/received", r"\d+"),
    ("$SYS/broker/messages/per second/received", r"\d+"),
    ("$SYS/broker/bytes/sent", r"\d+"),
    ("$SYS/broker/bytes/per second/sent", r"\d+"),
    ("$SYS/broker/bytes/received", r"\d+"),
    ("$SYS/broker/bytes/per second/received", r"\d+"),
    ("$SYS/broker/heap/current size", r"\d+ bytes"),
    ("$SYS/broker/heap/maximum size", r"\d+ bytes"),
    ("$SYS/broker/uptime", r"\d+ seconds"),
    ("$SYS/broker/restart count", r"\d+"),
    ("$SYS/broker/client count/connected", r"\d+"),
    ("$SYS/broker/client count/disconnected", r"\d+"),
    ("$SYS/broker/subscriptions/count", r"\d+"),
    ("$SYS/broker/wildcard_subscriptions/count", r"\d+"),
    ("$SYS/broker/retained messages/count", r"\d+"),
    ("$SYS/broker/settings/max_queued_messages", r"\d+"),
    ("$SYS/broker/settings/max_inflight_messages", r"\d+"),
    ("$SYS/broker/ffdc/count", r"\d+"),
]
STAT_TOPICS = [topic for topic, _ in STATS]
UPTIME = "$SYS/broker/uptime"
# Housekeeping runs when more than 5 seconds have passed, so passes come about 6 seconds apart.
PASS_BOUND = 20  # seconds within which the next pass must have come


def value_of(text):
    return int(text.split()[0])


class PassWatcher:
    """A client subscribed to "$SYS/broker/#" that keeps every statistics value and groups them into passes. A pass
    publishes its changed values in table order and always the uptime, so a topic that does not come later in the
    table than the one before it starts the next pass."""

    def __init__(self, port, client_id="stats-watcher"):
        self.arrived = queue.Queue()
        self.entries = []  # (topic, text, retain)
        self.paho = PahoClient(port, client_id)
        self.paho.client.on_message = lambda c, u, m: self.arrived.put((m.topic, m.payload.decode(), m.retain))
        assert self.paho.connect() == 0
        self.paho.subscribe("$SYS/broker/#", 0)

    def _collect(self, timeout):
        try:
            entry = self.arrived.get(timeout=timeout) if timeout > 0 else self.arrived.get_nowait()
        except queue.Empty:
            return False
        if entry[0] in STAT_TOPICS:
            self.entries.append(entry)
        return True

    def _uptimes(self):
        return sum(1 for entry in self.entries if entry[0] == UPTIME)

    def passes(self):
        """Lists of (topic, text, retain), one per pass."""
        grouped, last = [], len(STAT_TOPICS)
        for topic, text, retain in self.entries:
            position = STAT_TOPICS.index(topic)
            if position <= last:
                grouped.append([])
            grouped[-1].append((topic, text, retain))
            last = position
        return grouped

    def wait_passes(self, count):
        """Waits until `count` passes have arrived (their uptime values, then a quiet second for the values after the
        uptime) and returns them."""
        deadline = time.time() + PASS_BOUND * max(count - self._uptimes(), 1) * SLOW
        while self._uptimes() < count:
            remaining = deadline - time.time()
            if remaining <= 0:
                raise AssertionError("only %d statistics passes arrived" % len(self.passes()))
            self._collect(remaining)
        while self._collect(1.0):
            pass
        return self.passes()

    def next_pass(self):
        """Waits for a pass after every one that has already arrived; returns the values current after it."""
        while self._collect(0):
            pass
        passes = self.wait_passes(len(self.passes()) + 1)
        return self.values(len(passes) - 1)

    def values(self, index):
        """Every value as it stands after pass `index`, by topic."""
        current = {}
        for one in self.passes()[:index + 1]:
            current.update((topic, text) for topic, text, _ in one)
        return current

    def close(self):
        self.paho.disconnect()


class Statistics(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.broker = Broker("max_queued_messages 77\nmax_inflight_messages 4\n").start()
        # Subscribed well before the first pass, 6 seconds after the start, so that it sees the whole first pass.
        cls.watcher = PassWatcher(cls.broker.port)

    @classmethod
    def tearDownClass(cls):
        cls.watcher.close()
        code = cls.broker.stop()
        text = cls.broker.text()
        cls.broker.__exit__(None, None, None)
        assert code == 0, text
        assert "memory leak" not in text, text

    def client(self, name, **kwargs):
        c = PahoClient(self.broker.port, name, **kwargs)
        self.assertEqual(c.connect(), 0)
        return c

    def wait_for_value(self, topic, expected, passes=3):
        """Waits up to `passes` further passes for the topic to hold the expected value; returns the values."""
        for _ in range(passes):
            current = self.watcher.next_pass()
            if current.get(topic) == expected:
                return current
        self.fail("%s did not become %r within %d passes: %r" % (topic, expected, passes, current.get(topic)))

    def test_first_pass_publishes_every_topic_once_in_order_and_format(self):
        first = self.watcher.wait_passes(1)[0]
        self.assertEqual([topic for topic, _, _ in first], STAT_TOPICS)
        for (topic, text, _), (_, form) in zip(first, STATS):
            self.assertRegex(text, "^%s$" % form, topic)
        values = dict((topic, text) for topic, text, _ in first)
        for half in ("more_work%", "timeout_zero%"):
            other = {"more_work%": "not_more_work%", "timeout_zero%": "timeout_non_zero%"}[half]
            total = value_of(values["$SYS/broker/internal/" + half]) + value_of(values["$SYS/broker/internal/" + other])
            self.assertIn(total, (99, 100), "two truncated shares of the same calls")
        for rate in ("messages/per second/sent", "messages/per second/received", "bytes/per second/sent",
                     "bytes/per second/received"):
            self.assertEqual(values["$SYS/broker/" + rate], "0", "the first pass divides by the time since 1970")
        self.assertGreaterEqual(value_of(values[UPTIME]), 6)

    def test_late_subscriber_receives_every_value_retained(self):
        self.watcher.wait_passes(1)
        late = self.client("late-subscriber")
        late.subscribe("$SYS/broker/#", 0)
        received = {topic: (payload.decode(), retain) for topic, payload, _, retain in late.receive_all(1.0)}
        late.disconnect()
        for topic, form in STATS:
            self.assertIn(topic, received)
            text, retain = received[topic]
            self.assertTrue(retain, topic)
            self.assertRegex(text, "^%s$" % form, topic)

    def test_settings_restart_and_ffdc_counts_hold_the_broker_values(self):
        values = self.watcher.values(len(self.watcher.wait_passes(1)) - 1)
        self.assertEqual(values["$SYS/broker/settings/max_queued_messages"], "77")
        self.assertEqual(values["$SYS/broker/settings/max_inflight_messages"], "4")
        self.assertEqual(values["$SYS/broker/restart count"], "0")
        self.assertEqual(values["$SYS/broker/ffdc/count"], "0")

    def test_unchanged_counter_is_not_published_again_at_the_next_pass(self):
        self.watcher.next_pass()  # traffic of earlier tests is counted by now; from here on there is none
        counter = self.client("counter-watcher")
        counter.subscribe("$SYS/broker/messages/received", 0)
        topic, _, _, retain = counter.receive()
        self.assertEqual((topic, retain), ("$SYS/broker/messages/received", True))
        self.watcher.next_pass()
        quiet = self.watcher.passes()[-1]
        counter_topics = {"$SYS/broker/messages/received", "$SYS/broker/messages/sent",
                          "$SYS/broker/bytes/received", "$SYS/broker/bytes/sent"}
        self.assertEqual([t for t, _, _ in quiet if t in counter_topics], [])
        self.assertIn(UPTIME, [t for t, _, _ in quiet], "the uptime changes at every pass")
        self.assertEqual(counter.receive_all(1.0), [])
        counter.disconnect()

    def test_client_and_subscription_counts_follow_connects_and_disconnects(self):
        self.watcher.next_pass()
        before = self.watcher.next_pass()  # a pass well after the clients of earlier tests went away
        connected = value_of(before["$SYS/broker/client count/connected"])
        disconnected = value_of(before["$SYS/broker/client count/disconnected"])
        exact = value_of(before["$SYS/broker/subscriptions/count"])
        wildcard = value_of(before["$SYS/broker/wildcard_subscriptions/count"])

        transient = self.client("count-transient")
        durable = self.client("count-durable", clean_session=False)
        durable.subscribe("counted/exact", 1)
        durable.subscribe("counted/+/wild", 1)
        during = self.wait_for_value("$SYS/broker/client count/connected", str(connected + 2))
        self.assertEqual(during["$SYS/broker/subscriptions/count"], str(exact + 1))
        self.assertEqual(during["$SYS/broker/wildcard_subscriptions/count"], str(wildcard + 1))

        transient.disconnect()
        durable.disconnect()
        after = self.wait_for_value("$SYS/broker/client count/connected", str(connected))
        self.assertEqual(after["$SYS/broker/client count/disconnected"], str(disconnected + 1))
        self.assertEqual(after["$SYS/broker/subscriptions/count"], str(exact + 1), "the durable session keeps them")

        resumed = self.client("count-durable", clean_session=True)  # a clean start forgets the session
        resumed.disconnect()
        self.wait_for_value("$SYS/broker/client count/disconnected", str(disconnected))

    def test_rates_are_the_growth_divided_by_the_seconds_between_passes(self):
        subscriber = self.client("rate-subscriber")
        subscriber.subscribe("rate/#", 0)
        publisher = self.client("rate-publisher")
        self.watcher.next_pass()
        first = len(self.watcher.passes()) - 1  # the last pass before the messages
        sent = 100
        for _ in range(sent):
            publisher.publish("rate/t", "x" * 50, qos=1)
        self.assertEqual(len(subscriber.receive_all(1.0)), sent)
        self.watcher.next_pass()
        self.watcher.next_pass()  # the messages may straddle a pass: two intervals hold them all
        publisher.disconnect()
        subscriber.disconnect()

        pairs = [("messages/received", "messages/per second/received"), ("messages/sent", "messages/per second/sent"),
                 ("bytes/received", "bytes/per second/received"), ("bytes/sent", "bytes/per second/sent")]
        for counter, rate in pairs:
            with self.subTest(counter=counter):
                counter_topic, rate_topic = "$SYS/broker/" + counter, "$SYS/broker/" + rate
                growth = value_of(self.watcher.values(first + 2)[counter_topic]) - \
                    value_of(self.watcher.values(first)[counter_topic])
                self.assertEqual(growth, sent * (50 if counter.startswith("bytes") else 1))
                rates = []
                for index in (first, first + 1):
                    earlier, later = self.watcher.values(index), self.watcher.values(index + 1)
                    delta = value_of(later[counter_topic]) - value_of(earlier[counter_topic])
                    interval = value_of(later[UPTIME]) - value_of(earlier[UPTIME])
                    self.assertGreater(interval, 5)
                    expected = delta // interval if delta >= 1 else 0
                    self.assertEqual(value_of(later[rate_topic]), expected, (delta, interval))
                    rates.append(expected)
                self.assertGreater(max(rates), 0)

    def test_hangup_without_persistence_saves_nothing_and_logs_nothing(self):
        self.broker.process.send_signal(signal.SIGHUP)
        self.watcher.next_pass()
        self.watcher.next_pass()
        numbers = [number for number, _, _ in self.broker.log_lines()]
        self.assertNotIn(104, numbers)
        self.assertNotIn(105, numbers)
        self.assertEqual(self.broker.files("broker.rms"), [])

    def test_mosquitto_sub_shows_the_statistics_topics(self):
        self.watcher.wait_passes(1)
        result = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.broker.port), "-t", "$SYS/#",
                                 "-v", "-W", str(3 * SLOW)], capture_output=True, text=True, timeout=30 * SLOW)
        lines = result.stdout.splitlines()
        # Topics may hold a space ("heap/current size"): whole lines are matched, never split.
        for topic, form in STATS + [("$SYS/broker/version", r"\S+")]:
            self.assertTrue(any(re.fullmatch(re.escape(topic) + " " + form, line) for line in lines),
                            "%s not in %r" % (topic, lines))


class IntervalSave(unittest.TestCase):
    def test_changes_are_saved_at_the_first_pass_after_the_interval_and_not_while_nothing_changed(self):
        with Broker("persistence true\nautosave_interval 3\n") as broker:
            broker.start()
            watcher = PassWatcher(broker.port)
            watcher.wait_passes(1)  # more than 3 seconds since the start, but nothing changed
            self.assertNotIn(101, [number for number, _, _ in broker.log_lines()])
            self.assertEqual(broker.files("broker.rms"), [])

            publisher = PahoClient(broker.port, "saver")
            self.assertEqual(publisher.connect(), 0)
            publisher.publish("saved/by/interval", "I", qos=1, retain=True)
            publisher.disconnect()
            watcher.next_pass()
            broker.wait_for_log(r"TQXRB0101I", timeout=5)
            with open(os.path.join(broker.workdir, "broker.rms"), "rb") as f:
                self.assertIn(b"saved/by/interval", f.read())

            watcher.next_pass()  # nothing changed since the save
            self.assertEqual([number for number, _, _ in broker.log_lines()].count(101), 1)
            watcher.close()
            self.assertEqual(broker.stop(), 0)
            self.assertNotIn("memory leak", broker.text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
