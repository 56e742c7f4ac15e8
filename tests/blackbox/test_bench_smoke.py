"""The benchmark's smoke mode end to end: bench/run.sh --smoke builds both programs, runs every scenario once,
tiny, against Quillmark and mosquitto (the bridge cases with each one's bridge to a third broker, the system call
counts with strace attached to each broker), and every result line it writes is JSON and marked valid. Speeds are
the benchmark's business, never this test's."""
import glob
import json
import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
RUN = os.path.join(ROOT, "bench", "run.sh")
BOUND_SECONDS = 540  # the build of both programs included; within the black-box tests' CTest time-out


def mosquitto_installed():
    return shutil.which("mosquitto") is not None or os.access("/usr/sbin/mosquitto", os.X_OK)


@unittest.skipUnless(mosquitto_installed(), "mosquitto is not installed: the benchmark needs it as the reference")
@unittest.skipIf(os.environ.get("QUILLMARK_SANITIZE", "OFF") in ("ON", "1", "TRUE", "true"),
                 "the benchmark builds and measures its own Release broker: once, in the plain test run, is enough")
class BenchmarkSmoke(unittest.TestCase):
    def test_smoke_run_writes_one_valid_json_line_per_scenario_and_broker(self):
        results = tempfile.mkdtemp(prefix="quillmark-bench-smoke-")
        process = subprocess.Popen([RUN, "--smoke", "--results", results], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            output, _ = process.communicate(timeout=BOUND_SECONDS)
        except subprocess.TimeoutExpired:
            process.terminate()  # run.sh stops its brokers and its load generator by PID on SIGTERM
            try:
                output, _ = process.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                output, _ = process.communicate()
            self.fail("bench/run.sh --smoke did not finish within %d s (results and logs kept in %s):\n%s"
                      % (BOUND_SECONDS, results, output.decode("utf-8", "replace")[-4000:]))
        text = output.decode("utf-8", "replace")
        self.assertEqual(process.returncode, 0, "logs in %s\n%s" % (results, text[-4000:]))

        files = glob.glob(os.path.join(results, "*.jsonl"))
        self.assertEqual(len(files), 1, files)
        self.assertEqual(len(glob.glob(os.path.join(results, "*.summary.txt"))), 1)
        runs = []
        with open(files[0]) as f:
            for line in f:
                runs.append(json.loads(line))  # every line parses
        self.assertTrue(runs, text[-4000:])
        invalid = ["%s %s r%s: %s" % (run.get("case"), run.get("broker"), run.get("round"), run.get("reason"))
                   for run in runs if run.get("valid") is not True]
        self.assertEqual(invalid, [], "logs in %s" % results)
        for run in runs:
            self.assertIs(run.get("smoke"), True, run)
            self.assertEqual([key for key in run["summary_keys"] if key not in run], [], run)

        # Every shared scenario ran against both brokers, in the same cases; the password storm, which measures
        # Quillmark's own password checks, and the MQTT-S cases (mosquitto has no gateway; they run beside the UDP
        # forwarder) against Quillmark alone.
        quillmark_only = {"password-storm", "mqtts-publish", "mqtts-fan-out", "mqtts-connections"}
        cases = {broker: sorted(run["case"] for run in runs
                                if run["broker"] == broker and run["scenario"] not in quillmark_only)
                 for broker in ("quillmark", "mosquitto")}
        self.assertEqual(cases["quillmark"], cases["mosquitto"])
        scenarios = {run["scenario"] for run in runs}
        expected = {"fan-in", "fan-out", "round-trip", "connections", "retained", "soak", "password-storm",
                    "mqtts-publish", "mqtts-fan-out", "mqtts-connections", "bridge"}
        # The system call counts need strace, allowed to attach to a running process: otherwise run.sh says so.
        if "syscalls 3.1.1 q0: skipped" not in text:
            expected.add("syscalls")
        self.assertEqual(scenarios, expected)
        with open(glob.glob(os.path.join(results, "*.summary.txt"))[0]) as f:
            self.assertTrue(f.readline().startswith("pinning: "))  # how brokers and load were placed on CPUs
        # The bridge cases: QoS 0 and 1, fixed and flat, each with Quillmark's and mosquitto's bridge as A.
        bridge = sorted((run["broker"], run["qos"], run["mode"]) for run in runs if run["scenario"] == "bridge")
        self.assertEqual(bridge, sorted((broker, qos, mode) for broker in ("quillmark", "mosquitto")
                                        for qos in (0, 1) for mode in ("fixed", "flat")))
        self.assertEqual({run["broker"] for run in runs if run["scenario"] in quillmark_only}, {"quillmark"})
        self.assertEqual({run["protocol"] for run in runs}, {"3.1", "3.1.1", "MQTT-S"})
        self.assertEqual(sorted(run["case"] for run in runs if run["protocol"] == "MQTT-S"),
                         ["mqtts-connections", "mqtts-fan-out q0", "mqtts-fan-out q1", "mqtts-publish q-1",
                          "mqtts-publish q0", "mqtts-publish q1"])
        for run in runs:
            if run["protocol"] == "MQTT-S":  # every MQTT-S figure has the forwarder's beside it
                self.assertGreater(run["fraction_of_forwarder"], 0, run)
        # Kept for a look when anything above failed.
        shutil.rmtree(results, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
