#!/usr/bin/env python3
"""The benchmark's summary of one results file: per case and figure, each broker's median and spread (min..max)
over the valid runs, the ratio of the medians, the median of the per-round ratios, and the invalid runs. run.sh
calls it at the end of a run; it can be run again on any results file:
    bench/summary.py RESULTS.jsonl [SUMMARY.txt [PROBLEMS.txt [NOTES.txt]]]"""
import json
import os
import statistics
import sys

if len(sys.argv) < 2:
    sys.exit(__doc__)
jsonl = sys.argv[1]
summary_path = sys.argv[2] if len(sys.argv) > 2 else None
problems_path = sys.argv[3] if len(sys.argv) > 3 else None
notes_path = sys.argv[4] if len(sys.argv) > 4 else None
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

# Figures shown whenever a run carries them, even where the load generator did not list them as summary figures,
# each before the figure named beside it.
EXTRA_FIGURES = {"first_arrival_ms": "all_arrived_ms"}

cases, keys, values, by_round = [], {}, {}, {}
for run in runs:
    case = run.get("case", "?")
    if case not in keys:
        cases.append(case)
        keys[case] = []
    listed = list(run.get("summary_keys", []))
    for extra, before in EXTRA_FIGURES.items():
        if extra in run and extra not in listed:
            listed.insert(listed.index(before) if before in listed else len(listed), extra)
    for key in listed:
        if key not in keys[case]:
            if key in EXTRA_FIGURES and EXTRA_FIGURES[key] in keys[case]:
                keys[case].insert(keys[case].index(EXTRA_FIGURES[key]), key)
            else:
                keys[case].append(key)
        value = run.get(key)
        if run.get("valid") and isinstance(value, (int, float)) and not isinstance(value, bool):
            values.setdefault((case, key, run.get("broker")), []).append(value)
            by_round.setdefault((case, key, run.get("round")), {})[run.get("broker")] = value


def median(case, key, broker):
    found = values.get((case, key, broker), [])
    return statistics.median(found) if found else None


def spread(case, key, broker):
    """min..max of the broker's valid runs: how far a single round can stray from the median."""
    found = values.get((case, key, broker), [])
    if len(found) < 2:
        return ""
    return "%s..%s" % (show(min(found)), show(max(found)))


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


ROW = "%-28s %-26s %10s %-15s %10s %-15s %7s %7s %5s"


def table(title, reference, reference_title, selected, digits):
    lines.append(title)
    header = ROW % ("case", "figure", "quillmark", "(min..max)", reference_title, "(min..max)", "ratio",
                    "rounds", "valid")
    lines.append(header)
    lines.append("-" * len(header))
    for case in selected:
        for key in keys[case]:
            q, r = median(case, key, "quillmark"), median(case, key, reference)
            ratio = "%.*f" % (digits, q / r) if q is not None and r not in (None, 0) else "-"
            per_round = round_ratio(case, key, reference)
            rounds = "%.*f" % (digits, per_round) if per_round is not None else "-"
            counts = "%d+%d" % (len(values.get((case, key, "quillmark"), [])),
                                len(values.get((case, key, reference), [])))
            lines.append(ROW % (case, key, show(q), spread(case, key, "quillmark"), show(r),
                                spread(case, key, reference), ratio, rounds, counts))


lines = []
pinnings = sorted({run["pinning"] for run in runs if run.get("pinning")})
notes = []
if notes_path and os.path.exists(notes_path):
    with open(notes_path) as f:
        notes = [line.rstrip() for line in f if line.strip()]
if not any(note.startswith("pinning:") for note in notes):
    notes[:0] = ["pinning: " + pinning for pinning in pinnings]
for note in notes:
    lines.append(note)
if notes:
    lines.append("")
table("Quillmark against mosquitto", "mosquitto", "mosquitto", cases, 2)
# The reference row: the same broker with function entry and exit compiled out, for the cases that ran it.
REFERENCE = "quillmark-untraced"
traced_cases = [case for case in cases if any(broker == REFERENCE for (c, _, broker) in values if c == case)]
if traced_cases:
    lines.append("")
    table("Call tracing's cost: Quillmark against the same broker built with entry and exit compiled out",
          REFERENCE, "untraced", traced_cases, 3)
valid = [run for run in runs if run.get("valid")]
lines.append("")
lines.append("Medians of the valid runs with their spread (min..max; how many: quillmark+other); ratio = quillmark /")
lines.append("other of the medians, rounds = the median of the per-round ratios (above 1 is better for rates, below 1")
lines.append("for latencies, losses, memory and system calls). %d runs, %d valid." % (len(runs), len(valid)))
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
