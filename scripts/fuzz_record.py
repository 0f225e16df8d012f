#!/usr/bin/env python3
"""Sums fuzz/record.tsv per target and prints the table of docs/fuzzing.md ("Record").

A run counts as "on the current code" when its commit descends from (or is) the target's entry
in fuzz/cutoffs.tsv: the last commit that changed what the target drives (its harness and the
library code it reaches). Edit that file whenever such a commit lands, so that the target runs
again.

    python3 scripts/fuzz_record.py
"""
import csv
import os
import subprocess
import sys

GOAL = 10_000_000


def descends(commit, ancestor, cache={}):
    key = (commit, ancestor)
    if key not in cache:
        cache[key] = subprocess.run(
            ["git", "merge-base", "--is-ancestor", ancestor, commit],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    return cache[key]


def main():
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    with open("fuzz/cutoffs.tsv", newline="") as f:
        cutoffs = [row for row in csv.reader(f, delimiter="\t")
                   if row and not row[0].startswith("#")]
    with open("fuzz/record.tsv", newline="") as f:
        runs = list(csv.DictReader(f, delimiter="\t"))
    print("| Target | All runs | On the current code (since) | Left to 10^7 | "
          "Last rate (runs/s) | Last coverage | Findings (all runs) |")
    print("|---|---|---|---|---|---|---|")
    for target, cutoff, *_ in cutoffs:
        mine = [r for r in runs if r["target"] == target]
        current = [r for r in mine if descends(r["commit"], cutoff)]
        done = sum(int(r["executions"]) for r in current)
        last = current[-1] if current else (mine[-1] if mine else None)
        findings = sum(int(r["findings"]) for r in mine)
        print(f"| `{target}` | {sum(int(r['executions']) for r in mine):,} | "
              f"{done:,} ({cutoff}) | {max(0, GOAL - done):,} | "
              f"{format(int(last['rate_per_s']), ',') if last else '-'} | "
              f"{last['coverage'] if last else '-'} | "
              f"{findings} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
