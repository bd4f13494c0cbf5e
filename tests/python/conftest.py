import json
import os

import pytest

import marivel

# Opt-in: with MARIVEL_NEEDS_REPORT naming a file, every test appends to it (one JSON line) the largest memory need
# a valuation of its own process stated to the memory check, and each Python child it starts the largest of its own
# (through needs_report/sitecustomize.py), so that a whole run shows which tests would depend on the memory free at
# the time (needs under the check's floor are kept too).
NEEDS_REPORT = os.environ.get("MARIVEL_NEEDS_REPORT")
if NEEDS_REPORT:
    site = os.path.join(os.path.dirname(os.path.abspath(__file__)), "needs_report")
    os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (site, os.environ.get("PYTHONPATH")) if p)


@pytest.fixture
def hooks():
    """Native test hooks; present in builds configured with the C++ tests (tools/test.sh)."""
    testing = getattr(marivel, "_testing", None)
    if testing is None:
        pytest.fail("marivel was built without test hooks; build with -DMARIVEL_BUILD_TESTS=ON")
    return testing


@pytest.fixture(autouse=NEEDS_REPORT is not None)
def largest_memory_need(request):
    testing = getattr(marivel, "_testing", None)
    if testing is None:
        pytest.fail("MARIVEL_NEEDS_REPORT needs the test hooks; build with -DMARIVEL_BUILD_TESTS=ON")
    os.environ["MARIVEL_NEEDS_TEST"] = request.node.nodeid
    testing.keep_memory_needs(True)
    yield
    needs = testing.memory_needs()
    testing.keep_memory_needs(False)
    what, need = max(needs, key=lambda n: n[1]) if needs else ("", 0.0)
    with open(NEEDS_REPORT, "a") as f:
        f.write(json.dumps({"test": request.node.nodeid, "what": what, "bytes": need}) + "\n")
