"""ScriptedProduct: reading and writing its dict form."""
import dataclasses

import pytest

import marivel
from marivel import ScriptedProduct

HW = {"HullWhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}
EVENT = {"date": "2025-06-30", "code": "pays(1.0);"}


def spec(**changes):
    d = {"name": "note", "events": [EVENT], "currency": "USD"}
    d.update(changes)
    return {k: v for k, v in d.items() if v is not ...}


def read_error(value):
    with pytest.raises(marivel.MarivelError) as info:
        ScriptedProduct.from_dict(value)
    return info.value


def test_minimal_dict_and_written_form():
    p = ScriptedProduct.from_dict(spec(name=...))
    assert p.name == p.identifier == "script"
    assert p.to_dict() == {"name": "script", "events": [EVENT], "currency": "USD", "discount_index": None,
                           "result_variable": None, "models": []}
    assert list(p.to_dict()) == p.keys() == ["name", "events", "currency", "discount_index", "result_variable",
                                             "models"]
    assert repr(p).startswith("ScriptedProduct(name='script', events=[{'date': '2025-06-30', 'code': ")


def test_aliases_read_and_write_back_under_the_main_keys():
    by_name = ScriptedProduct.from_dict(spec())
    by_identifier = ScriptedProduct.from_dict(spec(name=..., identifier="note",
                                                   events=[{"event_date": marivel.Date(2025, 6, 30),
                                                            "script": "pays(1.0);"}],
                                                   currency=marivel.Currency.USD))
    assert by_name.to_dict() == by_identifier.to_dict()
    assert by_identifier.name == by_identifier.identifier == "note"
    assert by_identifier["events"] == [EVENT]


def test_full_form_round_trips():
    full = spec(discount_index="SOFR", result_variable="x",
                events=[{"date": "2025-12-31", "code": "x = 1;"}, {"date": "2025-06-30", "code": "x = 2;"}],
                models=[{"market_index": "SOFR", "model": HW}, {"market_index": "ESTR", "model": HW}])
    p = ScriptedProduct.from_dict(full)
    assert p.to_dict()["events"][0]["date"] == "2025-12-31"  # order kept, dates not sorted
    again = ScriptedProduct.from_dict(p.to_dict())
    assert again.to_dict() == p.to_dict()
    assert ScriptedProduct.from_dict(p).to_dict() == p.to_dict()


@pytest.mark.parametrize("value, text, path", [
    (spec(identifier="note"), "duplicate field `name`", None),
    (spec(events=[{"date": "2025-06-30", "event_date": "2025-06-30", "code": "x = 1;"}]), "duplicate field `date`",
     "events[0]"),
    (spec(events=[{"date": "2025-06-30", "code": "x = 1;", "script": "x = 1;"}]), "duplicate field `code`",
     "events[0]"),
    (spec(notional=1.0), "unknown field `notional`, expected one of `identifier`, `name`, `events`, `currency`, "
                         "`discount_index`, `result_variable`, `models`", None),
    (spec(events=[dict(EVENT, amount=1)]), "unknown field `amount`, expected one of `date`, `event_date`, `code`, "
                                           "`script`", "events[0]"),
    (spec(events=...), "missing field `events`", None),
    (spec(currency=...), "missing field `currency`", None),
    (spec(events=[{"date": "2025-06-30"}]), "missing field `code`", "events[0]"),
    (spec(Currency="USD"), "unknown field `Currency`", None),
    (spec(currency="XXX1"), "invalid scripted product", "currency"),
])
def test_reading_failures(value, text, path):
    e = read_error(value)
    assert e.code == "deserialization" and "invalid scripted product" in str(e) and text in str(e)
    if path is not None:
        assert e.path == path


def test_events_and_models_checks():
    e = read_error(spec(events=[]))
    assert isinstance(e, ValueError) and "a script must contain at least one event" in str(e)
    assert e.operation == "ScriptedProduct.from_dict"
    e = read_error(spec(models=[{"market_index": "SOFR", "model": HW}, {"market_index": "ESTR", "model": HW},
                                {"market_index": "SOFR", "model": HW}]))
    assert isinstance(e, ValueError) and "duplicate script model for 'SOFR'" in str(e)
    e = read_error(spec(events=[EVENT, {"date": "2025-12-31", "code": "x = = 1;"}]))
    assert e.code == "parsing" and "2025-12-31" in str(e)


def test_dataclasses_and_tuples_are_read():
    @dataclasses.dataclass
    class Event:
        date: str
        code: str

    @dataclasses.dataclass
    class Script:
        events: tuple
        currency: str

    p = ScriptedProduct.from_dict(Script(events=(Event("2025-06-30", "pays(1.0);"),), currency="USD"))
    assert p.to_dict()["events"] == [EVENT]


def test_no_constructor_and_not_bound_to_a_thread():
    with pytest.raises(TypeError):
        ScriptedProduct()
    import threading
    p = ScriptedProduct.from_dict(spec())
    seen = []
    t = threading.Thread(target=lambda: seen.append((p.name, p.to_dict()["currency"])))
    t.start()
    t.join()
    assert seen == [("note", "USD")]
