#!/usr/bin/python3
"""A part of the real-kernel lane in one guest boot: a case script of this
folder run in the guest (pointer_cases.py, helper_cases.py), its rows
coming back as this test's output.

    lane_test.py --cache DIR --work DIR [--share DIR]... [--memory MB] [--cpus N] [--gpu] SCRIPT [ARGS...]

--gpu gives the guest a DRM device to render on (kernel.GPU).

The script gets ARGS and --logs WORK/logs; its rows are the marked lines
"case NAME: pass|FAIL — …". Exits with 77 (skipped) where QEMU cannot run
here, 1 when a row failed, the script failed or no row came.
"""

import argparse
import shlex
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import kernel  # noqa: E402
from guest import SKIP, Guest, unavailable  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cache", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--memory", type=int, default=1536)
    parser.add_argument("--cpus", type=int, default=1)
    parser.add_argument("--timeout", type=int, default=900)
    parser.add_argument("--share", action="append", default=[],
                        help="a folder the script needs, shared read-only (the checkout, the build tree)")
    parser.add_argument("--gpu", action="store_true")
    parser.add_argument("script")
    parser.add_argument("args", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    reason = unavailable()
    if reason:
        print(f"skipped: {reason}", file=sys.stderr)
        sys.exit(SKIP)
    work = Path(args.work).resolve()
    script = shlex.join(["/usr/bin/python3", str(HERE / args.script), *args.args,
                         "--logs", str(work / "logs")]) + "\n"
    result = Guest(args.cache, work, args.memory, args.cpus, args.share,
                   kernel.GPU if args.gpu else ()).run(script, args.timeout, echo=print)
    rows = [line for line in result.lines if line.startswith("case ")]
    failed = [line for line in rows if ": FAIL" in line]
    print(f"guest run: {result.seconds:.1f} s; rows: {len(rows) - len(failed)} pass,"
          f" {len(failed)} fail; guest status {result.status}; console in {work}/console.log")
    if result.status != 0:
        print("\n".join(result.console.splitlines()[-60:]))
    sys.exit(0 if result.status == 0 and rows and not failed else 1)


if __name__ == "__main__":
    main()
