"""Market-snapshot dict forms and the snapshot archive read and written from Python (through the private test
hooks until the snapshot classes exist)."""
import dataclasses
import json
import math
import os

import pytest

import marivel

probe = marivel._snapshot_probe

QUOTES = {"reference_date": "2025-03-10", "quotes": {}}


def snap(timestamp, **extra):
    out = {"timestamp": timestamp, "quotes": QUOTES, "base_currency": "EUR", "base_index": "ESTR"}
    out.update(extra)
    return out


def failure(call, *args):
    with pytest.raises(marivel.MarivelError) as info:
        call(*args)
    return info.value


@dataclasses.dataclass
class Fx:
    base: str
    quote: str
    rate: float


def test_snapshot_reads_with_defaults_in_field_order():
    got = probe.market_snapshot(snap("2025-03-10T10:00:00Z", comment="ignored", fx=(Fx("EUR", "USD", 1.08),)))
    assert list(got) == ["timestamp", "quotes", "fx", "curves", "credit_curves", "volatility_surfaces",
                         "volatility_cubes", "simulations", "pricers", "base_currency", "base_index"]
    assert got["timestamp"] == "2025-03-10T10:00:00+00:00"
    assert got["fx"] == [{"base": "EUR", "quote": "USD", "rate": 1.08}]
    assert got["curves"] == [] and got["pricers"] == []


@pytest.mark.parametrize("value, message, path", [
    ({"timestamp": "2025-03-10T10:00:00Z", "quotes": QUOTES, "base_currency": "EUR"},
     "missing field `base_index`", "."),
    (snap("2025-03-10T10:00:00Z", fx=[{"base": "EUR", "quote": "USD"}]), "missing field `rate`", "fx[0]"),
    (snap("2025-03-10T10:00:00Z", pricers=[{"instrument_type": "Loan", "pricer": "Loan"}]),
     "invalid type: unit variant, expected struct variant", "pricers[0].pricer"),
    (snap(42), "'int' object is not an instance of 'str'", "timestamp"),
])
def test_snapshot_read_failures_name_the_path(value, message, path):
    e = failure(probe.market_snapshot, value)
    assert e.code == "deserialization"
    assert "invalid market snapshot" in e.message and message in e.message
    assert e.path == path


def test_store_reads_wrapped_bare_and_unsorted_lists_alike():
    noon, ten = snap("2025-03-10T12:00:00Z"), snap("2025-03-10T10:00:00Z", fx=[Fx("EUR", "USD", 1.08)])
    wrapped = probe.store({"snapshots": [noon, ten]})
    assert probe.store([noon, ten]) == wrapped
    assert probe.store((ten, noon)) == wrapped
    assert [s["timestamp"] for s in wrapped["snapshots"]] == ["2025-03-10T10:00:00+00:00",
                                                             "2025-03-10T12:00:00+00:00"]
    assert probe.store_timestamps([noon, ten]) == ["2025-03-10T10:00:00+00:00", "2025-03-10T12:00:00+00:00"]
    # A dict form keeps non-finite numbers, the store's as a single snapshot's.
    odd = snap("2025-03-10T10:00:00Z", fx=[Fx("EUR", "USD", math.inf)])
    assert probe.store([odd])["snapshots"][0]["fx"][0]["rate"] == math.inf
    assert probe.market_snapshot(odd)["fx"][0]["rate"] == math.inf
    assert probe.store([]) == {"snapshots": []}


def test_store_read_fails_whole_on_a_repeated_timestamp():
    ten = snap("2025-03-10T10:00:00Z")
    e = failure(probe.store, [ten, snap("2025-03-10T12:00:00Z"), snap("2025-03-10T10:00:00.000Z")])
    assert e.code == "deserialization"
    assert "Market snapshot already exists at 2025-03-10T10:00:00+00:00" in e.message
    assert e.path == "[2]"
    e = failure(probe.store, {"snapshots": [ten, 5]})
    assert e.code == "deserialization" and e.path == "[1]"
    assert "invalid market snapshot archive" in e.message


