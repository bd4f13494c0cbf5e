"""The check behind the tables of refusals: each error has its class and code, names what it must, and ends on the
library's own message where a row gives one."""
import pytest


def assert_refused(call, cls, code, names, own):
    with pytest.raises(cls) as info:
        call()
    error = info.value
    assert error.code == code
    for name in names:
        assert name in error.message, (name, error.message)
    if own is not None:
        assert error.message.endswith(own), error.message
