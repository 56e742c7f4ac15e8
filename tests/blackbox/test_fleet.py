"""A fleet of three Quillmark edges bridged to a cluster of three Aedes nodes sharing one Redis: telemetry and
commands across, retained and QoS 1 without duplicates or loops, fail-over when a node dies and the switch back,
a restart of Redis and of the whole cluster while the edges keep serving their own clients."""
import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from peers import AedesCluster, install_cluster  # noqa: E402
from quillmark_fixture import SLOW, Broker, PahoClient  # noqa: E402

SITES = 3
RETRY_INTERVAL = 20  # the bridge's fixed wait before it tries the next address
KEEPALIVE = 10

EDGE_CONFIG = """connection site{site}
addresses {addresses}
clientid site{site}
cleansession false
keepalive_interval {keepalive}
remote_notifications false
topic telemetry/# out "" site{site}/
topic # in commands/ commands/site{site}/

connection fleet{site}
addresses {addresses}
clientid fleet{site}
cleansession false
keepalive_interval {keepalive}
remote_notifications false
topic broadcast/# both
"""


# Two connections, each subscribing one remote pattern: the cluster's Redis persistence never answers a SUBSCRIBE
# of a persistent session that names more than one filter.
def edge_config(site, ports):
    # Each edge's main address is a node of its own, the other two its backups in turn.
    rotated = ports[site:] + ports[:site]
    return EDGE_CONFIG.format(site=site, keepalive=KEEPALIVE,
                              addresses=" ".join("127.0.0.1:%d" % port for port in rotated))


