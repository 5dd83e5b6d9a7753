#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The scenario table, run inside the test VM (tests/vm/run.sh boots it):
drovoWii under test against the real hid-wiimote, driven by a remote on
/dev/uhid, and the real rfcomm tty, whose far end is an RFCOMM socket on
btvirt's other controller. Each row (rows.py) checks the bytes on the
robot's wire and drovoWii's console lines on a bed of its own (testbed.py);
a few rows measure the kernel instead.

argv[1] is BUILD[:ROW,ROW...[:SEED]]: the build directory holding drovoWii,
and the rows to run in the order named (all when none are named), shuffled
with SEED when one is given. The table and the measurements go to
/run/vmtest/report (the results share), each row's wires and consoles to
/run/vmtest/ROW.log. Exits 0 when every row passed.
"""
import os
import random
import sys
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rows import EXPECTED_TO_FAIL, ROWS  # noqa: E402
from testbed import RESULTS, Bed, Failure, Testbed  # noqa: E402
from vmkit import now  # noqa: E402


def main():
    build, _, rest = sys.argv[1].partition(":")
    names, _, seed = rest.partition(":")
    wanted = [n for n in names.split(",") if n]
    known = {r[0]: r for r in ROWS}
    unknown = set(wanted) - set(known)
    if unknown:
        print("scenarios: no rows named %s" % sorted(unknown), flush=True)
        return 2
    order = [known[n] for n in wanted] if wanted else list(ROWS)
    if seed:
        random.Random(seed).shuffle(order)
    report = open(RESULTS + "/report", "w", buffering=1)

    def say(text):
        report.write(text + "\n")
        print(text, flush=True)

    say("kernel %s; rows in the order %s" % (os.uname().release, ",".join(r[0] for r in order)))
    tb = Testbed(build)
    failed = 0
    for name, what, fn in order:
        t = now()
        bed = None
        try:
            bed = Bed(tb, name)
            fn(bed)
            verdict = "pass"
        except Failure as e:
            verdict, failed = "FAIL: %s" % e, failed + 1
        except Exception:
            verdict, failed = "FAIL: %s" % traceback.format_exc().strip().splitlines()[-1], failed + 1
            traceback.print_exc()
        if bed:
            try:
                bed.cleanup()
            except Exception:
                traceback.print_exc()
                if verdict == "pass":
                    verdict, failed = "FAIL: its cleanup: %s" % traceback.format_exc().strip().splitlines()[-1], failed + 1
            bed.log()
        if name in EXPECTED_TO_FAIL:
            if verdict == "pass":
                verdict = "pass, though expected to fail: take it out of EXPECTED_TO_FAIL"
            else:
                failed -= 1
                verdict = "expected to fail (%s): %s" % (EXPECTED_TO_FAIL[name], verdict)
        say("%-26s %-56s %5.1f s  %s" % (name, what, now() - t, verdict))
    for note in tb.notes:
        say("measured: " + note)
    say("rows failed: %d" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
