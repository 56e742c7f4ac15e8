"""A client that stops reading: the acknowledgements and deliveries the broker answers it with, which leave together
once per pass, wait for it when its socket is full and arrive complete and in order when it reads again, while
other clients are served meanwhile."""
import os
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from mqtt_raw import (DISCONNECT, PINGREQ, PINGRESP, PUBACK, PUBLISH, RawClient, packet,  # noqa: E402
                      publish_packet)
from quillmark_fixture import SLOW, Broker  # noqa: E402

MESSAGES = 12000
PAYLOAD = 1000


class SlowReader(unittest.TestCase):
    def test_answers_to_a_client_that_stops_reading_arrive_whole_and_in_order(self):
        with Broker("max_inflight_messages 10\nmax_queued_messages 1000\n") as broker:
            broker.start()
            with RawClient(broker.port, timeout=10 * SLOW) as looper, RawClient(broker.port) as bystander:
                looper.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
                looper.connect("looper")
                looper.subscribe([("loop/#", 0)])
                bystander.connect("bystander")
                # Every QoS 1 publish is answered with its PUBACK and its own delivery; nothing is read meanwhile,
                # so the broker's writes to it fill both socket buffers and have to wait.
                data = b"".join(publish_packet("loop/a", struct.pack("!I", i) + b"p" * (PAYLOAD - 4), qos=1,
                                               msgid=i % 65535 + 1) for i in range(MESSAGES))
                errors = []
                sent = [0]

                def send_all():
                    try:
                        for start in range(0, len(data), 65536):
                            looper.sock.sendall(data[start:start + 65536])
                            sent[0] = start
                    except OSError as error:
                        errors.append(repr(error))

                sender = threading.Thread(target=send_all)
                sender.start()
                try:
                    # Reading starts once the sending has stopped moving (the broker has stopped reading) or is over.
                    deadline = time.time() + 20 * SLOW
                    before = -1
                    while sender.is_alive() and sent[0] != before and time.time() < deadline:
                        before = sent[0]
                        time.sleep(0.3 * SLOW)
                    for _ in range(5):  # a client that does read is served all the while
                        bystander.send(packet(PINGREQ, 0, b""))
                        bystander.expect(PINGRESP, timeout=2 * SLOW)
                    for i in range(MESSAGES):
                        ack = looper.expect(PUBACK, timeout=10 * SLOW)
                        self.assertEqual(ack.msgid, i % 65535 + 1)
                        delivery = looper.expect(PUBLISH, timeout=10 * SLOW)
                        topic, _, payload = delivery.publish_fields()
                        self.assertEqual((topic, struct.unpack("!I", payload[:4])[0], len(payload)),
                                         ("loop/a", i, PAYLOAD))
                finally:
                    sender.join(timeout=30 * SLOW)
                self.assertFalse(sender.is_alive())
                self.assertEqual(errors, [])
                self.assertTrue(looper.nothing_within(0.3))
                looper.send(packet(DISCONNECT, 0, b""))
                self.assertTrue(looper.closed_within(5 * SLOW))
            self.assertEqual([line for line in broker.log_lines() if line[1] in "WES" and "looper" in line[2]], [])


if __name__ == "__main__":
    unittest.main()
