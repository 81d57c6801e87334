#!/usr/bin/env python3
"""Prints the GoogleTest suites that passed and their cases, from the JSON
results the suites' ctest entries leave in a folder: "<suites> <cases>"."""
import glob
import json
import os
import sys

suites = cases = 0
for name in glob.glob(os.path.join(sys.argv[1], "*.json")):
    try:
        with open(name) as f:
            result = json.load(f)
    except (OSError, ValueError):
        continue  # a suite that died while writing failed in ctest anyway
    if result.get("failures", 0) == 0 and result.get("errors", 0) == 0:
        suites += 1
        cases += result.get("tests", 0)
print(suites, cases)
