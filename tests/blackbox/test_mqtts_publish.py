"""MQTT-S registration and publishing through a real UDP socket, beside MQTT clients of the same broker: topic ids,
cross-protocol routing at every QoS both ways, retained messages, queues that keep moving, re-sends, the
datagram size limit, the acknowledgement warnings, the mount point, the access rules and durable subscriptions
that survive a restart."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from mqtts_raw import (PREDEFINED, PUBACK, PUBCOMP, PUBLISH, PUBREC, PUBREL, QOS_MINUS_ONE, REGISTER, SHORT,  # noqa: E402
                       Device, free_udp_port)
from quillmark_fixture import Broker, PahoClient  # noqa: E402


def gateway_config(udp, extra="", listener_extra=""):
    return "retry_interval 1\n%slistener {port}\nlistener %d 127.0.0.1 mqtts\n%s" % (extra, udp, listener_extra)


class GatewayPublishing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.udp = free_udp_port()
        cls.broker = Broker(gateway_config(cls.udp, extra="max_mqtts_packet_size 200\n")).start()

    @classmethod
    def tearDownClass(cls):
        code = cls.broker.stop()
        text = cls.broker.text()
        cls.broker.__exit__(None, None, None)
        assert code == 0, text

    def device(self, name, clean=True):
        device = Device(self.udp)
        self.addCleanup(device.close)
        self.assertEqual(device.connect(name, clean=clean), 0)
        return device

    def mqtt(self, name, topic=None, qos=2):
        client = PahoClient(self.broker.port, name)
        client.connect()
        if topic is not None:
            client.subscribe(topic, qos)
        self.addCleanup(client.disconnect)
        return client

    def test_registered_ids_count_from_one_and_a_name_keeps_its_id(self):
        device = self.device("reg-ids")
        self.assertEqual(device.register("a/b/c"), 1)
        self.assertEqual(device.register("a/b/d"), 2)
        self.assertEqual(device.register("a/b/c"), 1)
        self.assertEqual(device.subscribe("reg/sub", 0)["topic_id"], 3)
        self.assertEqual(device.subscribe("reg/#", 0)["topic_id"], 0)
        # After a reconnection the ids start again.
        self.assertEqual(device.connect("reg-ids"), 0)
        self.assertEqual(device.register("z/z/z"), 1)

    def test_mqtts_publications_reach_mqtt_subscribers_at_every_qos(self):
        watcher = self.mqtt("watch-up", "up/#")
        device = self.device("up-dev")
        topic_id = device.register("up/temp")
        device.publish("up/inline", b"q-1", qos=QOS_MINUS_ONE)
        device.publish(topic_id, b"q0", qos=0)
        msg_id = device.publish(topic_id, b"q1", qos=1)
        ack = device.expect(PUBACK)
        self.assertEqual((ack["topic_id"], ack["msg_id"], ack["rc"]), (topic_id, msg_id, 0))
        msg_id = device.publish(topic_id, b"q2", qos=2)
        self.assertEqual(device.expect(PUBREC)["msg_id"], msg_id)
        device.ack(PUBREL, msg_id)
        self.assertEqual(device.expect(PUBCOMP)["msg_id"], msg_id)
        got = sorted((t, p, q) for t, p, q, r in [watcher.receive() for _ in range(4)])
        self.assertEqual(got, [("up/inline", b"q-1", 0), ("up/temp", b"q0", 0), ("up/temp", b"q1", 1),
                               ("up/temp", b"q2", 2)])

    def test_qos_minus_one_from_an_address_without_session_is_routed(self):
        watcher = self.mqtt("watch-anon", "anon/#")
        stranger = Device(self.udp)
        self.addCleanup(stranger.close)
        stranger.publish("anon/reading", b"7", qos=QOS_MINUS_ONE)
        stranger.publish("an", b"8", qos=QOS_MINUS_ONE, id_type=SHORT)
        self.assertEqual(watcher.receive()[:2], ("anon/reading", b"7"))

    def test_mqtt_publications_reach_mqtts_subscribers_at_every_qos(self):
        device = self.device("down-dev")
        sub = device.subscribe("down/t", 2)
        sender = self.mqtt("down-sender")
        for qos in (0, 1, 2):
            sender.publish("down/t", b"at %d" % qos, qos=qos)
            publish = device.receive_publish()
            self.assertEqual((publish["topic_id"], publish["qos"], publish["data"]), (sub["topic_id"], qos,
                                                                                     b"at %d" % qos))
            if qos == 1:
                device.ack(PUBACK, publish["msg_id"], publish["topic_id"])
            elif qos == 2:
                device.ack(PUBREC, publish["msg_id"])
                self.assertEqual(device.expect(PUBREL)["msg_id"], publish["msg_id"])
                device.ack(PUBCOMP, publish["msg_id"])

    def test_a_long_topic_is_registered_before_its_first_delivery(self):
        device = self.device("wild-dev")
        self.assertEqual(device.subscribe("temp/#", 1)["topic_id"], 0)
        sender = self.mqtt("wild-sender")
        sender.publish("temp/1", b"hot", qos=1)
        kind, register = device.receive()
        self.assertEqual((kind, register["name"]), (REGISTER, "temp/1"))
        self.assertTrue(device.nothing(0.3))  # no PUBLISH before the REGACK
        device.regack(register)
        publish = device.expect(PUBLISH)
        self.assertEqual((publish["topic_id"], publish["data"]), (register["topic_id"], b"hot"))
        device.ack(PUBACK, publish["msg_id"], publish["topic_id"])

    def test_short_topics_go_without_registration(self):
        device = self.device("short-dev")
        device.subscribe("ab", 0)
        device.subscribe("a", 0)
        sender = self.mqtt("short-sender")
        sender.publish("ab", b"1")
        self.assertEqual(device.expect(PUBLISH)["short"], b"ab")
        sender.publish("a", b"2")
        self.assertEqual(device.expect(PUBLISH)["short"], b"a\x00")
        device.publish("ab", b"3", qos=0, id_type=SHORT)  # the device's own publication comes back to it
        self.assertEqual(device.expect(PUBLISH)["data"], b"3")

    def test_predefined_and_qos_minus_one_subscriptions(self):
        device = self.device("predef-dev")
        self.assertEqual(device.subscribe(99, 0, id_type=PREDEFINED)["rc"], 2)
        topic_id = device.register("predef/t")
        ack = device.subscribe(topic_id, 1, id_type=PREDEFINED)
        self.assertEqual((ack["rc"], ack["topic_id"]), (0, topic_id))
        ack = device.subscribe("minus/one", QOS_MINUS_ONE)
        self.assertEqual((ack["rc"], ack["qos"]), (0, 0))
        sender = self.mqtt("predef-sender")
        sender.publish("minus/one", b"x", qos=2)
        self.assertEqual(device.receive_publish()["qos"], 0)

    def test_retained_messages_follow_the_suback_and_unsubscribe_stops_delivery(self):
        sender = self.mqtt("retain-sender")
        sender.publish("kept/t", b"stored", qos=1, retain=True)
        device = self.device("retain-dev")
        device.subscribe("kept/t", 1)
        publish = device.receive_publish()
        self.assertEqual((publish["data"], publish["retain"]), (b"stored", 1))
        device.ack(PUBACK, publish["msg_id"], publish["topic_id"])
        device.unsubscribe("kept/t")
        sender.publish("kept/t", b"later", qos=1)
        self.assertTrue(device.nothing(0.5))

    def test_a_queue_of_qos1_messages_drains_one_acknowledgement_at_a_time(self):
        device = self.device("drain-dev")
        topic_id = device.subscribe("drain/t", 1)["topic_id"]
        sender = self.mqtt("drain-sender")
        for n in range(5):
            sender.publish("drain/t", b"%d" % n, qos=1)
        got = []
        for _ in range(5):
            publish = device.receive_publish()
            got.append(publish["data"])
            device.ack(PUBACK, publish["msg_id"], topic_id)
        self.assertEqual(got, [b"0", b"1", b"2", b"3", b"4"])

    def test_unacknowledged_publication_and_register_are_sent_again(self):
        device = self.device("retry-dev")
        device.subscribe("retry/#", 1)
        sender = self.mqtt("retry-sender")
        sender.publish("retry/x", b"again", qos=1)
        kind, first = device.receive()
        self.assertEqual(kind, REGISTER)
        kind, second = device.receive(timeout=15)
        self.assertEqual((kind, second["msg_id"], second["topic_id"]), (REGISTER, first["msg_id"], first["topic_id"]))
        device.regack(second)
        publish = device.expect(PUBLISH)
        self.assertEqual(publish["dup"], 0)
        resent = device.expect(PUBLISH, timeout=15)
        self.assertEqual((resent["dup"], resent["msg_id"], resent["data"]), (1, publish["msg_id"], b"again"))
        device.ack(PUBACK, resent["msg_id"], resent["topic_id"])

    def test_a_publication_larger_than_a_datagram_is_dropped_for_mqtts_alone(self):
        device = self.device("big-dev")
        device.subscribe("big/t", 0)
        watcher = self.mqtt("big-watch", "big/t", 0)
        sender = self.mqtt("big-sender")
        sender.publish("big/t", b"x" * 500)
        self.assertEqual(watcher.receive()[1], b"x" * 500)
        self.broker.wait_for_log(r"TQXRB0160W .*big/t.*big-dev")
        sender.publish("big/t", b"small")
        self.assertEqual(device.receive_publish()["data"], b"small")

    def test_acknowledgements_out_of_place_are_warned_about(self):
        device = self.device("acks-dev")
        device.subscribe("acks/t", 1)
        sender = self.mqtt("acks-sender")
        sender.publish("acks/t", b"one", qos=1)
        publish = device.receive_publish()
        device.ack(PUBREC, publish["msg_id"])
        self.broker.wait_for_log(r"TQXRB0051W PUBREC from client acks-dev")
        device.ack(PUBCOMP, publish["msg_id"])
        self.broker.wait_for_log(r"TQXRB0051W PUBCOMP from client acks-dev")
        device.ack(PUBACK, 4242)
        self.broker.wait_for_log(r"TQXRB0050W PUBACK from client acks-dev")
        device.ack(PUBREL, 4343)
        self.assertEqual(device.expect(PUBCOMP)["msg_id"], 4343)
        device.ack(PUBACK, publish["msg_id"], publish["topic_id"])

    def test_qos2_out_of_step_is_warned_about(self):
        device = self.device("step-dev")
        device.subscribe("step/t", 2)
        sender = self.mqtt("step-sender")
        sender.publish("step/t", b"two", qos=2)
        publish = device.receive_publish()
        device.ack(PUBCOMP, publish["msg_id"])
        self.broker.wait_for_log(r"TQXRB0052W PUBCOMP from client step-dev")
        device.ack(PUBREC, publish["msg_id"])
        device.expect(PUBREL)
        device.ack(PUBCOMP, publish["msg_id"])

    def test_sys_counters_count_mqtts_traffic(self):
        watcher = self.mqtt("watch-counters", "$SYS/broker/messages/+", 0)
        device = self.device("count-dev")
        topic_id = device.register("count/t")
        first = self.counters(watcher)
        for n in range(3):
            device.publish(topic_id, b"%d" % n, qos=1)
            device.expect(PUBACK)
        deadline = time.time() + 15
        later = dict(first)
        while time.time() < deadline and later["received"] < first["received"] + 3:
            later.update(self.counters(watcher, settle=1))
        self.assertGreaterEqual(later["received"], first["received"] + 3)

    def counters(self, watcher, settle=6):
        """The latest $SYS message counters seen within a housekeeping interval and a bit."""
        values = {"received": 0, "sent": 0}
        for topic, payload, _, _ in watcher.receive_all(settle):
            values[topic.rsplit("/", 1)[1]] = int(payload)
        return values

    def test_mosquitto_clients_and_a_device_exchange_publications(self):
        device = self.device("mosq-dev")
        topic_id = device.subscribe("mosq/down", 1)["topic_id"]
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.broker.port), "-t", "mosq/down",
                        "-m", "from mosquitto", "-q", "1"], check=True, timeout=10)
        publish = device.receive_publish()
        self.assertEqual(publish["data"], b"from mosquitto")
        device.ack(PUBACK, publish["msg_id"], topic_id)
        listener = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.broker.port), "-t",
                                     "mosq/up", "-C", "1", "-q", "1", "-W", "10"], stdout=subprocess.PIPE)
        try:
            self.broker.wait_for_log(r"New connection .* from 127")
            up_id = device.register("mosq/up")
            deadline = time.time() + 10
            out = b""
            while time.time() < deadline and listener.poll() is None:
                device.publish(up_id, b"from device", qos=1)
                device.expect(PUBACK)
                try:
                    out = listener.communicate(timeout=0.5)[0]
                except subprocess.TimeoutExpired:
                    continue
            if not out and listener.poll() is not None:
                out = listener.stdout.read() if listener.stdout else b""
            self.assertEqual(out.strip(), b"from device")
        finally:
            if listener.poll() is None:
                listener.kill()
                listener.wait(timeout=10)


class GatewayMountAndAccess(unittest.TestCase):
    def test_mount_point_and_default_access_rules_apply_to_mqtts(self):
        udp = free_udp_port()
        config = gateway_config(udp, extra="password_file pw\nacl_file acl\nallow_anonymous true\n",
                                listener_extra="mount_point site/\n")
        with Broker(config) as broker:
            with open(os.path.join(broker.workdir, "pw"), "w") as f:
                f.write("watcher:secret\n")
            with open(os.path.join(broker.workdir, "acl"), "w") as f:
                f.write("topic write site/open/#\ntopic read site/open/#\ntopic read site/mine/#\n"
                        "user watcher\ntopic site/#\n")
            broker.start()
            watcher = PahoClient(broker.port, "watcher", username="watcher", password="secret")
            watcher.connect()
            watcher.subscribe("site/#", 1)
            device = Device(udp)
            try:
                self.assertEqual(device.connect("mounted"), 0)
                ack = device.subscribe("secret/#", 0)
                self.assertEqual(ack["rc"], 3)
                broker.wait_for_log(r"TQXRB0150A Client mounted may not subscribe to topic site/secret/#")
                self.assertEqual(device.subscribe("mine/t", 1)["rc"], 0)
                device.publish(device.register("open/t"), b"allowed", qos=1)
                device.expect(PUBACK)
                self.assertEqual(watcher.receive()[:2], ("site/open/t", b"allowed"))
                device.publish(device.register("closed/t"), b"refused", qos=1)
                device.expect(PUBACK)
                broker.wait_for_log(r"TQXRB0149A Client mounted may not publish to topic site/closed/t")
                watcher.publish("site/mine/t", b"to device", qos=1)
                publish = device.receive_publish()
                self.assertEqual(publish["data"], b"to device")
                device.ack(PUBACK, publish["msg_id"], publish["topic_id"])
                self.assertEqual([m[0] for m in watcher.receive_all(0.5)], ["site/mine/t"])
            finally:
                device.close()
                watcher.disconnect()
            self.assertEqual(broker.stop(), 0)


class GatewayPersistence(unittest.TestCase):
    def test_durable_mqtts_subscription_survives_a_restart(self):
        udp = free_udp_port()
        config = gateway_config(udp, extra="persistence true\n")
        with Broker(config) as first:
            first.own_workdir = False
            first.start()
            device = Device(udp)
            try:
                self.assertEqual(device.connect("keeper", clean=False), 0)
                self.assertEqual(device.subscribe("kept/sub", 1)["rc"], 0)
                passing = Device(udp)
                self.assertEqual(passing.connect("passing", clean=True), 0)
                passing.subscribe("kept/sub", 1)
                passing.close()
            finally:
                device.close()
            self.assertEqual(first.stop(), 0)
        with Broker(config, port=first.port, workdir=first.workdir, write_config=False) as second:
            second.own_workdir = True
            second.start()
            sender = PahoClient(second.port, "restart-sender")
            sender.connect()
            sender.publish("kept/sub", b"while away", qos=1)
            sender.disconnect()
            device = Device(udp)
            try:
                self.assertEqual(device.connect("keeper", clean=False), 0)
                publish = device.receive_publish()
                self.assertEqual(publish["data"], b"while away")
                device.ack(PUBACK, publish["msg_id"], publish["topic_id"])
            finally:
                device.close()
            self.assertEqual(second.stop(), 0)
            with open(os.path.join(second.workdir, "broker.sub"), "rb") as f:
                saved = f.read()
            self.assertIn(b"keeper", saved)
            self.assertNotIn(b"passing", saved)


if __name__ == "__main__":
    unittest.main()
