"""What the broker leaves on disk: no password or stored hash in any heap dump or FFDC report, every file it writes
private to its user whatever the umask (and never written through a symbolic link), and a command file obeyed only
when no one but the broker's user or root can have written it."""
import base64
import hashlib
import os
import pwd
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from quillmark_fixture import SLOW, Broker, PahoClient  # noqa: E402

HEAP_DUMP_END = "=========== End of heap dump =========="


def b64(data):
    return base64.b64encode(data).decode()


def sha512_entry(password, salt):
    return "$6$%s$%s" % (b64(salt), b64(hashlib.sha512(password.encode() + salt).digest()))


def pbkdf2_entry(password, salt, iterations=1000):
    key = hashlib.pbkdf2_hmac("sha512", password.encode(), salt, iterations, 64)
    return "$7$%d$%s$%s" % (iterations, b64(salt), b64(key))


def mode_of(path):
    return oct(os.lstat(path).st_mode & 0o7777)


class ScratchBroker(unittest.TestCase):
    """One broker per test, with helpers for its directory and its command file."""
    config = ""
    umask = None

    def setUp(self):
        preexec = None if self.umask is None else (lambda: os.umask(self.umask))
        self.broker = Broker(self.config, preexec_fn=preexec)
        self.prepare()
        self.broker.start()

    def tearDown(self):
        self.broker.__exit__(None, None, None)

    def prepare(self):
        """Puts files in the broker's directory before it starts."""

    def path(self, name):
        return os.path.join(self.broker.workdir, name)

    def write(self, name, text, mode=0o644):
        with open(self.path(name), "w") as f:
            f.write(text)
        os.chmod(self.path(name), mode)

    def command(self, text, setup=None, wait=True):
        """Puts the command file in place in one step (after `setup` has changed it) and waits until it is gone."""
        part = self.path("broker.upd.part")
        self.write("broker.upd.part", text)
        if setup:
            setup(part)
        os.rename(part, self.path("broker.upd"))
        deadline = time.time() + 10 * SLOW
        while wait and os.path.lexists(self.path("broker.upd")):
            if time.time() > deadline or self.broker.process.poll() is not None:
                raise AssertionError("the command file was not handled:\n" + self.broker.text())
            time.sleep(0.02)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def reports(self):
        return [name for name in os.listdir(self.broker.workdir) if name.startswith("FFDC.TQXRB.")]


class NoSecretsInDumps(ScratchBroker):
    # The password file's entries as they stand in it, the clients' passwords and the bridge password.
    ENTRIES = {
        "alice": ("alice-pw-7$k", pbkdf2_entry("alice-pw-7$k", b"salt-of-alice")),
        "bob": ("bob-pw-6#q", sha512_entry("bob-pw-6#q", b"salt-of-bob!")),
        "carol": ("carol-plain-X3", "carol-plain-X3"),
    }
    BRIDGE_PASSWORD = "bridge-pw-Z9w"
    config = ("password_file broker.pwd\n"
              "connection upstream\naddress 127.0.0.1:1\nstart_type manual\nusername up\npassword %s\n"
              % BRIDGE_PASSWORD)

    def prepare(self):
        self.write("broker.pwd", "".join("%s:%s\n" % (name, entry) for name, (_, entry) in self.ENTRIES.items()))

    def secrets(self):
        found = {self.BRIDGE_PASSWORD}
        for password, entry in self.ENTRIES.values():
            found |= {password, entry}
            found |= {part for part in entry.split("$") if len(part) > 8}  # salt and hash as written
        return found

    def test_no_dump_holds_a_password_or_a_stored_hash(self):
        clients = []
        for name, (password, _) in self.ENTRIES.items():
            client = PahoClient(self.broker.port, "client-" + name, username=name, password=password)
            self.assertEqual(client.connect(), 0, name)
            clients.append(client)

        self.command("heap_dump heap.dmp\nheap_dump stdout\ntake_ffdc checking\n")
        self.broker.wait_for_log(HEAP_DUMP_END)
        self.assertEqual(len(self.reports()), 1, os.listdir(self.broker.workdir))
        dumps = {"heap.dmp": self.read("heap.dmp"), "report": self.read(self.reports()[0])}
        for client in clients:
            client.disconnect()
        self.assertEqual(self.broker.stop(), 0)
        dumps["stdout"] = self.read("stdout.log")

        # Tested as truth values: a failure names the dump and the secret, not the dump's megabyte of bytes.
        for where, data in dumps.items():
            self.assertTrue(HEAP_DUMP_END.encode() in data, where)
            self.assertTrue(b"(secret)" in data, where)
            for secret in self.secrets():
                self.assertFalse(secret.encode() in data, "%s holds %r" % (where, secret))


