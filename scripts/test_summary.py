#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The summary of a test run from ctest's JUnit file, for ./check.

   test_summary.py FILE.xml

Prints one line of counts, then a line for each skipped test with the reason
it gave, then each failed test's output whole. Exits 1 when a test failed.
"""
import sys
import xml.etree.ElementTree as ElementTree


def skipReason(output):
    """What a skipped test said of why: GoogleTest's message after
    'Skipped', a script's 'skipped: ...' line, or its last line."""
    lines = [line.strip() for line in output.splitlines()]
    for i, line in enumerate(lines):
        if line.endswith(": Skipped"):
            said = []
            for rest in lines[i + 1:]:
                if rest.startswith("[  SKIPPED ]"):
                    break
                if rest:
                    said.append(rest)
            if said:
                return " ".join(said)
    for line in lines:
        if line.startswith("skipped: "):
            return line[len("skipped: "):]
    said = [line for line in lines if line and not line.startswith("[  SKIPPED ]")]
    return said[-1] if said else "it gave no reason"


def summary(root):
    """The lines to print, and whether every test that ran passed."""
    passed, skipped, failed = [], [], []
    for case in root.iter("testcase"):
        name = case.get("name", "?")
        output = case.findtext("system-out") or ""
        if case.find("skipped") is not None or case.get("status") == "notrun":
            skipped.append((name, skipReason(output)))
        elif case.find("failure") is not None or case.get("status") == "fail":
            failed.append((name, output))
        else:
            passed.append(name)
    counts = [f"{len(passed)} test{'' if len(passed) == 1 else 's'} passed"]
    if failed:
        counts.append(f"{len(failed)} failed")
    if skipped:
        counts.append(f"{len(skipped)} skipped")
    lines = [", ".join(counts)]
    lines += [f"  skipped {name}: {reason}" for name, reason in skipped]
    for name, output in failed:
        lines.append(f"--- {name} failed; its output:")
        lines.append(output.rstrip("\n"))
    if failed:
        lines.append("--- failed: " + " ".join(name for name, _ in failed))
    return lines, not failed


def main():
    if len(sys.argv) != 2:
        print("usage: test_summary.py FILE.xml", file=sys.stderr)
        return 2
    try:
        root = ElementTree.parse(sys.argv[1]).getroot()
    except (OSError, ElementTree.ParseError) as error:
        print(f"test_summary.py: cannot read {sys.argv[1]}: {error}", file=sys.stderr)
        return 1
    lines, allPassed = summary(root)
    print("\n".join(lines))
    return 0 if allPassed else 1


if __name__ == "__main__":
    sys.exit(main())
