"""Tests that need the desktop to cast its screen, run apart from the others
so that CTest can report them skipped where the desktop cannot cast here
while the rest still runs. KWin 6 casts only while it composites with
OpenGL, which its virtual backend does only where it finds a DRM device.

    @needs_screencast
    def test_...(self): ...

    run_tests(argv, part, lambda: unavailable_on(make_desktop))

part is None (every test), "screencast" (only the marked ones) or "rest"
(the others); unavailable() says why the desktop cannot cast, or None. With
"screencast" and a reason, the script prints it and exits with SKIP (77),
which CTest's SKIP_RETURN_CODE turns into a skipped test.
"""

import sys
import unittest

SKIP = 77
PARTS = ("screencast", "rest")


def needs_screencast(test):
    test.needs_screencast = True
    return test


class PartLoader(unittest.TestLoader):
    def __init__(self, part):
        super().__init__()
        self.part = part

    def getTestCaseNames(self, test_case_class):
        names = super().getTestCaseNames(test_case_class)
        if self.part is None:
            return names
        return [name for name in names
                if getattr(getattr(test_case_class, name), "needs_screencast", False)
                == (self.part == "screencast")]


def run_tests(argv, part, unavailable):
    if part == "screencast":
        reason = unavailable()
        if reason:
            print(f"skipped: {reason}", file=sys.stderr)
            sys.exit(SKIP)
    unittest.main(module="__main__", argv=argv, testLoader=PartLoader(part), verbosity=2)



def unavailable_on(make_desktop):
    """Why a desktop made by make_desktop() cannot cast its screen, or None."""
    with make_desktop() as desktop:
        return desktop.screencast_unavailable()