class PrivateFiles(ScratchBroker):
    umask = 0o000
    config = "persistence true\ntrace_output trace.out\n"

    def prepare(self):
        # A generation written before files were made private: it becomes the previous generation at the save.
        self.write("broker.rms", "", mode=0o644)
        self.write("old.dmp", "old content", mode=0o644)
        self.write("target.txt", "untouched", mode=0o644)
        os.symlink("target.txt", self.path("link.dmp"))

    def test_every_file_the_broker_writes_is_private_and_links_are_refused(self):
        publisher = PahoClient(self.broker.port, "keeper", clean_session=False)
        self.assertEqual(publisher.connect(), 0)
        publisher.subscribe("kept/#", 1)
        publisher.publish("kept/a", "retained", qos=1, retain=True)
        publisher.disconnect()

        self.command("heap_dump heap.dmp\ntrace_dump trace.dmp\ntake_ffdc modes\nheap_dump old.dmp\n"
                     "heap_dump link.dmp\n")
        self.broker.wait_for_log("File link.dmp is not written: it is a symbolic link")
        self.assertEqual(self.broker.stop(), 0)

        written = ["heap.dmp", "trace.dmp", "old.dmp", "trace.out", "broker.rms", "broker.1ms", "broker.sub"]
        self.assertEqual(len(self.reports()), 1)
        for name in written + self.reports():
            self.assertEqual(mode_of(self.path(name)), "0o600", name)
        self.assertTrue(self.read("old.dmp").startswith(b"=========== Start of heap dump"))
        self.assertIn(b"kept/a", self.read("broker.rms"))
        self.assertEqual(self.read("target.txt"), b"untouched")
        self.assertEqual(mode_of(self.path("target.txt")), "0o644")
        self.assertTrue(os.path.islink(self.path("link.dmp")))


class CommandFileTrust(ScratchBroker):
    def test_a_file_others_could_have_written_is_deleted_unread_and_a_private_one_obeyed(self):
        def nobody(path):
            os.chown(path, pwd.getpwnam("nobody").pw_uid, -1)

        def linked(path):
            os.rename(path, self.path("real.upd"))
            os.symlink("real.upd", path)

        cases = [
            ("writable by everyone", lambda path: os.chmod(path, 0o666), r"broker\.upd \(mode 0666, owner 0\)"),
            ("writable by the group", lambda path: os.chmod(path, 0o620), r"broker\.upd \(mode 0620"),
            ("a symbolic link", linked, r"broker\.upd \(mode 0777"),
        ]
        if os.geteuid() == 0:
            cases.append(("owned by another user", nobody,
                          r"broker\.upd \(mode 0644, owner %d\)" % pwd.getpwnam("nobody").pw_uid))
        else:
            print("skipped the case of another owner: it needs root to give the file away")
        for number, (name, setup, warning) in enumerate(cases, 1):
            self.command("stop\n", setup=setup)
            self.broker.wait_for_log(r"TQXRB-0001W Command file " + warning)
            self.assertEqual(self.broker.text().count("deleted unread"), number, name)
            self.assertIsNone(self.broker.process.poll(), "%s: the broker must still run" % name)
        self.assertEqual(self.read("real.upd"), b"stop\n", "a link's target is left alone")
        self.assertNotIn("Processing command file", self.broker.text())
        client = PahoClient(self.broker.port, "still-served")
        self.assertEqual(client.connect(), 0)
        client.disconnect()

        self.command("stop\n", setup=lambda path: os.chmod(path, 0o600), wait=False)
        self.assertEqual(self.broker.wait_exit(), 0)
        self.assertFalse(os.path.exists(self.path("broker.upd")))


if __name__ == "__main__":
    unittest.main()
