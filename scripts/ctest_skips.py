#!/usr/bin/env python3
"""Prints each skipped test of a CTest JUnit report (ctest --output-junit)
with the reason it gave: a CTest test that is a case, skipped as a whole, or
each skipped case in the output of a shard of a program's cases.
Usage: scripts/ctest_skips.py JUNIT-FILE"""
import sys
import xml.etree.ElementTree as ET


def skips(junit):
    for case in ET.parse(junit).getroot().iter("testcase"):
        out = (case.findtext("system-out") or "").splitlines()
        if case.get("status") == "notrun":
            reason = next((out[i + 1] for i, line in enumerate(out[:-1]) if line.endswith(": Skipped")),
                          "(no reason given)")
            yield case.get("name"), reason
        elif ".shard_" in case.get("name"):
            name = None
            for i, line in enumerate(out[:-1]):
                if line.startswith("[ RUN      ] "):
                    name = line[len("[ RUN      ] "):]
                elif line.endswith(": Skipped") and name:
                    yield name, out[i + 1]


if __name__ == "__main__":
    count = 0
    for name, reason in skips(sys.argv[1]):
        print(f"skipped: {name}: {reason}")
        count += 1
    print(f"{count} skipped")