def test_archive_round_trip_and_failures(tmp_path):
    store = [snap("2025-03-10T12:00:00Z"),
             snap("2025-03-10T10:00:00.5Z", fx=[Fx("EUR", "USD", 1.08), Fx("GBP", "USD", 1.27)],
                  quotes={"reference_date": "2025-03-10",
                          "quotes": {"ois_EUR_ESTR_1Y": {"details": {"identifier": "ois_EUR_ESTR_1Y",
                                                                     "instrument": "OIS", "market_index": "ESTR",
                                                                     "tenor": "1Y", "currency": "EUR"},
                                                         "levels": {"mid": 1e-7, "bid": -0.0}}}})]
    path = tmp_path / "archive.json"
    assert probe.write_archive(store, str(path)) is None
    text = path.read_text(encoding="utf-8")
    assert not text.endswith("\n") and '"mid": 1e-7' in text
    loaded = json.loads(text)
    assert isinstance(loaded, list)
    assert probe.store(loaded) == probe.store({"snapshots": store})
    assert probe.store({"snapshots": loaded}) == probe.store(store)
    assert str(loaded[0]["quotes"]["quotes"]["ois_EUR_ESTR_1Y"]["levels"]["bid"]) == "-0.0"

    probe.write_archive([], str(tmp_path / "empty.json"))
    assert (tmp_path / "empty.json").read_bytes() == b"[]"

    e = failure(probe.write_archive, store, str(tmp_path / "missing" / "archive.json"))
    assert isinstance(e, marivel.MarivelIOError) and e.code == "io"
    assert e.message == "I/O error: No such file or directory"

    e = failure(probe.write_archive, store, str(tmp_path / "x\0" / "archive.json"))
    assert e.code == "io"

    bad = snap("2025-03-11T00:00:00Z", pricers=[{
        "instrument_type": "SteppedCouponBond",
        "pricer": {"BackwardFourierEvolution": {"fourier_grid": {"points": 64, "standard_deviations": math.nan}}}}])
    e = failure(probe.write_archive, store + [bad], str(path))
    assert e.code == "serialization"
    assert e.message.endswith(" at [2].pricers[0].pricer.BackwardFourierEvolution.fourier_grid.standard_deviations")
    assert path.read_text(encoding="utf-8") == text
    assert sorted(os.listdir(tmp_path)) == ["archive.json", "empty.json"]


# ---- details that contradict their identifier ----------------------------------------------------------

def readme_archive(tmp_path):
    import readme_market as mk
    store = marivel.MarketSnapshotStore()
    store.insert(marivel.MarketSnapshot.from_context("2025-01-29T17:00:00Z", mk.context()))
    path = tmp_path / "archive.json"
    store.to_json(str(path))
    return path.read_text(encoding="utf-8")


def test_untouched_archive_reads_back_to_the_same_text(tmp_path):
    text = readme_archive(tmp_path)
    again = tmp_path / "again.json"
    marivel.MarketSnapshotStore.from_dict(json.loads(text)).to_json(str(again))
    assert again.read_text(encoding="utf-8") == text


@pytest.mark.parametrize("field, edited, written", [
    ("tenor", "7Y", '"7Y"'),
    ("currency", "USD", '"USD"'),
    ("market_index", "SOFR", '"SOFR"'),
    ("maturity", "2030-01-29", '"2030-01-29"'),
    ("pay_leg_frequency", "Quarterly", '"Quarterly"'),
    ("settlement_days", 0, "0"),
])
def test_archive_whose_details_disagree_with_the_identifier_is_refused(tmp_path, field, edited, written):
    archive = json.loads(readme_archive(tmp_path))
    details = archive[0]["quotes"]["quotes"]["OIS_EUR_ESTR_5Y"]["details"]
    assert details.get(field) != edited
    details[field] = edited
    e = failure(marivel.MarketSnapshotStore.from_dict, archive)
    assert e.code == "deserialization"
    assert f"quote OIS_EUR_ESTR_5Y: details field `{field}` is {written} but the identifier gives " in e.message
    assert e.path == f"[0].quotes.quotes.OIS_EUR_ESTR_5Y.details.{field}"
    # a single snapshot read alone is refused alike
    e = failure(marivel.MarketSnapshot.from_dict, archive[0])
    assert "OIS_EUR_ESTR_5Y" in e.message and field in e.message


# ---- quote keys, absent detail fields and identifiers equal but for case ---------------------------------

@pytest.mark.parametrize("key", ["OIS_EUR_ESTR_7Y", "not a quote at all", "", "OIS_EUR_ESTR_" + "9" * 400 + "Y",
                                 "ois_eur_estr_5y"], ids=["other tenor", "prose", "empty", "huge tenor", "case"])
