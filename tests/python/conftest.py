import pytest

import marivel


@pytest.fixture
def hooks():
    """Native test hooks; present in builds configured with the C++ tests (tools/test.sh)."""
    testing = getattr(marivel, "_testing", None)
    if testing is None:
        pytest.fail("marivel was built without test hooks; build with -DMARIVEL_BUILD_TESTS=ON")
    return testing
