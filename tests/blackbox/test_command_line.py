"""The command line and the signals as an operator uses them: --help, --version (without a catalogue too), -c FILE,
options that are not options; SIGUSR1 saves like SIGHUP, SIGUSR2 logs one status line, SIGPIPE ends nothing."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from quillmark_fixture import BINARY, SLOW, Broker, PahoClient, run_to_exit  # noqa: E402

EXIT_USAGE = 2


def run(args, cwd=None, binary=BINARY):
    """Runs the executable to its end with these arguments: (status, stdout, stderr)."""
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0")
    done = subprocess.run([binary] + args, cwd=cwd or tempfile.gettempdir(), capture_output=True, timeout=20 * SLOW,
                          stdin=subprocess.DEVNULL, env=env)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


class CommandLine(unittest.TestCase):
    def test_options_print_or_refuse_and_never_start_the_broker(self):
        version = r"^Quillmark version 1\.3\.0\.2, [A-Z][a-z]{2} [ \d]\d \d{4} \d\d:\d\d:\d\d\n$"
        cases = [
            # arguments, exit status, standard output, standard error (regular expressions)
            (["--help"], 0, r"^Usage: quillmark \[-c FILE \| FILE\] \[--daemon\]\n.*--version", r"^$"),
            (["-h"], 0, r"^Usage: quillmark", r"^$"),
            (["--version"], 0, version, r"^$"),
            (["--daemon", "--version"], 0, version, r"^$"),
            (["-x"], EXIT_USAGE, r"^$", r"^quillmark: -x is not an option of this broker\nUsage: quillmark"),
            (["--config", "broker.cfg"], EXIT_USAGE, r"^$", r"--config is not an option"),
            (["broker.cfg", "-"], EXIT_USAGE, r"^$", r"quillmark: - is not an option"),
            (["-c"], EXIT_USAGE, r"^$", r"^quillmark: -c needs a file name after it\nUsage:"),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                code, stdout, stderr = run(args)
                self.assertEqual(code, status, stdout + stderr)
                self.assertRegex(stdout, "(?s)" + out)
                self.assertRegex(stderr, "(?s)" + err)
                self.assertNotIn("TQXRB", stdout + stderr)

    def test_version_needs_no_catalogue(self):
        alone = tempfile.mkdtemp(prefix="quillmark-alone-")
        try:
            lonely = os.path.join(alone, "quillmark")
            shutil.copy(BINARY, lonely)
            code, stdout, _ = run(["--version"], cwd=alone, binary=lonely)
            self.assertEqual(code, 0)
            self.assertTrue(stdout.startswith("Quillmark version 1.3.0.2, "), stdout)
        finally:
            shutil.rmtree(alone, ignore_errors=True)

    def test_dash_c_names_the_configuration_file(self):
        with Broker("port {port}\n", config_name="other.cfg", args=["--daemon", "-c", "other.cfg"]) as broker:
            broker.start()
            broker.wait_for_log(r"TQXRB0049I Configuration file name is other\.cfg$")
            self.assertEqual(broker.stop(), 0)

    def test_dash_c_with_a_missing_file_fails_like_a_named_file(self):
        code, broker = run_to_exit(args=["-c", "missing.cfg"], write_config=False)
        with broker:
            self.assertEqual(code & 0xFF, -98 & 0xFF, broker.text())
            self.assertIn("TQXRB0000W Cannot open file missing.cfg for reading", broker.text())


class Signals(unittest.TestCase):
    def test_usr1_saves_the_persistent_state_as_hup_does(self):
        with Broker("persistence true\nautosave_interval 100000\nconnection_messages false\n") as broker:
            broker.start()
            client = PahoClient(broker.port, "keeper")
            self.assertEqual(client.connect(), 0)
            client.publish("kept/topic", b"kept-payload", qos=1, retain=True)
            client.disconnect()
            saved = os.path.join(broker.workdir, "broker.rms")
            self.assertFalse(os.path.exists(saved))
            broker.process.send_signal(signal.SIGUSR1)
            # The save runs at the next housekeeping pass, about every 6 seconds.
            broker.wait_for_log(r"TQXRB0104I", timeout=20)
            deadline = time.time() + 10 * SLOW
            while time.time() < deadline and not os.path.exists(saved):
                time.sleep(0.1)
            with open(saved, "rb") as f:
                self.assertIn(b"kept-payload", f.read())
            self.assertIsNone(broker.process.poll(), "the broker ended on SIGUSR1")
            self.assertEqual(broker.stop(), 0)

    def test_usr2_logs_the_client_counts_and_heap_size_and_goes_on(self):
        with Broker("connection_messages false\n") as broker:
            broker.start()
            first = PahoClient(broker.port, "status-one")
            second = PahoClient(broker.port, "status-two", clean_session=False)
            self.assertEqual(first.connect(), 0)
            self.assertEqual(second.connect(), 0)
            second.disconnect()
            deadline = time.time() + 5 * SLOW
            line = None
            while time.time() < deadline:
                broker.process.send_signal(signal.SIGUSR2)
                try:
                    line = broker.wait_for_log(r"TQXRB0158I Status: 1 clients connected, 1 remembered;", timeout=1)
                    break
                except AssertionError:
                    pass  # the second client's disconnect not handled yet
            self.assertIsNotNone(line, broker.text())
            self.assertRegex(line, r"TQXRB0158I Status: 1 clients connected, 1 remembered; 0 MQTT-S clients, "
                                   r"0 remembered; heap \d+ bytes$")
            self.assertIsNone(broker.process.poll(), "the broker ended on SIGUSR2")
            first.disconnect()
            self.assertEqual(broker.stop(), 0)

    def test_sigpipe_never_ends_the_broker(self):
        with Broker() as broker:
            broker.start()
            broker.process.send_signal(signal.SIGPIPE)
            time.sleep(0.5)
            self.assertIsNone(broker.process.poll(), "the broker ended on SIGPIPE")
            client = PahoClient(broker.port, "after-pipe")
            self.assertEqual(client.connect(), 0)
            client.disconnect()
            self.assertEqual(broker.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
