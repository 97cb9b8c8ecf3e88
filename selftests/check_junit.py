#!/usr/bin/env python3
"""Parses the suite's JUnit reports with a real XML parser.

Usage: check_junit.py SUITE_WITH_FAKE SUITE_WITH_REFERENCE WORKDIR FAKE_QUORL

TROV_EMULATOR, when set, is the command the suites run under (Wine, for a
cross build).

The failing run's evidence holds NUL, ESC, other control bytes, ill-formed
UTF-8 and markup; the XML must stay well-formed and keep the rest verbatim.
Each report names the tool it ran against (FAKE_QUORL, for the first).
"""
import os
import shlex
import subprocess
import sys
import xml.etree.ElementTree as ET

fake, reference, work, fake_quorl = sys.argv[1:5]
emulator = shlex.split(os.environ.get("TROV_EMULATOR", ""))
os.makedirs(work, exist_ok=True)
# The suites make their homes, and sweep, in a directory of this check's own.
os.makedirs(os.path.join(work, "tmp"), exist_ok=True)
os.environ["TMPDIR"] = os.path.join(work, "tmp")
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def cases(root):
    suite = root.find("testsuite")
    return suite, {c.get("name"): c for c in suite.findall("testcase")}


# A failing run, as a document on stdout.
env = dict(os.environ, FAKE_QUORL_MODE="control-bytes")
run = subprocess.run(emulator + [fake, "--format", "junit"], env=env, capture_output=True)
check(run.returncode == 101, f"failing run exited {run.returncode}")
root = ET.fromstring(run.stdout)
suite, by_name = cases(root)
check(suite.get("tests") == "4" and suite.get("failures") == "4", f"counts: {suite.attrib}")
velin = by_name["rejects_velin_wrapper_agent_type"].find("failure")
check(velin is not None, "velin test has no failure element")
text = velin.text or ""
check("velin-wrapper session must NOT emit <trov-live-auto-pick>; got stdout:\n" in text, "message lost: " + text)
check("NUL\\u{0} ESC\\u{1b}[31m ill\ufffd <trov-live-auto-pick> & </failure>\n" in text, "evidence not verbatim: " + repr(text))
check(velin.get("message") == "velin-wrapper session must NOT emit <trov-live-auto-pick>; got stdout:",
      "message attribute: " + repr(velin.get("message")))
check(by_name["rejects_velin_wrapper_agent_type"].get("file") == "tests/auto_pick_integration.cpp", "file attribute")
# The tool, as the suite was built with it (a cross build's has its drive in front).
tools = [p.get("value") for p in suite.findall("properties/property") if p.get("name") == "quorl"]
check(len(tools) == 1 and tools[0].endswith(fake_quorl), f"quorl property: {tools}, not {fake_quorl}")

# A first line holding quotes, markup and a tab, as the message attribute.
markup_env = dict(os.environ, FAKE_QUORL_MODE="markup-exit")
run = subprocess.run(emulator + [fake, "--format", "junit"], env=markup_env, capture_output=True)
check(run.returncode == 101, f"markup run exited {run.returncode}")
try:
    _, by_name = cases(ET.fromstring(run.stdout))
    clean = by_name["emits_auto_pick_on_clean_startup"].find("failure")
    check(clean is not None and clean.get("message") ==
          "quorl plugin-session-start exited non-zero: status=exit status: 2 stderr=said \"no\" & <left> 'x'\tend",
          "markup message attribute: " + repr(clean is not None and clean.get("message")))
except ET.ParseError as e:
    check(False, f"a first line with markup makes the document malformed: {e}")

# The same run written to a file while the console keeps the human report.
path = os.path.join(work, "failing.xml")
run = subprocess.run(emulator + [fake, "--junit", path], env=env, capture_output=True)
check(b"test result: FAILED." in run.stdout, "console report missing with --junit")
suite, _ = cases(ET.parse(path).getroot())
check(suite.get("failures") == "4", "file report counts")

# A passing run.
path = os.path.join(work, "passing.xml")
run = subprocess.run(emulator + [reference, "--junit", path], capture_output=True)
check(run.returncode == 0, f"reference run exited {run.returncode}")
suite, by_name = cases(ET.parse(path).getroot())
check(suite.get("tests") == "4" and suite.get("failures") == "0", f"passing counts: {suite.attrib}")
check(all(c.find("failure") is None for c in by_name.values()), "a passing case carries a failure")

for f in failures:
    print("FAIL:", f)
print(f"{len(failures)} failed" if failures else "junit reports are well-formed")
sys.exit(1 if failures else 0)