class Fleet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = install_cluster()
        if reason:
            raise unittest.SkipTest("the cluster could not be installed: " + reason)
        cls.cluster = AedesCluster(SITES)
        cls.cluster.__enter__()
        cls.edges = []
        try:
            cls.cluster.start()
            ports = [node.port for node in cls.cluster.nodes]
            for site in range(SITES):
                edge = Broker(edge_config(site, ports))
                cls.edges.append(edge)
                edge.__enter__()
                edge.start()
            for site, edge in enumerate(cls.edges):
                edge.wait_for_log(r"TQXRB0133I Bridge connection site%d connected to 127\.0\.0\.1:%d"
                                  % (site, ports[site]), timeout=30)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for edge in cls.edges:
            edge.__exit__(None, None, None)
        cls.cluster.__exit__(None, None, None)

    def client(self, port, name, topics=(), clean_session=True):
        paho = PahoClient(port, name, clean_session=clean_session)
        self.assertEqual(paho.connect(), 0)
        self.addCleanup(paho.drop)
        for topic in topics:
            paho.subscribe(topic, 1)
        return paho

    def watcher(self, site):
        """A client of the edge that follows its bridge's state."""
        return self.client(self.edges[site].port, "watch%d-%s" % (site, self._testMethodName[-6:]),
                           ["$SYS/broker/connection/site%d/state" % site])

    def wait_state(self, watcher, value, timeout):
        deadline = time.time() + timeout * SLOW
        while time.time() < deadline:
            try:
                if watcher.receive(timeout=max(0.1, deadline - time.time()))[1] == value:
                    return time.time()
            except AssertionError:
                break
        self.fail("the bridge state never became %r" % value)

    def assert_served_locally(self, tag):
        """Every edge still delivers its own clients' publications."""
        for site, edge in enumerate(self.edges):
            local = self.client(edge.port, "local%d-%s" % (site, tag), ["site/local"])
            local.publish("site/local", "%s-%d" % (tag, site), qos=1)
            self.assertEqual(local.receive(timeout=5)[1], ("%s-%d" % (tag, site)).encode())

    def wait_bridged(self, node_port, tag, timeout):
        """Until a publication of every edge reaches a subscriber on the node: the bridges are back."""
        subscriber = self.client(node_port, "probe-" + tag, ["+/telemetry/probe"])
        publishers = [self.client(edge.port, "probe%d-%s" % (site, tag)) for site, edge in enumerate(self.edges)]
        pending = set(range(SITES))
        deadline = time.time() + timeout * SLOW
        while pending and time.time() < deadline:
            for site in pending:
                publishers[site].publish("telemetry/probe", str(site))
            for message in subscriber.receive_all(settle=1):
                pending.discard(int(message[1]))
        self.assertFalse(pending, "sites %s not bridged again:\n%s" % (sorted(pending), self.cluster.text()[-3000:]))

    def test_1_telemetry_commands_retained_and_broadcast_cross_once(self):
        nodes = [node.port for node in self.cluster.nodes]
        central = [self.client(port, "central%d" % k, ["+/telemetry/#"]) for k, port in enumerate(nodes)]
        commanded = [self.client(edge.port, "device%d" % site, ["commands/#", "broadcast/#"])
                     for site, edge in enumerate(self.edges)]
        time.sleep(1)  # the nodes share new subscriptions through Redis
        publishers = [self.client(edge.port, "sensor%d" % site) for site, edge in enumerate(self.edges)]
        sent = set()
        for number in range(20):
            for site, publisher in enumerate(publishers):
                publisher.publish("telemetry/temp", "%d-%d" % (site, number), qos=number % 2)
                sent.add(("site%d/telemetry/temp" % site, "%d-%d" % (site, number)))
        publishers[0].publish("telemetry/status", "up", qos=1, retain=True)
        sent.add(("site0/telemetry/status", "up"))
        for k, subscriber in enumerate(central):
            arrived = [(m[0], m[1].decode()) for m in subscriber.receive_all(settle=2)]
            self.assertEqual(sorted(arrived), sorted(sent), "node %d" % k)  # each exactly once

        late = self.client(nodes[2], "late", ["site0/telemetry/status"])
        self.assertEqual(late.receive(timeout=5)[1:], (b"up", 1, 1))

        # A command published on any node reaches the site it names, and no other.
        for k, port in enumerate(nodes):
            self.client(port, "operator%d" % k).publish("commands/site%d/set" % ((k + 1) % SITES), "from%d" % k,
                                                        qos=1)
        # A broadcast of one edge reaches every edge and the cluster once, and does not come back to it twice.
        publishers[1].publish("broadcast/hello", "all", qos=1)
        for site, device in enumerate(commanded):
            arrived = sorted((m[0], m[1].decode()) for m in device.receive_all(settle=2))
            expected = sorted([("commands/set", "from%d" % ((site - 1) % SITES)), ("broadcast/hello", "all")])
            self.assertEqual(arrived, expected, "site %d" % site)

    def test_2_a_node_dies_the_edge_fails_over_then_switches_back(self):
        edge = self.edges[0]
        main = self.cluster.nodes[0]
        state = self.watcher(0)
        self.assertEqual(state.receive(timeout=5)[1], b"1")
        backups = [self.client(node.port, "backup%d" % k, ["site0/telemetry/#"])
                   for k, node in enumerate(self.cluster.nodes[1:])]
        publisher = self.client(edge.port, "outage-sensor")
        time.sleep(1)

        main.kill()
        killed = time.time()
        self.wait_state(state, b"0", timeout=KEEPALIVE * 2)
        for number in range(10):
            publisher.publish("telemetry/outage", str(number), qos=1)
        self.assert_served_locally("outage")
        line = edge.wait_for_log(r"TQXRB0133I Bridge connection site0 connected to 127\.0\.0\.1:(%d|%d)"
                                 % tuple(node.port for node in self.cluster.nodes[1:]),
                                 timeout=RETRY_INTERVAL + KEEPALIVE + 10)
        reconnected = self.wait_state(state, b"1", timeout=10)
        self.assertLess(reconnected - killed, (RETRY_INTERVAL + KEEPALIVE) * SLOW, line)
        for k, backup in enumerate(backups):
            arrived = sorted(m[1].decode() for m in backup.receive_all(settle=2) if m[0] == "site0/telemetry/outage")
            self.assertEqual(arrived, sorted(str(n) for n in range(10)), "backup %d" % k)

        switches = len(re.findall("switching back to main address", edge.text()))
        main.start()
        deadline = time.time() + (RETRY_INTERVAL * 2 + KEEPALIVE) * SLOW
        while len(re.findall("switching back to main address", edge.text())) == switches:
            self.assertLess(time.time(), deadline, "no switch back to the main node:\n" + edge.text()[-3000:])
            time.sleep(0.2)
        edge.wait_for_log(r"TQXRB0133I Bridge connection site0 connected to 127\.0\.0\.1:%d" % main.port,
                          timeout=KEEPALIVE)
        self.wait_bridged(main.port, "switched", timeout=15)

    def test_3_redis_restarts_and_the_fleet_carries_on(self):
        redis = self.cluster.redis
        redis.kill(signal.SIGTERM)
        self.assert_served_locally("noredis")
        time.sleep(2)
        redis.start()
        self.wait_bridged(self.cluster.nodes[1].port, "redis", timeout=60)
        self.assertTrue(all(node.running() for node in self.cluster.nodes), self.cluster.text()[-3000:])

    def test_4_the_whole_cluster_restarts_and_queued_qos1_arrives_once(self):
        collector_port = self.cluster.nodes[2].port
        collector = PahoClient(collector_port, "collector", clean_session=False)
        self.assertEqual(collector.connect(), 0)
        collector.subscribe("+/telemetry/blackout", 1)
        states = [self.watcher(site) for site in range(SITES)]
        for state in states:
            self.assertEqual(state.receive(timeout=5)[1], b"1")

        self.cluster.stop()
        collector.drop()
        for state in states:
            self.wait_state(state, b"0", timeout=KEEPALIVE * 2)
        publishers = [self.client(edge.port, "blackout%d" % site) for site, edge in enumerate(self.edges)]
        for number in range(5):
            for site, publisher in enumerate(publishers):
                publisher.publish("telemetry/blackout", "%d-%d" % (site, number), qos=1)
        self.assert_served_locally("blackout")

        self.cluster.start()
        collector = PahoClient(collector_port, "collector", clean_session=False)
        self.assertEqual(collector.connect(), 0)
        self.addCleanup(collector.disconnect)
        self.assertTrue(collector.flags.get("session present"), "the cluster lost the collector's session")
        for state in states:
            self.wait_state(state, b"1", timeout=RETRY_INTERVAL * 2 + KEEPALIVE)
        arrived = sorted(m[1].decode() for m in collector.receive_all(settle=3))
        self.assertEqual(arrived, sorted("%d-%d" % (site, n) for site in range(SITES) for n in range(5)))


if __name__ == "__main__":
    unittest.main()
