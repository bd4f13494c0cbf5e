"""SnapshotSelectionRule, MarketSnapshot, SnapshotSelector and MarketSnapshotStore."""
import json
import math
import os

import pytest

import marivel

M = marivel
R = M.SnapshotSelectionRule
QUOTES = {"reference_date": "2025-03-10",
          "quotes": {"ois_EUR_ESTR_1Y": {"details": {"identifier": "ois_EUR_ESTR_1Y", "instrument": "OIS",
                                                     "market_index": "ESTR", "tenor": "1Y", "currency": "EUR"},
                                         "levels": {"mid": 0.025}}}}
KEYS = ["timestamp", "quotes", "fx", "curves", "credit_curves", "volatility_surfaces", "volatility_cubes",
        "simulations", "pricers", "base_currency", "base_index"]


def snap(timestamp, **extra):
    out = {"timestamp": timestamp, "quotes": QUOTES, "base_currency": "EUR", "base_index": "ESTR"}
    out.update(extra)
    return M.MarketSnapshot.from_dict(out)


def nine_and_eleven():
    store = M.MarketSnapshotStore()
    store.insert(snap("2025-03-10T11:00:00Z"))
    store.insert(snap("2025-03-10T09:00:00Z"))
    return store


def test_rule_members():
    assert (int(R.Exact), int(R.Closest), int(R.Previous)) == (0, 1, 2)
    assert R.Closest == 1 and 1 == R.Closest and R.Previous != 1 and R.Closest == R.Closest
    assert R.Closest != R.Exact and R.Closest != "Closest"
    assert (str(R.Exact), repr(R.Previous)) == ("SnapshotSelectionRule.Exact", "SnapshotSelectionRule.Previous")
    assert R.Closest is R.Closest
    with pytest.raises(TypeError):
        {R.Closest}
    with pytest.raises(TypeError):
        R.Exact < R.Closest
    with pytest.raises(TypeError):
        R()


@pytest.mark.parametrize("rule,expected", [
    (None, R.Previous), (R.Exact, R.Exact), ("CLOSEST", R.Closest), ("exact", R.Exact), ("Previous", R.Previous),
])
def test_selector_rules(rule, expected):
    s = M.SnapshotSelector("2025-03-10T10:00:00Z", rule)
    assert s.rule is expected
    assert s.level is M.Level.Mid and s.timestamp == M.DateTime.parse("2025-03-10T10:00:00Z")
    assert s.to_dict() == {"timestamp": "2025-03-10T10:00:00+00:00", "rule": expected.__str__().split(".")[1],
                           "level": "Mid"}
    assert dict(s) == s.to_dict() and s.keys() == ["timestamp", "rule", "level"]


def test_selector_refusals():
    with pytest.raises(M.MarivelValueError) as info:
        M.SnapshotSelector("2025-03-10T10:00:00Z", "nearest")
    assert info.value.code == "invalid_value" and "Expected Exact, Closest, or Previous" in info.value.message
    with pytest.raises(M.MarivelTypeError):
        M.SnapshotSelector("2025-03-10T10:00:00Z", 1)
    assert M.SnapshotSelector("2025-03-10T10:00:00Z", level="bid").level is M.Level.Bid
    with pytest.raises(M.MarivelError):
        M.SnapshotSelector("not a time")


@pytest.mark.parametrize("at,rule,chosen", [
    ("10:00", R.Previous, "09:00"), ("10:00", R.Closest, "09:00"), ("10:00", R.Exact, None),
    ("10:30", R.Previous, "09:00"), ("10:30", R.Closest, "11:00"), ("10:30", R.Exact, None),
    ("08:00", R.Previous, None), ("08:00", R.Closest, "09:00"), ("08:00", R.Exact, None),
    ("11:00", R.Exact, "11:00"), ("12:00", R.Closest, "11:00"),
])
def test_selection(at, rule, chosen):
    store = nine_and_eleven()
    selector = M.SnapshotSelector(f"2025-03-10T{at}:00Z", rule)
    if chosen is None:
        with pytest.raises(M.MarivelError) as info:
            store.select(selector)
        e = info.value
        assert e.code == "not_found" and e.operation == "MarketSnapshotStore.select"
        assert f"No market snapshot for 2025-03-10T{at}:00+00:00 using {str(rule).split('.')[1]}" in e.message
    else:
        got = store.select(selector)
        assert type(got) is M.MarketSnapshot
        assert got.timestamp == M.DateTime.parse(f"2025-03-10T{chosen}:00Z")


# Snapshots in the leap second and at the next day's midnight: a request 0.1 s into the leap second is 0.9 s
# before midnight, so the leap second's own snapshot is the closer.
@pytest.mark.parametrize("at,rule,chosen", [
    ("2016-12-31T23:59:60.1Z", R.Closest, "2016-12-31T23:59:60Z"),
    ("2016-12-31T23:59:60.5Z", R.Closest, "2016-12-31T23:59:60Z"),  # a tie goes to the earlier
    ("2016-12-31T23:59:60.7Z", R.Closest, "2017-01-01T00:00:00Z"),
    ("2016-12-31T23:59:60.7Z", R.Previous, "2016-12-31T23:59:60Z"),
    ("2016-12-31T23:59:60Z", R.Exact, "2016-12-31T23:59:60Z"),
    ("2016-12-31T23:59:60.7Z", R.Exact, None),
    ("2016-12-31T23:59:59.5Z", R.Closest, "2016-12-31T23:59:60Z"),
    ("2017-01-01T00:00:00.2Z", R.Closest, "2017-01-01T00:00:00Z"),
])
def test_selection_around_a_leap_second(at, rule, chosen):
    store = M.MarketSnapshotStore()
    store.insert(snap("2017-01-01T00:00:00Z"))
    store.insert(snap("2016-12-31T23:59:60Z"))
    if chosen is None:
        with pytest.raises(M.MarivelError) as info:
            store.select(M.SnapshotSelector(at, rule))
        assert info.value.code == "not_found"
    else:
        got = store.select(M.SnapshotSelector(at, rule))
        assert got.timestamp == M.DateTime.parse(chosen) and str(got.timestamp) == str(M.DateTime.parse(chosen))


