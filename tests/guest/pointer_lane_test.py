#!/usr/bin/python3
"""The real-kernel lane for the pointer devices: one guest boot runs the
table of cases of pointer_cases.py (the package's udev rule under udevd,
then the helper's input layer on uinput devices) and the rows come back as
the test's output.

    pointer_lane_test.py --probe PROGRAM --rule RULES_FILE --cache DIR --work DIR

Exits with 77 (skipped) where QEMU cannot run here.
"""

import argparse
import shlex
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from guest import SKIP, Guest, unavailable  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    for name in ("probe", "rule", "cache", "work"):
        parser.add_argument(f"--{name}", required=True)
    args = parser.parse_args()
    reason = unavailable()
    if reason:
        print(f"skipped: {reason}", file=sys.stderr)
        sys.exit(SKIP)
    work = Path(args.work).resolve()
    script = shlex.join(["/usr/bin/python3", str(HERE / "pointer_cases.py"),
                         "--probe", str(Path(args.probe).resolve()),
                         "--rule", str(Path(args.rule).resolve()), "--logs", str(work / "logs")]) + "\n"
    result = Guest(args.cache, work).run(script, timeout=900, echo=print)
    rows = [line for line in result.lines if line.startswith("case ")]
    failed = [line for line in rows if ": FAIL" in line]
    print(f"guest boot and cases: {result.seconds:.1f} s; rows: {len(rows) - len(failed)} pass,"
          f" {len(failed)} fail; guest status {result.status}; console in {work}/console.log")
    if result.status is None or not rows:
        print(result.console[-6000:])
    sys.exit(0 if result.status == 0 and rows and not failed else 1)


if __name__ == "__main__":
    main()
