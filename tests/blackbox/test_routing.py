"""Routing as real clients see it: MQTT 3.1 and 3.1.1 clients at every QoS, one delivery per client at the QoS of its
most specific filter, the matching rules, "$SYS/" kept apart, retained messages, direct delivery to
"$SYS/client/<id>", the broker's own retained version topics, and the mosquitto command-line clients."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from mqtt_raw import PUBACK, PUBLISH, SUBACK, RawClient, ack_packet, publish_packet, subscribe_packet  # noqa: E402
from quillmark_fixture import SLOW, Broker, PahoClient  # noqa: E402


class Routing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.broker = Broker().start()

    @classmethod
    def tearDownClass(cls):
        code = cls.broker.stop()
        text = cls.broker.text()
        cls.broker.__exit__(None, None, None)
        assert code == 0, text
        assert "memory leak" not in text, text

    def client(self, name, **kwargs):
        c = PahoClient(self.broker.port, name, **kwargs)
        self.assertEqual(c.connect(), 0)
        self.addCleanup(c.disconnect)
        return c

    def test_v31_and_v311_clients_receive_every_qos_at_the_lower_of_the_two(self):
        old = self.client("sub-v31", version="v31")
        new = self.client("sub-v311")
        old.subscribe("qos/+", 2)
        new.subscribe("qos/#", 1)
        publisher = self.client("pub-qos")
        for qos in (0, 1, 2):
            publisher.publish("qos/t%d" % qos, "m%d" % qos, qos)
            self.assertEqual(old.receive(), ("qos/t%d" % qos, b"m%d" % qos, qos, False))
            self.assertEqual(new.receive(), ("qos/t%d" % qos, b"m%d" % qos, min(qos, 1), False))

    def test_one_delivery_per_client_at_the_qos_of_its_most_specific_filter(self):
        cases = [  # filters with their QoS, topic, expected QoS of the single delivery
            ([("ms1/#", 0), ("ms1/b/+", 2)], "ms1/b/c", 2),
            ([("ms2/b/#", 1), ("ms2/b", 0)], "ms2/b", 1),
            ([("ms3/+", 2), ("ms3/#", 0)], "ms3/x", 2),
        ]
        publisher = self.client("pub-ms")
        for index, (filters, topic, qos) in enumerate(cases):
            with self.subTest(filters=filters):
                subscriber = self.client("ms-%d" % index)
                for topic_filter, requested in filters:
                    subscriber.subscribe(topic_filter, requested)
                publisher.publish(topic, "x", 2)
                received = subscriber.receive_all()
                self.assertEqual([(t, q) for t, _, q, _ in received], [(topic, qos)])

    def test_matching_rules_empty_levels_leading_hash_and_sys_kept_apart(self):
        cases = [  # filter, topic, delivered
            ("m/+", "m//b", True),
            ("+", "mt/", True),
            ("+", "/mt", False),
            ("#/end", "m/x/end", True),
            ("#/end", "end", True),
            ("m/#", "m", True),
            ("m/+", "m/b/c", False),
            ("#", "$SYS/anything", False),
        ]
        publisher = self.client("pub-match")
        for index, (topic_filter, topic, delivered) in enumerate(cases):
            with self.subTest(filter=topic_filter, topic=topic), RawClient(self.broker.port) as subscriber:
                # A raw client: some of these filters are ours alone ("#/end") and other clients refuse them.
                subscriber.connect("match-%d" % index)
                subscriber.subscribe([(topic_filter, 0)])
                publisher.publish(topic, "hello", 1)
                received = []
                while not subscriber.nothing_within(0.4):
                    received.append(subscriber.expect(PUBLISH).publish_fields()[0])
                self.assertEqual(topic in received, delivered, received)

    def test_sys_subscription_sees_sys_topics(self):
        subscriber = self.client("sys-reader")
        subscriber.subscribe("$SYS/broker/version", 0)
        self.assertEqual(subscriber.receive()[:2], ("$SYS/broker/version", b"1.3.0.2"))
        subscriber.subscribe("$SYS/broker/timestamp", 0)
        topic, payload, _, retain = subscriber.receive()
        self.assertEqual(topic, "$SYS/broker/timestamp")
        self.assertTrue(retain)
        self.assertRegex(payload.decode(), r"^[A-Z][a-z]{2} [ \d]\d \d{4} \d\d:\d\d:\d\d$")

    def test_retained_message_reaches_new_subscribers_and_empty_payload_deletes_it(self):
        publisher = self.client("pub-retain")
        publisher.publish("ret/a", "kept", 1, retain=True)
        early = self.client("ret-early")
        early.subscribe("ret/#", 1)
        self.assertEqual(early.receive(), ("ret/a", b"kept", 1, True))
        publisher.publish("ret/a", "", 1, retain=True)
        topic, payload, _, retain = early.receive()
        self.assertEqual((topic, payload, retain), ("ret/a", b"", False))  # live delivery: retain flag clear
        late = self.client("ret-late")
        late.subscribe("ret/#", 1)
        self.assertEqual(late.receive_all(0.5), [])

    def test_publication_to_sys_client_id_reaches_that_client_directly(self):
        target = self.client("direct-target")
        publisher = self.client("pub-direct")
        publisher.publish("$SYS/client/direct-target", "for you", 1)
        self.assertEqual(target.receive()[:2], ("$SYS/client/direct-target", b"for you"))
        publisher.publish("$SYS/client/nobody-here", "lost", 1)
        self.assertEqual(target.receive_all(0.3), [])

    def test_wildcard_and_empty_topic_publications_are_refused(self):
        watcher = self.client("refusal-watcher")
        watcher.subscribe("#", 0)
        with RawClient(self.broker.port) as raw:
            raw.connect("raw-refused")
            raw.send(publish_packet("bad/+", "x", qos=0, retain=True))
            raw.send(publish_packet("", "x", qos=0, retain=True))
            raw.send(publish_packet("good/after", "ok", qos=0))
            self.assertEqual([t for t, _, _, _ in watcher.receive_all(0.5)], ["good/after"])
        self.broker.wait_for_log(r"TQXRB0012I")
        late = self.client("refusal-late")
        late.subscribe("bad/#", 0)
        self.assertEqual(late.receive_all(0.3), [])

    def test_mosquitto_command_line_clients_with_both_protocol_versions(self):
        for version in ("mqttv31", "mqttv311"):
            with self.subTest(version=version):
                sub = subprocess.Popen(["mosquitto_sub", "-p", str(self.broker.port), "-h", "127.0.0.1", "-V", version,
                                        "-t", "cli/%s/#" % version, "-C", "1", "-q", "1", "-v", "-W", str(10 * SLOW)],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    # Publish until the subscription is in place (bounded).
                    for _ in range(40):
                        subprocess.run(["mosquitto_pub", "-p", str(self.broker.port), "-h", "127.0.0.1", "-V", version,
                                        "-t", "cli/%s/x" % version, "-m", "hi", "-q", "1"], check=True, timeout=10)
                        try:
                            out, _ = sub.communicate(timeout=0.25)
                            break
                        except subprocess.TimeoutExpired:
                            continue
                    else:
                        self.fail("mosquitto_sub received nothing")
                    self.assertEqual(out.decode().strip(), "cli/%s/x hi" % version)
                finally:
                    if sub.poll() is None:
                        sub.kill()
                        sub.wait(timeout=5)


class ManyRetained(unittest.TestCase):
    def test_hash_subscriber_gets_each_of_many_retained_messages_once_flagged_after_the_suback(self):
        count = 600  # within what a session may hold in flight and queued: none may be dropped
        expected = {"many/%03d/%d" % (n % 100, n): b"v%d" % n for n in range(count)}
        with Broker() as broker:
            broker.start()
            with RawClient(broker.port) as publisher:
                publisher.connect("pub-many")
                publisher.send(b"".join(publish_packet(topic, payload, qos=1, retain=True, msgid=n + 1)
                                        for n, (topic, payload) in enumerate(expected.items())))
                for _ in range(count):
                    publisher.expect(PUBACK)
            for qos in (0, 1):  # one burst, and a window of messages in flight with the rest queued
                with self.subTest(qos=qos), RawClient(broker.port) as subscriber:
                    subscriber.connect("sub-many-%d" % qos)
                    subscriber.send(subscribe_packet(5, [("#", qos)]))
                    self.assertEqual(subscriber.read_packet().kind, SUBACK, "the SUBACK comes before the messages")
                    received = {}
                    while not subscriber.nothing_within(0.5 * SLOW):
                        message = subscriber.expect(PUBLISH)
                        topic, msgid, payload = message.publish_fields()
                        if msgid is not None:
                            subscriber.send(ack_packet(PUBACK, msgid))
                        self.assertTrue(message.retain, topic)
                        self.assertNotIn(topic, received, "delivered twice")
                        received[topic] = payload
                    self.assertEqual(received, expected)
            self.assertEqual(broker.stop(), 0)


class SubackCodes(unittest.TestCase):
    def test_invalid_filter_granted_for_v3_and_refused_0x80_for_v4(self):
        with Broker() as broker:
            broker.start()
            for version, second_code in ((3, 1), (4, 0x80)):
                with self.subTest(version=version), RawClient(broker.port) as raw:
                    raw.connect("suback-v%d" % version, version=version)
                    raw.send(subscribe_packet(7, [("a/#", 0), ("a/+/b#", 1), ("", 1)]))
                    suback = raw.expect(SUBACK)
                    expected_empty = 1 if version == 3 else 0x80
                    self.assertEqual(suback.body, bytes([0, 7, 0, second_code, expected_empty]))
            self.assertEqual(broker.stop(), 0)

    def test_requested_qos_outside_0_to_2_closes_the_connection(self):
        with Broker() as broker:
            broker.start()
            for bad in (3, 4, 0x80, 0xFF):
                with self.subTest(qos=bad), RawClient(broker.port) as raw:
                    raw.connect("badqos-%d" % bad)
                    raw.send(subscribe_packet(1, [("ok/topic", bad)]))
                    self.assertTrue(raw.closed_within(5 * SLOW))
            with RawClient(broker.port) as raw:  # nothing else was disturbed
                raw.connect("after-badqos")
                self.assertEqual(raw.subscribe([("x", 1)]).body, bytes([0, 1, 1]))
            self.assertEqual(broker.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