def test_snapshot_members():
    s = snap("2025-03-10T09:00:00Z", fx=[{"base": "EUR", "quote": "USD", "rate": 1.08}])
    d = s.to_dict()
    assert list(d) == KEYS and s.keys() == KEYS and dict(s) == d
    assert d["fx"] == [{"base": "EUR", "quote": "USD", "rate": 1.08}]
    assert s["base_index"] == "ESTR"
    with pytest.raises(KeyError):
        s["nope"]
    assert repr(s).startswith("MarketSnapshot(timestamp='2025-03-10T09:00:00+00:00', quotes=")
    assert s.reference_date == M.Date(2025, 3, 10)
    assert s.quotes.value("ois_EUR_ESTR_1Y") == 0.025 and s.quotes.reference_date == M.Date(2025, 3, 10)
    assert M.MarketSnapshot.from_dict(d).to_dict() == d
    with pytest.raises(TypeError):
        M.MarketSnapshot()
    with pytest.raises(M.MarivelValueError) as info:
        M.MarketSnapshot.from_dict(dict(d, timestamp=42))
    assert info.value.code == "deserialization" and info.value.path == "timestamp"


def test_store_insert_and_argument_refusals():
    store = nine_and_eleven()
    assert [str(t) for t in store.timestamps] == ["2025-03-10T09:00:00+00:00", "2025-03-10T11:00:00+00:00"]
    before = store.to_dict()
    other = snap("2025-03-10T09:00:00Z", base_index="SOFR", base_currency="USD")
    with pytest.raises(M.MarivelValueError) as info:
        store.insert(other)
    assert "Market snapshot already exists at 2025-03-10T09:00:00+00:00" in info.value.message
    assert store.to_dict() == before
    assert store.select(M.SnapshotSelector("2025-03-10T09:00:00Z", R.Exact))["base_index"] == "ESTR"
    for call, name in [(lambda: store.insert(other.to_dict()), "snapshot"),
                       (lambda: store.select("2025-03-10T09:00:00Z"), "selector"),
                       (lambda: store.to_json(b"archive.json"), "path")]:
        with pytest.raises(M.MarivelTypeError) as info:
            call()
        assert name in (info.value.path or "") + info.value.message
    with pytest.raises(TypeError):
        M.MarketSnapshotStore(1)


def test_dict_forms_and_archive(tmp_path):
    store = nine_and_eleven()
    d = store.to_dict()
    assert list(d) == ["snapshots"] and len(d["snapshots"]) == 2
    assert dict(store) == d and store.keys() == ["snapshots"]
    wrapped = M.MarketSnapshotStore.from_dict(d)
    bare = M.MarketSnapshotStore.from_dict(d["snapshots"])
    assert wrapped.to_dict() == bare.to_dict() == d

    path = tmp_path / "archive.json"
    assert store.to_json(str(path)) is None
    text = path.read_text(encoding="utf-8")
    loaded = json.loads(text)
    assert isinstance(loaded, list) and not text.endswith("\n") and text.startswith("[\n  {")
    again = M.MarketSnapshotStore.from_dict(loaded)
    assert again.timestamps == store.timestamps and again.to_dict() == d

    # a store that cannot be written leaves the existing archive as it was
    bad = snap("2025-03-11T00:00:00Z", pricers=[{
        "instrument_type": "SteppedCouponBond",
        "pricer": {"BackwardFourierEvolution": {"fourier_grid": {"points": 64, "standard_deviations": math.nan}}}}])
    store.insert(bad)
    with pytest.raises(M.MarivelError) as info:
        store.to_json(str(path))
    assert info.value.code == "serialization" and info.value.operation == "MarketSnapshotStore.to_json"
    assert path.read_text(encoding="utf-8") == text
    assert os.listdir(tmp_path) == ["archive.json"]
    with pytest.raises(M.MarivelIOError):
        nine_and_eleven().to_json(str(tmp_path / "missing" / "a.json"))

    # written through a link to its target, with the target's permissions; a FIFO is not replaced
    link, target, fifo = tmp_path / "link.json", tmp_path / "private.json", tmp_path / "fifo"
    target.write_text("old")
    target.chmod(0o600)
    link.symlink_to(target.name)
    nine_and_eleven().to_json(str(link))
    assert link.is_symlink() and target.read_text(encoding="utf-8") == text
    assert target.stat().st_mode & 0o777 == 0o600
    os.mkfifo(fifo)
    with pytest.raises(M.MarivelIOError) as info:
        nine_and_eleven().to_json(str(fifo))
    assert info.value.message == f"I/O error: cannot write the archive to {fifo}: not a regular file"
    assert sorted(os.listdir(tmp_path)) == ["archive.json", "fifo", "link.json", "private.json"]

    twice = [d["snapshots"][0], d["snapshots"][0]]
    with pytest.raises(M.MarivelValueError) as info:
        M.MarketSnapshotStore.from_dict(twice)
    assert "Market snapshot already exists at" in info.value.message