def test_archive_key_must_be_its_quotes_identifier(tmp_path, key):
    archive = json.loads(readme_archive(tmp_path))
    quotes = archive[0]["quotes"]["quotes"]
    quotes[key] = quotes.pop("OIS_EUR_ESTR_5Y")
    for read, path in [(marivel.MarketSnapshotStore.from_dict, f"[0].quotes.quotes.{key}"),
                       (marivel.MarketSnapshot.from_dict, f"quotes.quotes.{key}")]:
        e = failure(read, archive if read is marivel.MarketSnapshotStore.from_dict else archive[0])
        assert e.code == "deserialization"
        assert f'quote key "{key}" is not its quote\'s identifier "OIS_EUR_ESTR_5Y"' in e.message
        assert e.path == path


def test_absent_detail_fields_are_taken_from_the_identifier(tmp_path):
    text = readme_archive(tmp_path)
    archive = json.loads(text)
    quotes = archive[0]["quotes"]["quotes"]
    full = quotes["OIS_EUR_ESTR_5Y"]["details"]
    assert {"market_index", "tenor", "currency"} <= {k for k, v in full.items() if v is not None}
    # Left out, or given as null: both say nothing, and the store writes back what the identifier gives.
    quotes["OIS_EUR_ESTR_5Y"]["details"] = {"identifier": "OIS_EUR_ESTR_5Y"}
    for name in list(quotes):
        if name != "OIS_EUR_ESTR_5Y":
            quotes[name]["details"] = {k: (v if k == "identifier" else None)
                                       for k, v in quotes[name]["details"].items()}
    again = tmp_path / "again.json"
    marivel.MarketSnapshotStore.from_dict(archive).to_json(str(again))
    assert again.read_text(encoding="utf-8") == text

    # The issue's own shape: a snapshot quote with only its identifier and instrument.
    swap = {"details": {"identifier": "swap_USD_SOFR_5Y", "instrument": "Swap"}, "levels": {"mid": 0.04}}
    got = probe.market_snapshot(snap("2025-03-10T10:00:00Z",
                                     quotes={"reference_date": "2025-03-10", "quotes": {"swap_USD_SOFR_5Y": swap}}))
    details = got["quotes"]["quotes"]["swap_USD_SOFR_5Y"]["details"]
    assert (details["market_index"], details["tenor"], details["currency"]) == ("SOFR", "5Y", "USD")
    # A present field that disagrees is still refused, the kind of instrument as any other.
    for field, value, written in [("tenor", "7Y", '"7Y" but the identifier gives "5Y"'),
                                  ("instrument", "OIS", '"OIS" but the identifier gives "Swap"')]:
        given = {"details": dict(swap["details"], **{field: value}), "levels": swap["levels"]}
        e = failure(probe.market_snapshot, snap("2025-03-10T10:00:00Z", quotes={
            "reference_date": "2025-03-10", "quotes": {"swap_USD_SOFR_5Y": given}}))
        assert f"details field `{field}` is {written}" in e.message


def test_identifiers_equal_but_for_case_are_refused_naming_both(tmp_path):
    e = failure(marivel.QuoteStore.from_dict, {"reference_date": "2025-01-02", "quotes": [
        {"identifier": "swap_USD_SOFR_5Y", "mid": 0.04}, {"identifier": "ois_USD_SOFR_1Y", "mid": 0.05},
        {"identifier": "SWAP_usd_sofr_5Y", "mid": 0.05}]})
    assert e.code == "invalid_value"
    assert "'swap_USD_SOFR_5Y' and 'SWAP_usd_sofr_5Y' differ only in letter case" in e.message

    archive = json.loads(readme_archive(tmp_path))
    quotes = archive[0]["quotes"]["quotes"]
    twin = json.loads(json.dumps(quotes["OIS_EUR_ESTR_5Y"]))
    twin["details"]["identifier"] = "ois_EUR_ESTR_5Y"
    quotes["ois_EUR_ESTR_5Y"] = twin
    e = failure(marivel.MarketSnapshotStore.from_dict, archive)
    assert "duplicate quote identifier (case insensitive): ois_eur_estr_5y" in e.message
    assert "OIS_EUR_ESTR_5Y and ois_EUR_ESTR_5Y" in e.message
