#!/usr/bin/env python3
"""The benchmark's summary of one results file: medians per case and figure for both brokers, their ratio, the
median of the per-round ratios, and the invalid runs. run.sh calls it at the end of a run; it can be run again on
any results file:  bench/summary.py RESULTS.jsonl [SUMMARY.txt [PROBLEMS.txt]]"""
import json
import os
import statistics
import sys

if len(sys.argv) < 2:
    sys.exit(__doc__)
jsonl = sys.argv[1]
summary_path = sys.argv[2] if len(sys.argv) > 2 else None
problems_path = sys.argv[3] if len(sys.argv) > 3 else None
if summary_path is not None and os.path.abspath(summary_path) == os.path.abspath(jsonl):
    sys.exit("summary.py: the summary would overwrite the results file " + jsonl)
runs = []
with open(jsonl) as f:
    for number, line in enumerate(f, 1):
        try:
            runs.append(json.loads(line))
        except ValueError as error:
            runs.append({"case": "?", "broker": "?", "round": 0, "valid": False, "summary_keys": [],
                         "reason": "line %d is not JSON: %s" % (number, error)})

cases, keys, values, by_round = [], {}, {}, {}
for run in runs:
    case = run.get("case", "?")
    if case not in keys:
        cases.append(case)
        keys[case] = []
    for key in run.get("summary_keys", []):
        if key not in keys[case]:
            keys[case].append(key)
        value = run.get(key)
        if run.get("valid") and isinstance(value, (int, float)):
            values.setdefault((case, key, run.get("broker")), []).append(value)
            by_round.setdefault((case, key, run.get("round")), {})[run.get("broker")] = value


def median(case, key, broker):
    found = values.get((case, key, broker), [])
    return statistics.median(found) if found else None


def round_ratio(case, key, reference="mosquitto"):
    """The median of quillmark / reference over the rounds in which both runs were valid: the two runs of a round
    ran one after the other, so their ratio is less exposed to the machine's own swings than the medians are."""
    ratios = []
    for (c, k, _), pair in by_round.items():
        q, m = pair.get("quillmark"), pair.get(reference)
        if c == case and k == key and q is not None and m not in (None, 0):
            ratios.append(q / m)
    return statistics.median(ratios) if ratios else None


def show(value):
    if value is None:
        return "-"
    if abs(value) >= 100 or value == int(value):
        return "%.0f" % value
    return "%.2f" % value


lines = []
header = "%-26s %-26s %12s %12s %8s %8s %6s" % ("case", "figure", "quillmark", "mosquitto", "ratio", "rounds",
                                                 "valid")
lines.append(header)
lines.append("-" * len(header))
for case in cases:
    for key in keys[case]:
        q, m = median(case, key, "quillmark"), median(case, key, "mosquitto")
        ratio = "%.2f" % (q / m) if q is not None and m not in (None, 0) else "-"
        per_round = round_ratio(case, key)
        rounds = "%.2f" % per_round if per_round is not None else "-"
        counts = "%d+%d" % (len(values.get((case, key, "quillmark"), [])), len(values.get((case, key, "mosquitto"), [])))
        lines.append("%-26s %-26s %12s %12s %8s %8s %6s" % (case, key, show(q), show(m), ratio, rounds, counts))
# The reference row: the same broker with function entry and exit compiled out, for the cases that ran it.
REFERENCE = "quillmark-untraced"
traced_cases = [case for case in cases if any(broker == REFERENCE for (c, _, broker) in values if c == case)]
if traced_cases:
    lines.append("")
    header = "%-26s %-26s %12s %12s %8s %8s %6s" % ("case", "figure", "quillmark", "untraced", "ratio", "rounds",
                                                     "valid")
    lines.append("Call tracing's cost: Quillmark against the same broker built with entry and exit compiled out")
    lines.append(header)
    lines.append("-" * len(header))
    for case in traced_cases:
        for key in keys[case]:
            q, u = median(case, key, "quillmark"), median(case, key, REFERENCE)
            ratio = "%.3f" % (q / u) if q is not None and u not in (None, 0) else "-"
            per_round = round_ratio(case, key, REFERENCE)
            rounds = "%.3f" % per_round if per_round is not None else "-"
            counts = "%d+%d" % (len(values.get((case, key, "quillmark"), [])),
                                len(values.get((case, key, REFERENCE), [])))
            lines.append("%-26s %-26s %12s %12s %8s %8s %6s" % (case, key, show(q), show(u), ratio, rounds, counts))
valid = [run for run in runs if run.get("valid")]
lines.append("")
lines.append("Medians of the valid runs (how many: quillmark+mosquitto); ratio = quillmark / mosquitto of the medians,")
lines.append("rounds = the median of the per-round ratios (above 1 is better for rates, below 1 for latencies, losses")
lines.append("and memory). %d runs, %d valid." % (len(runs), len(valid)))
invalid = [run for run in runs if not run.get("valid")]
if invalid:
    lines.append("")
    lines.append("Invalid runs:")
    for run in invalid:
        lines.append("  %s %s r%s: %s" % (run.get("case"), run.get("broker"), run.get("round"), run.get("reason")))
warned = [run for run in runs if run.get("warnings")]
if warned:
    lines.append("")
    lines.append("Warnings:")
    for run in warned:
        lines.append("  %s %s r%s: %s" % (run.get("case"), run.get("broker"), run.get("round"), run.get("warnings")))
problems = []
if problems_path:
    with open(problems_path) as f:
        problems = [line.rstrip() for line in f if line.strip()]
if problems:
    lines.append("")
    lines.append("Problems seen by run.sh:")
    lines.extend("  " + problem for problem in problems)
text = "\n".join(lines) + "\n"
if summary_path:
    with open(summary_path, "w") as f:
        f.write(text)
print()
print(text, end="")
