"""Start and stop of the real executable: the banner and the log line layout, the exit statuses, the stop
signals, the FFDC report written from the crash path, and a clean normal run with no leak report."""
import os
import shutil
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from quillmark_fixture import BINARY, Broker, LOG_LINE, run_to_exit  # noqa: E402


def settle_in_wait():
    # The crash handler writes its report from whatever state the signal interrupts. The fixture's readiness probe
    # is a connection the broker is still accepting and closing (heap calls); give it time to finish so the signal
    # finds the broker in its wait, as a real fault would find it in its own code, not inside the allocator.
    time.sleep(0.5)


def status(code):
    """The exit status as the shell sees it (the broker returns negative codes)."""
    return code & 0xFF


class StartAndStop(unittest.TestCase):
    def test_banner_version_and_features_lines_in_log_layout(self):
        with Broker() as broker:
            broker.start()
            broker.wait_for_log(r"TQXRB0054I Features included: bridge MQTTS ")
            self.assertEqual(broker.stop(), 0)
            lines = broker.lines()
            first = [line for line in lines if LOG_LINE.match(line)]
            self.assertRegex(first[0], r"^\d{8} \d{6}\.\d{3} TQXRB9999I Quillmark$")
            self.assertRegex(first[1], r"^\d{8} \d{6}\.\d{3} TQXRB9998I \S")
            version = [line for line in lines if "TQXRB0053I" in line]
            self.assertEqual(len(version), 1)
            self.assertRegex(version[0], r"TQXRB0053I Version 1\.3\.0\.2, [A-Z][a-z]{2} [ \d]\d \d{4} \d\d:\d\d:\d\d$")
            for line in lines:
                if "TQXRB" in line:
                    self.assertRegex(line, LOG_LINE)

    def test_sigint_and_sigterm_stop_with_shutdown_messages(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig), Broker() as broker:
                broker.start()
                self.assertEqual(broker.stop(sig), 0)
                numbers = [number for number, _, _ in broker.log_lines()]
                self.assertIn(46, numbers)
                self.assertIn(47, numbers)
                self.assertLess(numbers.index(46), numbers.index(47))

    def test_normal_run_ends_without_leak_report(self):
        with Broker() as broker:
            broker.start()
            self.assertEqual(broker.stop(), 0)
            self.assertNotIn("FFDC", broker.text())
            self.assertEqual(broker.files("FFDC"), [])

    def test_daemon_flag_is_not_a_configuration_name(self):
        with Broker(args=["--daemon"]) as broker:
            broker.start()
            self.assertEqual(broker.stop(), 0)
            self.assertNotIn("TQXRB0049I", broker.text())

    def test_missing_default_configuration_starts_on_port_1883_defaults(self):
        # No broker.cfg at all: the defaults apply (one listener on 1883). Only checked when 1883 is free here.
        import socket
        probe = socket.socket()
        try:
            probe.bind(("127.0.0.1", 1883))
        except OSError:
            self.skipTest("port 1883 is in use on this machine")
        finally:
            probe.close()
        with Broker(write_config=False, port=1883) as broker:
            broker.start()
            self.assertEqual(broker.stop(), 0)


class ExitStatuses(unittest.TestCase):
    def test_named_configuration_that_does_not_exist_exits_minus_98(self):
        code, broker = run_to_exit(args=["no-such-file.cfg"], write_config=False)
        with broker:
            self.assertEqual(status(code), status(-98), broker.text())
            self.assertIn("TQXRB0000W", broker.text())
            self.assertIn("TQXRB0047I", broker.text())

    def test_connection_without_address_exits_minus_97(self):
        code, broker = run_to_exit("connection lonely\n")
        with broker:
            self.assertEqual(status(code), status(-97), broker.text())
            self.assertIn("TQXRB0142W", broker.text())

    def test_missing_catalogue_logs_its_warning_and_exits_0(self):
        # A copy of the executable alone in a directory, run from another: no catalogue anywhere it looks.
        alone = tempfile.mkdtemp(prefix="quillmark-alone-")
        try:
            lonely_binary = os.path.join(alone, "bin", "quillmark")
            os.makedirs(os.path.dirname(lonely_binary))
            shutil.copy(BINARY, lonely_binary)
            code, broker = run_to_exit(binary=lonely_binary)
            with broker:
                self.assertEqual(code, 0, broker.text())
                text = broker.text()
                self.assertIn("TQXRB9989W Could not find or open message file Messages.1.3.0.2", text)
                self.assertNotIn("TQXRB0053I", text)
                self.assertNotIn("TQXRB0047I", text)
        finally:
            shutil.rmtree(alone, ignore_errors=True)


class FailureCapture(unittest.TestCase):
    def test_crash_signal_writes_ffdc_report_with_header(self):
        with Broker() as broker:
            broker.start()
            settle_in_wait()
            broker.process.send_signal(signal.SIGSEGV)
            code = broker.wait_exit()
            self.assertEqual(status(code), status(-1))
            reports = broker.files("FFDC.TQXRB.")
            self.assertEqual(len(reports), 1, broker.text())
            name = reports[0]
            self.assertRegex(name, r"^FFDC\.TQXRB\.\d{8}\.\d{6}\.\d{3}\.dmp$")
            path = os.path.join(broker.workdir, name)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
            with open(path, "rb") as f:
                head = f.read(2000).decode("latin-1")
            self.assertTrue(head.startswith("-------- Start FFDC ------s\n%s\n" % name), head)
            for label in ("Product      :- Quillmark", "Version      :- 1.3.0.2", "Features     :- bridge MQTTS ",
                          "Reason       :- SEGV error", "=========== Start of stack trace =========="):
                self.assertIn(label, head)
            self.assertIn("First Failure Data Capture (FFDC) information written to file", broker.text())

    def test_ffdc_output_directory_is_used(self):
        with Broker("ffdc_output {dir}/\n".replace("{dir}", "reports")) as broker:
            os.makedirs(os.path.join(broker.workdir, "reports"))
            broker.start()
            settle_in_wait()
            broker.process.send_signal(signal.SIGSEGV)
            broker.wait_exit()
            self.assertEqual(len(os.listdir(os.path.join(broker.workdir, "reports"))), 1, broker.text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
