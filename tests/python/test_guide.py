"""Every Python block of the user's guide runs, page by page and in order, so the guide cannot drift from the
library. A page's blocks share one namespace, as a reader following the page would."""
import pathlib
import re

import pytest

GUIDE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "guide"
BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)
PAGES = sorted(GUIDE.glob("*.md"))


def blocks(page):
    text = page.read_text(encoding="utf-8")
    return [(text.count("\n", 0, m.start()) + 2, m.group(1)) for m in BLOCK.finditer(text)]


def test_the_guide_has_pages_with_examples():
    assert len(PAGES) >= 5
    assert sum(len(blocks(p)) for p in PAGES) >= 20


@pytest.mark.parametrize("page", PAGES, ids=[p.stem for p in PAGES])
def test_page_runs(page, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # pages that write files write them here
    namespace = {"__name__": f"guide_{page.stem}"}
    for line, code in blocks(page):
        # Compiled under the page's name with the block's first line, so a failure points into the page.
        compiled = compile("\n" * (line - 1) + code, str(page), "exec")
        exec(compiled, namespace)


def test_readme_links_every_page():
    readme = (GUIDE.parents[1] / "README.md").read_text(encoding="utf-8")
    index = (GUIDE / "index.md").read_text(encoding="utf-8")
    assert "docs/guide/index.md" in readme
    for page in PAGES:
        if page.name != "index.md":
            assert f"({page.name})" in index, page.name


def test_class_docstrings_name_their_guide_page():
    import marivel as M
    for cls, page in [(M.Scenario, "scenarios.md"), (M.Shock, "scenarios.md"), (M.MarketSnapshotStore, "scenarios.md"),
                      (M.MarketSnapshot, "scenarios.md"), (M.SnapshotSelector, "scenarios.md"),
                      (M.QuoteStore, "quotes.md"), (M.FxStore, "markets.md"), (M.Loan, "markets.md"),
                      (M.CurveConfiguration, "markets.md"), (M.CreditCurveConfiguration, "markets.md"),
                      (M.VolatilitySurfaceConfiguration, "markets.md"), (M.VolatilityCubeConfiguration, "markets.md"),
                      (M.PricerConfiguration, "markets.md"), (M.SimulationConfiguration, "markets.md"),
                      (M.PricingContext, "markets.md"), (M.Trade, "markets.md")]:
        assert f"docs/guide/{page}" in cls.__doc__, cls.__name__
        assert (GUIDE / page).exists()
    assert "docs/guide/running.md" in M.PricingContext.anchor_fixings.__doc__
    assert (GUIDE / "running.md").exists()
