"""Packaging: `cmake --install` into a scratch prefix gives a broker that runs from there on its own, with its
catalogue where it looks for it and quillmark_passwd beside it, and the example configuration."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from quillmark_fixture import BINARY_DIR, SLOW, Broker, PahoClient  # noqa: E402

BUILD_DIR = os.environ.get("QUILLMARK_BINARY_DIR") or BINARY_DIR


@unittest.skipIf(shutil.which("cmake") is None, "cmake is not on the PATH")
class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="quillmark-install-")
        done = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", cls.prefix], capture_output=True,
                              timeout=120, stdin=subprocess.DEVNULL)
        if done.returncode != 0:
            shutil.rmtree(cls.prefix, ignore_errors=True)
            raise AssertionError("cmake --install failed:\n%s%s" % (done.stdout.decode(), done.stderr.decode()))
        cls.broker = os.path.join(cls.prefix, "bin", "quillmark")
        cls.passwd = os.path.join(cls.prefix, "bin", "quillmark_passwd")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def test_prefix_holds_the_programs_the_catalogue_and_the_example(self):
        for path in ("bin/quillmark", "bin/quillmark_passwd"):
            self.assertTrue(os.access(os.path.join(self.prefix, path), os.X_OK), path)
        for path in ("messages/Messages.1.3.0.2", "etc/quillmark/broker.cfg.example"):
            self.assertTrue(os.path.isfile(os.path.join(self.prefix, path)), path)
        done = subprocess.run([self.broker, "--version"], capture_output=True, timeout=20 * SLOW,
                              stdin=subprocess.DEVNULL, cwd=tempfile.gettempdir())
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stdout.startswith(b"Quillmark version 1.3.0.2, "), done.stdout)

    def test_installed_broker_runs_from_another_directory_with_a_password_from_the_installed_tool(self):
        with Broker("password_file broker.pwd\nport {port}\nbind_address 127.0.0.1\n", binary=self.broker) as broker:
            subprocess.run([self.passwd, "-c", "-I", "1000", "-b", os.path.join(broker.workdir, "broker.pwd"),
                            "alice", "installed secret"], check=True, timeout=30 * SLOW, stdin=subprocess.DEVNULL,
                           capture_output=True)
            broker.start()  # the catalogue was found: without it the broker never listens
            good = PahoClient(broker.port, "installed-good", username="alice", password="installed secret")
            self.assertEqual(good.connect(), 0)
            good.disconnect()
            bad = PahoClient(broker.port, "installed-bad", username="alice", password="wrong")
            self.assertEqual(bad.connect(), 4)
            bad.disconnect()
            self.assertEqual(broker.stop(), 0)
            self.assertNotIn("FFDC", broker.text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
