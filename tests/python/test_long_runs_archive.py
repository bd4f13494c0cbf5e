"""Ctrl-C during MarketSnapshotStore.to_json: promptly (the aim: a tenth of a second) the write stops, KeyboardInterrupt is
raised, the archive it was replacing keeps its bytes and no temporary file is left beside it; the interpreter then
writes and reads a small archive as a fresh one does, and exits as promptly as after a finished write."""
import hashlib

from interrupted_child import assert_prompt, interrupt_after, small_answer

PROGRAM = r"""
import datetime as dt, hashlib, os

def store_of(n_quotes, n_snapshots):
    # Snapshots of one context minute by minute; each quote is about a kilobyte of the archive.
    quotes = [{"identifier": k, "mid": v} for k, v in mk.ESTR_QUOTES.items()]
    quotes += [{"identifier": f"OIS_EUR_ESTR_{k}D", "mid": 0.02 + k * 1e-7, "bid": 0.019, "ask": 0.021}
               for k in range(1, n_quotes)]
    ctx = M.PricingContext(M.QuoteStore.from_dict({"reference_date": mk.REFERENCE_DATE, "quotes": quotes}),
                           [M.CurveConfiguration("ESTR", list(mk.ESTR_QUOTES))],
                           csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))
    store = M.MarketSnapshotStore()
    start = dt.datetime(2025, 1, 29, 17, tzinfo=dt.timezone.utc)
    for i in range(n_snapshots):
        stamp = (start + dt.timedelta(minutes=i)).strftime("%Y-%m-%dT%H:%M:%SZ")
        store.insert(M.MarketSnapshot.from_context(stamp, ctx))
    return store

def long_run(case):
    store = store_of(case["quotes"], case["snapshots"])
    return lambda: store.to_json(case["path"])

def small(case):
    # What the interrupted write left, then a small archive written and read back beside it.
    with open(case["path"], "rb") as f:
        left = hashlib.sha256(f.read()).hexdigest()
    beside = sorted(os.listdir(os.path.dirname(case["path"])))
    path = os.path.join(os.path.dirname(case["path"]), "small.json")
    store_of(3, 2).to_json(path)
    with open(path, "rb") as f:
        text = f.read()
    os.remove(path)
    back = M.MarketSnapshotStore.from_dict(json.loads(text))
    return {"left": left, "beside": beside, "small": hashlib.sha256(text).hexdigest(),
            "timestamps": [str(t) for t in back.timestamps]}
"""


def test_an_interrupted_archive_write_leaves_the_old_archive_whole(tmp_path):
    old = b'[\n  {"an archive written earlier": true}\n]'
    path = tmp_path / "archive.json"
    path.write_bytes(old)
    # About 60 MB of archive: seconds of work, ended one second in.
    seen, delay = interrupt_after(PROGRAM, 1.0, path=str(path), quotes=6000, snapshots=10)
    assert seen["small"]["left"] == hashlib.sha256(old).hexdigest()
    assert seen["small"]["beside"] == ["archive.json"]
    assert path.read_bytes() == old
    assert_prompt(delay)
    # The small write afterwards gives a fresh process's bytes.
    fresh_dir = tmp_path / "fresh"
    fresh_dir.mkdir()
    (fresh_dir / "archive.json").write_bytes(old)
    fresh = small_answer(PROGRAM, path=str(fresh_dir / "archive.json"))
    assert seen["small"]["small"] == fresh["small"] and seen["small"]["timestamps"] == fresh["timestamps"]


def test_an_interrupted_archive_write_stops_building_its_text(tmp_path):
    # About 60 MB of archive (its text states some 380 MiB), stopped half a second in: the text's thread used to
    # build the whole text before the interpreter could exit (seconds); it now stops where it is.
    path = tmp_path / "archive.json"
    path.write_bytes(b"[]")
    seen, delay = interrupt_after(PROGRAM, 0.5, path=str(path), quotes=6000, snapshots=10)
    assert_prompt(delay)
    assert seen["small"]["beside"] == ["archive.json"] and path.read_bytes() == b"[]"
    assert_prompt(seen["exit_seconds"], cpu_bound=1.0)
