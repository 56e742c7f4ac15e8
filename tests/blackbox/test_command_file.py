"""The command file "broker.upd": every command carried out by the running broker, the file deleted afterwards
(except after the failure-test command), settings that stay, bad lines reported without stopping the others,
and bridge connections added and steered by name."""
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from quillmark_fixture import SLOW, Broker, PahoClient  # noqa: E402

TRACE_DUMP_START = "=========== Start of trace dump =========="
TRACE_DUMP_END = "========== End of trace dump =========="


class CommandFile(unittest.TestCase):
    def setUp(self):
        self.broker = Broker("")
        self.broker.start()

    def tearDown(self):
        self.broker.__exit__(None, None, None)

    def path(self, name):
        return os.path.join(self.broker.workdir, name)

    def command(self, text, wait=True):
        """Puts the file in place in one step, so the broker never reads half of it, and waits until it is gone."""
        part = self.path("broker.upd.part")
        with open(part, "w") as f:
            f.write(text)
        os.rename(part, self.path("broker.upd"))
        if wait:
            self.wait_gone()

    def wait_gone(self, timeout=10):
        deadline = time.time() + timeout * SLOW
        while os.path.exists(self.path("broker.upd")):
            if time.time() > deadline or self.broker.process.poll() is not None:
                raise AssertionError("the command file was not processed:\n" + self.broker.text())
            time.sleep(0.02)

    def wait_file(self, name, content, timeout=10):
        deadline = time.time() + timeout * SLOW
        while time.time() < deadline:
            if os.path.exists(self.path(name)):
                with open(self.path(name), "rb") as f:
                    text = f.read().decode("utf-8", "replace")
                if content in text:
                    return text
            time.sleep(0.02)
        raise AssertionError("%s never held %r" % (name, content))

    def connect_and_leave(self, client_id):
        client = PahoClient(self.broker.port, client_id)
        self.assertEqual(client.connect(), 0)
        client.disconnect()

    def count(self, part):
        return self.broker.text().count(part)

    def test_stop_ends_the_broker_as_an_interrupt_does_and_deletes_the_file(self):
        self.command("stop\n", wait=False)
        self.assertEqual(self.broker.wait_exit(), 0)
        self.assertFalse(os.path.exists(self.path("broker.upd")))
        self.assertEqual(self.count("TQXRB0068I Processing command file broker.upd"), 1)
        self.assertIn("TQXRB0046I", self.broker.text())

    def test_log_level_set_by_the_file_stays_after_it_is_gone(self):
        self.command("log_level warning\n")
        self.connect_and_leave("quiet")
        # The next command file is read (the config echoes show) and the connection line of "quiet" never does.
        self.command("connection probe\naddress 127.0.0.1:1\n")
        self.broker.wait_for_log("TQXRB0006C Adding probe to connections")
        self.assertEqual(self.count("client quiet"), 0)

        self.command("log_level detail\n")
        self.connect_and_leave("loud")
        self.broker.wait_for_log("TQXRB0033I New connection on port %d: client loud" % self.broker.port)

    def test_trace_level_decides_what_the_trace_dump_holds(self):
        subscriber = PahoClient(self.broker.port, "dump-sub")
        self.assertEqual(subscriber.connect(), 0)
        subscriber.subscribe("dump/topic", 0)
        publisher = PahoClient(self.broker.port, "dump-pub")
        self.assertEqual(publisher.connect(), 0)

        dumps = []
        for level, name in (("minimum", "minimum.dump"), ("maximum", "maximum.dump")):
            self.command("trace_level %s\n" % level)
            publisher.publish("dump/topic", level, qos=1)
            self.assertEqual(subscriber.receive()[1], level.encode())
            self.command("trace_dump %s\n" % self.path(name))
            dumps.append(self.wait_file(name, TRACE_DUMP_END))
        candidate = "Subscription dump-sub 0 dump/topic"  # traced at the maximum level only
        self.assertNotIn(candidate, dumps[0])
        self.assertIn(candidate, dumps[1])
        self.assertIn(TRACE_DUMP_START, dumps[1])
        publisher.disconnect()
        subscriber.disconnect()

    def test_trace_output_sends_the_trace_to_a_file_until_switched_off(self):
        self.command("trace_output %s\n" % self.path("trace.out"))
        self.connect_and_leave("traced")
        text = self.wait_file("trace.out", "MQTTProtocol_handleConnects")
        self.command("trace_output off\n")
        size = os.path.getsize(self.path("trace.out"))
        self.connect_and_leave("untraced")
        self.broker.wait_for_log("client untraced")
        self.assertEqual(os.path.getsize(self.path("trace.out")), size)
        self.assertRegex(text, r"\d{8} \d{6}\.\d{3} ")

    def test_heap_dump_writes_the_dump_to_a_file(self):
        self.command("heap_dump %s\n" % self.path("heap.dump"))
        text = self.wait_file("heap.dump", "=========== End of heap dump ==========")
        self.assertTrue(text.startswith("=========== Start of heap dump =========="))

    def test_take_ffdc_writes_a_report_with_the_reason_given(self):
        self.command("take_ffdc checking\n")
        reports = [name for name in os.listdir(self.broker.workdir) if name.startswith("FFDC.TQXRB.")]
        self.assertEqual(len(reports), 1, os.listdir(self.broker.workdir))
        text = self.wait_file(reports[0], "End of heap dump")
        self.assertIn("Reason       :- Requested by command. checking\n", text)
        self.assertEqual(self.broker.stop(), 0)

    def test_failure_test_command_ends_with_status_minus_one_and_leaves_the_file(self):
        self.command("xxx_create_segfault now\n", wait=False)  # like every command but "stop", it needs a value
        self.assertEqual(self.broker.wait_exit(), 255)  # exit(-1)
        self.assertTrue(os.path.exists(self.path("broker.upd")))
        self.assertIn("##### SEGV signal received - recording FFDC and stopping #####", self.broker.text())
        reports = [name for name in os.listdir(self.broker.workdir) if name.startswith("FFDC.TQXRB.")]
        self.assertEqual(len(reports), 1)
        with open(self.path(reports[0]), "rb") as f:
            self.assertIn(b"Reason       :- SEGV error\n", f.read())

    def test_max_log_and_trace_entries_bound_the_kept_history(self):
        self.command("max_log_entries 3\nmax_trace_entries 5\n")
        for client_id in ("one", "two", "three"):
            self.connect_and_leave(client_id)
        self.command("trace_dump %s\n" % self.path("bounded.dump"))
        text = self.wait_file("bounded.dump", TRACE_DUMP_END)
        lines = text.split(TRACE_DUMP_START + "\n")[1].split(TRACE_DUMP_END)[0].splitlines()
        log_lines = [line for line in lines if re.search(r" TQXRB-?\d{4}[A-Z] ", line)]
        self.assertEqual(len(log_lines), 3, text)
        self.assertEqual(len(lines) - len(log_lines), 5, text)

    def test_clear_retained_keeps_sys_topics_and_refuses_sys_filters(self):
        publisher = PahoClient(self.broker.port, "retainer")
        self.assertEqual(publisher.connect(), 0)
        publisher.publish("a/1", "one", qos=1, retain=True)
        publisher.publish("b/2", "two", qos=1, retain=True)
        publisher.disconnect()

        self.command("clear_retained $SYS/#\n")
        self.broker.wait_for_log(r"TQXRB0065A .*\$SYS/#")
        self.command("clear_retained #\n")

        reader = PahoClient(self.broker.port, "reader")
        self.assertEqual(reader.connect(), 0)
        reader.subscribe("#", 0)
        self.assertEqual(reader.receive_all(), [])
        reader.subscribe("$SYS/broker/version", 0)
        topic, _, _, retained = reader.receive()
        self.assertEqual((topic, retained), ("$SYS/broker/version", True))
        reader.disconnect()

    def test_connection_block_adds_a_connection_that_the_commands_find_by_name(self):
        self.command("connection first\naddress 127.0.0.1:1\nstart_type manual\n"
                     "connection second\naddress 127.0.0.1:2\nstart_type manual\n")
        self.assertEqual(self.count("TQXRB0006C Adding first to connections"), 1)
        self.assertEqual(self.count("TQXRB0006C Adding second to connections"), 1)
        self.command("stop_connection first\nstart_connection first\nstop_connection first\nstop_connection first\n"
                     "delete_connection second\nstart_connection nothing\n")
        text = self.broker.text()
        self.assertEqual(text.count("TQXRB0061W Bridge connection first is not running"), 2, text)
        self.assertEqual(text.count("TQXRB0060I Stopping bridge connection first"), 1, text)
        self.assertEqual(text.count("TQXRB0057I Bridge connection second deleted"), 1, text)
        self.assertEqual(text.count("TQXRB0059I No bridge connection named nothing"), 1, text)
        self.command("delete_connection second\n")
        self.broker.wait_for_log("TQXRB0059I No bridge connection named second")
        self.assertEqual(self.broker.stop(), 0)

    def test_bad_lines_are_reported_and_the_others_still_carried_out(self):
        self.command("frobnicate now\nlog_level loud\ntrace_level\nmax_trace_entries 7\nstop\n", wait=False)
        self.assertEqual(self.broker.wait_exit(), 0, "the stop after the bad lines is carried out")
        text = self.broker.text()
        self.assertIn("TQXRB0008W Unknown keyword frobnicate on line 1", text)
        self.assertIn("TQXRB0152W Bad value loud on line 2", text)
        self.assertIn("TQXRB0001W Keyword trace_level on line 3 has no value", text)
        self.assertFalse(os.path.exists(self.path("broker.upd")))


if __name__ == "__main__":
    unittest.main()
