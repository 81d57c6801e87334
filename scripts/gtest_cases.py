#!/usr/bin/env python3
"""Prints the GoogleTest suites that passed and their cases, from the JSON
results the suites' ctest entries leave in a folder: "<suites> <cases>".
Usage: gtest_cases.py <folder> [ctest log]. A suite that ctest failed (a
leak found at its exit, say, after GoogleTest wrote its results) counts
neither as a suite nor with its cases."""
import glob
import json
import os
import re
import sys

failed = set()
if len(sys.argv) > 2:
    with open(sys.argv[2], errors="replace") as log:
        # ctest's closing list: "<tab>  7 - CandInServer (Failed)"
        failed = {m.group(1).replace("/", "_") for m in re.finditer(r"^\s+\d+ - (\S+) \(", log.read(), re.M)}

suites = cases = 0
for name in glob.glob(os.path.join(sys.argv[1], "*.json")):
    # <program>.<suite>.json
    if os.path.basename(name)[:-len(".json")].split(".", 1)[-1] in failed:
        continue
    try:
        with open(name) as f:
            result = json.load(f)
    except (OSError, ValueError):
        continue  # a suite that died while writing failed in ctest anyway
    if result.get("failures", 0) == 0 and result.get("errors", 0) == 0:
        suites += 1
        cases += result.get("tests", 0)
print(suites, cases)
