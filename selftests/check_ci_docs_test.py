#!/usr/bin/env python3
"""The CI docs check against copies of the tree with one fault each.

Usage: check_ci_docs_test.py SOURCE_DIR SUITE CMAKE CTEST

As check_docs_test.py does for the docs check: each case puts one fault in a
copy of the tree and expects exactly the problems it names
(selftests/docs_faults.py). The unchanged copy must have none.
TROV_EMULATOR: as for check_docs.py.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_ci_docs  # noqa: E402
import check_docs  # noqa: E402
from docs_faults import append, edit, run_cases  # noqa: E402

source, suite, cmake, ctest = sys.argv[1:5]
failures = []


CI = "docs/ci.md"
ALPINE_GITHUB = "install: apk add --no-cache bash git make cmake"
ALPINE_GITLAB = "    - apk add --no-cache bash git make cmake"

# (what the fault is, how to put it in, the problems it must cause)
CASES = [
    ("none", lambda root: None, []),
    ("the Alpine job's install line loses bash",
     lambda root: edit(root, CI, ALPINE_GITHUB, "install: apk add --no-cache git make cmake"),
     [r"^docs/ci\.md:\d+ \(job auto-pick, alpine\): the apk line lacks bash$"]),
    ("the Alpine job installs with sudo",
     lambda root: edit(root, CI, ALPINE_GITLAB, "    - sudo apk add --no-cache bash git make cmake"),
     [r"^docs/ci\.md:\d+ \(job auto-pick:alpine\): runs apk with sudo in a container"]),
    ("an install line asks for a package setup.sh does not name",
     lambda root: edit(root, CI, "brew install cmake ninja nlohmann-json\n", "brew install cmake ninja nlohmann-json ccache\n"),
     [r"^docs/ci\.md:\d+ \(job auto-pick, macos\): asks brew for ccache, which scripts/setup\.sh does not name$"]),
    ("setup.sh renames a package the install lines ask for",
     lambda root: edit(root, "scripts/setup.sh", "nlohmann-json3-dev ", "nlohmann-json-dev  "),
     [r"^docs/ci\.md:\d+ \(job (auto-pick, ubuntu|auto-pick:ubuntu)\): asks apt-get for nlohmann-json3-dev, which",
      r"^docs/ci\.md:\d+ \(job (auto-pick, ubuntu|auto-pick:ubuntu)\): the apt-get line lacks nlohmann-json-dev$"]),
    ("the upload takes the JUnit file from where ctest does not write it",
     lambda root: edit(root, CI, "          path: auto-pick-build/auto-pick.xml", "          path: auto-pick.xml"),
     [r"^docs/ci\.md:\d+ \(job auto-pick, \w+\): uploads auto-pick\.xml, which no step writes "
      r"\(they write auto-pick-build/auto-pick\.xml\)$"]),
    ("the upload runs only when the tests passed",
     lambda root: edit(root, CI, "      - uses: actions/upload-artifact@v4\n        if: always()\n",
                       "      - uses: actions/upload-artifact@v4\n"),
     [r"^docs/ci\.md:\d+ \(job auto-pick, \w+\): uploads the JUnit file only when every step before passed"]),
    ("GitLab keeps the JUnit file only when the job passed",
     lambda root: edit(root, CI, "    when: always\n", ""),
     [r"^docs/ci\.md:\d+ \(job auto-pick:\w+\): keeps the JUnit file only when the job passed"]),
    ("ctest without --output-on-failure",
     lambda root: edit(root, CI, "-L integration --output-on-failure --no-tests=error --output-junit auto-pick.xml\n  artifacts",
                       "-L integration --no-tests=error --output-junit auto-pick.xml\n  artifacts"),
     [r"^docs/ci\.md:\d+ \(job auto-pick:\w+\): runs ctest without --output-on-failure$"]),
    ("a ctest option misspelt",
     lambda root: edit(root, CI, "--output-junit auto-pick.xml\n      - uses", "--output-junitt auto-pick.xml\n      - uses"),
     [r"^docs/ci\.md:\d+ \(job auto-pick, \w+\): gives ctest --output-junitt, which its --help does not list$",
      r"^docs/ci\.md:\d+ \(job auto-pick, \w+\): uploads auto-pick-build/auto-pick\.xml, which no step writes"]),
    ("a cmake option misspelt",
     lambda root: edit(root, CI, "      - run: cmake --build auto-pick-build", "      - run: cmake --built auto-pick-build"),
     [r"^docs/ci\.md:\d+ \(job auto-pick, \w+\): gives cmake --built, which its --help does not list$"]),
    ("a -D names a variable the project lacks",
     lambda root: edit(root, CI, "-DTROV_BUILD_SELFTESTS=OFF -DTROV_BUILD_BENCHMARKS=OFF\n      - run",
                       "-DTROV_BUILD_SELFTEST=OFF -DTROV_BUILD_BENCHMARKS=OFF\n      - run"),
     [r"^docs/ci\.md:\d+ \(job auto-pick, \w+\): sets -DTROV_BUILD_SELFTEST, which is no cache variable",
      r"^docs/ci\.md:\d+: names TROV_BUILD_SELFTEST, which is no cache variable of the project$"]),
    ("the project renames a cache variable the docs set",
     lambda root: edit(root, "CMakeLists.txt", 'option(QUORL_BUILD_REFERENCE "', 'option(QUORL_BUILD_REFERENCE_TOOL "'),
     [r"^\S+:\d+ \(job [^)]+\): sets -DQUORL_BUILD_REFERENCE, which is no cache variable of the project$",
      r"^\S+:\d+: names QUORL_BUILD_REFERENCE, which is no cache variable of the project$"]),
    ("a suite option misspelt in a step that runs the suite",
     lambda root: edit(root, CI, "auto_pick_integration --no-tests=fail --junit", "auto_pick_integration --no-test=fail --junit"),
     [r"^docs/ci\.md:\d+: gives auto_pick_integration --no-test=fail, which its --help does not list$"]),
    ("a step runs a program nobody has",
     lambda root: edit(root, CI, "      - run: cmake --build auto-pick-build", "      - run: cmakee --build auto-pick-build"),
     [r"^docs/ci\.md:\d+ \(job auto-pick, \w+\): runs cmakee, which is neither the suite"]),
    ("a step runs a script the tree lacks; suite.sh's own option is its own",
     lambda root: append(root, CI, "\n```yaml\n- run: auto-pick-suite/scripts/suite.sh --quorl build/quorl --exact x\n"
                                   "- run: auto-pick-suite/scripts/nosuch.sh\n```\n"),
     [r"^docs/ci\.md:\d+: runs auto-pick-suite/scripts/nosuch\.sh, which the suite's tree does not have$"]),
    ("a block that does not parse",
     lambda root: append(root, CI, "\n```yaml\njobs:\n  a: [b\n```\n"),
     [r"^docs/ci\.md:\d+: the YAML does not parse"]),
    ("a job without runs-on, and a step both run and uses",
     lambda root: append(root, CI, "\n```yaml\njobs:\n  bare:\n    steps:\n      - run: make quorl\n"
                                   "        uses: actions/checkout@v4\n```\n"),
     [r"^docs/ci\.md:\d+ \(job bare\): has no runs-on$",
      r"^docs/ci\.md:\d+ \(job bare\): has a step that is not one run or one uses"]),
    ("a GitLab job without a script",
     lambda root: edit(root, CI, "auto-pick:macos:\n  extends: .auto-pick\n", "auto-pick:macos:\n"),
     [r"^docs/ci\.md:\d+ \(job auto-pick:macos\): has no script$"]),
    ("a set(... CACHE) in a cmake block names a variable the project lacks",
     lambda root: edit(root, CI, 'set(TROV_BUILD_BENCHMARKS OFF CACHE', 'set(TROV_BUILD_BENCHMARK OFF CACHE'),
     [r"^docs/ci\.md:\d+: names TROV_BUILD_BENCHMARK, which is no cache variable of the project$"]),
]

help_text = check_docs.suite_help(suite)
cmake_help = (check_ci_docs.program_help(cmake, "--help") + check_ci_docs.program_help(cmake, "--build") +
              check_ci_docs.program_help(cmake, "--install"))
ctest_help = check_ci_docs.program_help(ctest, "--help")
failures += run_cases(source, CASES, lambda root, _: check_ci_docs.problems(root, help_text, cmake_help, ctest_help))

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
