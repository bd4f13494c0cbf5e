"""Loaded by every Python child of a test while MARIVEL_NEEDS_REPORT is set (conftest puts this directory on the
children's path): the child keeps the memory needs its valuations state and, on exit, appends the largest to the
report under the test that started it."""
import atexit
import json
import os

REPORT = os.environ.get("MARIVEL_NEEDS_REPORT")
TEST = os.environ.get("MARIVEL_NEEDS_TEST", "")


def report(testing):
    needs = testing.memory_needs()
    if needs:
        what, need = max(needs, key=lambda n: n[1])
        with open(REPORT, "a") as f:
            f.write(json.dumps({"test": TEST + " (child)", "what": what, "bytes": need}) + "\n")


if REPORT:
    try:
        import marivel
        testing = marivel._testing
    except (ImportError, AttributeError):
        testing = None
    if testing is not None:
        testing.keep_memory_needs(True)
        atexit.register(report, testing)
