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
which CTest's SKIP_RETURN_CODE turns into a skipped test. Where the
desktop is known to cast (VORN_SCREENCAST_REQUIRED set, as in the guest)
nothing is asked first: a desktop that cannot cast fails the tests.

With VORN_TEST_ROWS naming a file, each test's outcome is added to it as a
line "NAME<tab>ok|FAIL|ERROR|skipped", for a runner that reports them.
"""

import os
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


class RowResult(unittest.TextTestResult):
    """Adds each test's outcome to the VORN_TEST_ROWS file; a test with a
    failed subtest counts as failed."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.failed_subtests = set()

    def row(self, test, outcome):
        with open(os.environ["VORN_TEST_ROWS"], "a") as rows:
            rows.write(f"{test.id().rsplit('.', 1)[-1]}\t{outcome}\n")

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        if err is not None:
            self.failed_subtests.add(test.id())

    def stopTest(self, test):
        super().stopTest(test)
        if test.id() in self.failed_subtests:
            self.row(test, "FAIL")

    def addSuccess(self, test):
        super().addSuccess(test)
        if test.id() not in self.failed_subtests:
            self.row(test, "ok")

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self.row(test, "FAIL")

    def addError(self, test, err):
        super().addError(test, err)
        self.row(test, "ERROR")

    def addSkip(self, test, reason):
        super().addSkip(test, reason)
        self.row(test, f"skipped: {reason}")


def run_tests(argv, part, unavailable):
    if part == "screencast" and not os.environ.get("VORN_SCREENCAST_REQUIRED"):
        reason = unavailable()
        if reason:
            print(f"skipped: {reason}", file=sys.stderr)
            sys.exit(SKIP)
    runner = unittest.TextTestRunner(
        verbosity=2, resultclass=RowResult if os.environ.get("VORN_TEST_ROWS") else None)
    unittest.main(module="__main__", argv=argv, testLoader=PartLoader(part), testRunner=runner)



def unavailable_on(make_desktop):
    """Why a desktop made by make_desktop() cannot cast its screen, or None."""
    with make_desktop() as desktop:
        return desktop.screencast_unavailable()
