"""Bridges to remotes that misbehave, played by scripted raw peers: one that never answers CONNECT (the attempt
limit ends it and the broker keeps serving), one that refuses the bridge protocol version with CONNACK 1 (the
bridge settles on the standard version for it), one that sends a malformed packet (that connection alone is
closed and retried), one that never acknowledges QoS 1 (the broker still stops at once), a once connection
whose only attempt fails, and notifications kept off the remote."""
import os
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from mqtt_raw import CONNACK, CONNECT, PUBLISH, SUBACK, SUBSCRIBE, packet  # noqa: E402
from peers import RawPeer, connect_version, read_packet  # noqa: E402
from quillmark_fixture import SLOW, Broker, PahoClient, free_port  # noqa: E402


def bridge_config(name, port, extra=""):
    return "connection %s\naddress 127.0.0.1:%d\ntopic t/# both\n%s" % (name, port, extra)


class Faults(unittest.TestCase):
    def edge(self, config):
        broker = Broker(config)
        self.addCleanup(broker.__exit__, None, None, None)
        return broker.start()

    def test_a_remote_that_never_answers_connect_is_timed_out_while_the_broker_keeps_serving(self):
        def silent(connection, peer):
            peer.seen.append(read_packet(connection))
            while read_packet(connection) is not None:
                pass
        with RawPeer(silent) as peer:
            edge = self.edge(bridge_config("mute", peer.port, "keepalive_interval 6\n"))
            self.assertTrue(peer.wait_for(lambda: peer.seen, 10), edge.text())
            self.assertEqual(peer.seen[0][0], CONNECT)
            started = time.time()
            client = PahoClient(edge.port, "meanwhile")
            self.assertEqual(client.connect(), 0)  # the loop is not blocked by the attempt
            client.subscribe("x", 0)
            client.disconnect()
            edge.wait_for_log(r"TQXRB0128I Bridge connection mute: connection attempt timed out", timeout=20)
            self.assertGreaterEqual(time.time() - started, 3)

    def test_connack_1_to_the_bridge_version_settles_on_the_standard_version_for_that_address(self):
        def picky(connection, peer):
            kind, _, body = read_packet(connection)
            name, version = connect_version(body)
            peer.seen.append(version)
            if version & 0x80:
                connection.sendall(packet(CONNACK, 0, bytes([0, 1])))
                return
            connection.sendall(packet(CONNACK, 0, bytes([0, 0])))
            while True:
                received = read_packet(connection)
                if received is None:
                    return
                if received[0] == SUBSCRIBE:
                    msgid = struct.unpack("!H", received[2][:2])[0]
                    connection.sendall(packet(SUBACK, 0, struct.pack("!H", msgid) + bytes([1])))
                    connection.close()  # then drop it: the next attempt must use version 3 at once
                    return
        with RawPeer(picky) as peer:
            edge = self.edge(bridge_config("picky", peer.port))
            self.assertTrue(peer.wait_for(lambda: len(peer.seen) >= 3, 45), "%s\n%s" % (peer.seen, edge.text()))
            self.assertEqual(peer.seen[:3], [0x83, 3, 3])
            self.assertEqual(edge.text().count("refused the bridge protocol version"), 1)
            self.assertIn("TQXRB0099I", edge.text())

    def test_a_malformed_packet_from_the_remote_closes_that_connection_only_and_it_is_retried(self):
        def broken(connection, peer):
            read_packet(connection)
            peer.seen.append("connect")
            connection.sendall(packet(CONNACK, 0, bytes([0, 0])))
            connection.sendall(bytes([0x30, 0x03, 0x00, 0x09, ord("a")]))  # topic length past the end
            while read_packet(connection) is not None:
                pass
        with RawPeer(broken) as peer:
            edge = self.edge(bridge_config("broken", peer.port))
            local = PahoClient(edge.port, "bystander")
            self.assertEqual(local.connect(), 0)
            self.addCleanup(local.disconnect)
            edge.wait_for_log(r"TQXRB0019W", timeout=15)
            self.assertTrue(peer.wait_for(lambda: len(peer.seen) >= 2, 45), edge.text())
            local.subscribe("still/here", 1)  # the other connection was never touched
            self.assertEqual(edge.stop(), 0, edge.text())

    def test_a_remote_that_never_acknowledges_qos1_does_not_hold_the_broker_from_stopping(self):
        def deaf(connection, peer):
            read_packet(connection)
            connection.sendall(packet(CONNACK, 0, bytes([0, 0])))
            while True:
                received = read_packet(connection)
                if received is None:
                    return
                if received[0] == SUBSCRIBE:
                    msgid = struct.unpack("!H", received[2][:2])[0]
                    connection.sendall(packet(SUBACK, 0, struct.pack("!H", msgid) + bytes([1])))
                elif received[0] == PUBLISH and (received[1] >> 1) & 3 == 1:
                    peer.seen.append(received[2])  # and never a PUBACK
        with RawPeer(deaf) as peer:
            edge = self.edge(bridge_config("deaf", peer.port))
            edge.wait_for_log(r"TQXRB0133I Bridge connection deaf connected")
            publisher = PahoClient(edge.port, "publisher")
            self.assertEqual(publisher.connect(), 0)
            publisher.publish("t/held", "never acknowledged", qos=1)
            publisher.disconnect()
            self.assertTrue(peer.wait_for(lambda: any(b"never acknowledged" in body for body in peer.seen), 10),
                            edge.text())
            started = time.time()
            self.assertEqual(edge.stop(timeout=20), 0, edge.text())
            # The bridges close first when the broker stops, in-flight messages or not: no wait for the PUBACK.
            self.assertLess(time.time() - started, 5 * SLOW, edge.text())
            self.assertIn("TQXRB0062I Bridge connection deaf stopped", edge.text())

    def test_a_once_connection_whose_attempt_fails_is_deleted_and_never_retried(self):
        edge = self.edge(bridge_config("single", free_port(), "start_type once\n"))
        edge.wait_for_log(r"TQXRB0057I Bridge connection single deleted", timeout=30)
        time.sleep(6 * SLOW)
        self.assertEqual(edge.text().count("TQXRB0124I Bridge connection single"), 1)
        self.assertNotIn("TQXRB0127I", edge.text())

    def test_remote_notifications_off_keeps_the_state_on_this_broker_only(self):
        """For remotes that close a client publishing under "$SYS/": no will in the CONNECT and no PUBLISH of the
        state to the remote, while the local state topic still reads "1" then "0"."""
        def recorder(connection, peer):
            peer.seen.append(read_packet(connection))
            connection.sendall(packet(CONNACK, 0, bytes([0, 0])))
            while True:
                received = read_packet(connection)
                if received is None:
                    return
                peer.seen.append(received)
                if received[0] == SUBSCRIBE:
                    msgid = struct.unpack("!H", received[2][:2])[0]
                    connection.sendall(packet(SUBACK, 0, struct.pack("!H", msgid) + bytes([1])))
                    peer.subscribed = True
        with RawPeer(recorder) as peer:
            peer.subscribed = False
            edge = self.edge(bridge_config("quiet", peer.port, "clientid quiet\nremote_notifications false\n"))
            self.assertTrue(peer.wait_for(lambda: peer.subscribed, 10), edge.text())
            watcher = PahoClient(edge.port, "watcher")
            self.assertEqual(watcher.connect(), 0)
            self.addCleanup(watcher.disconnect)
            watcher.subscribe("$SYS/broker/connection/quiet/state", 0)
            self.assertEqual(watcher.receive(timeout=5)[1], b"1")
            for connection in peer.connections:  # the remote goes away
                connection.shutdown(socket.SHUT_RDWR)
            self.assertEqual(watcher.receive(timeout=10)[1], b"0")
            kind, _, body = peer.seen[0]
            name_length = struct.unpack("!H", body[:2])[0]
            self.assertEqual((kind, body[2 + name_length + 1] & 0x04), (CONNECT, 0), "a will was sent")
            self.assertNotIn(3, [seen[0] for seen in peer.seen if seen], "a notification was published remotely")


if __name__ == "__main__":
    unittest.main()
