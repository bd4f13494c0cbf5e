import marivel


def test_module_imports_with_all():
    assert isinstance(marivel.__all__, list)
