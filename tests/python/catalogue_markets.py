"""Markets for the consistency table of the product catalogue (test_roads_agree.py).

Each market is a set of quotes, FX spots and fixings with the configurations that read them; `context(bumps)`
builds a fresh pricing context with some of them moved, which is how the table's bumps and its snapshots
rebuild a market from nothing. Quotes are grouped by kind (`groups`), one row of the table per kind.

- EUR1: one curve, ESTR from overnight-index swaps.
- EUR2: ESTR and EURIBOR 6M, a Black caplet surface on absolute strikes, Hull-White swaptions and callable bonds
  (a lattice) on fixed volatilities, a loan pricer that refinances on ESTR.
- EUR2REL: EUR2 with the caplet surface quoted at offsets from the forward.
- EURCAL: EUR2 with swaptions on a Hull-White model calibrated to a swaption cube, callable bonds by Fourier
  evolution.
- EURCALTREE: EURCAL with callable bonds on a lattice whose Hull-White model is calibrated to the cube too.
- USD: SOFR, ESTR, EUR collateralised in USD, the equity ACME (spot, repo curve, volatilities), FX volatilities
  on absolute strikes and ACME's credit curve; USD collateral at SOFR.
- USDREL: USD with the FX and equity smiles quoted at offsets from the forward.
- XCCY: EUR collateral at ESTR, EURIBOR 6M, SOFR and the USD curve collateralised in EUR (a basis against SOFR),
  USD/EUR at 0.9, ACME's credit on SOFR, bonds and deposits in USD discounted on the collateral curve, the equity
  ACME (spot, repo curve, volatilities on absolute strikes), so USD equity products run under the EUR CSA.
- XCCYUSD: USD collateral at SOFR over EUR flows: ESTR, EURIBOR 6M, SOFR and the EUR curve collateralised in USD,
  EUR/USD at 1.1, the Black caplet surface on absolute strikes and Hull-White swaptions on a fixed volatility.

Every market carries the fixings of trades that started: EURIBOR 6M, ESTR and SOFR on every weekday, as a feed
that fills every weekday stores them (the days their indices do not fix are never read). Each day's fixing differs
from the day's before and after it, so a fixing read from the wrong day moves the value.

A few inputs need all 17 significant digits to be read back: the 5Y ESTR quote (0.0249 and its last bit), the
EUR/USD spot and the Hull-White sigma (each one unit in the last place above a short decimal), so a snapshot
written with fewer digits reads back another market.
"""
import datetime
import math

import marivel as M

REFERENCE = "2025-01-29"

ESTR = {"OIS_EUR_ESTR_6M": 0.0281, "OIS_EUR_ESTR_1Y": 0.0268, "OIS_EUR_ESTR_2Y": 0.0251, "OIS_EUR_ESTR_3Y": 0.0246,
        "OIS_EUR_ESTR_5Y": math.nextafter(0.0249, 1.0), "OIS_EUR_ESTR_10Y": 0.0262}
EURIBOR = {"Swap_EUR_EURIBOR6M_1Y": 0.0283, "Swap_EUR_EURIBOR6M_2Y": 0.0279, "Swap_EUR_EURIBOR6M_3Y": 0.0272,
           "Swap_EUR_EURIBOR6M_5Y": 0.0273, "Swap_EUR_EURIBOR6M_10Y": 0.0285}
CAPLET_ABSOLUTE = {f"capletfloorlet_EUR_EURIBOR6m_6M_{expiry}_Absolute_{strike}_Straddle_Black": vol
                   for expiry, row in (("1Y", (0.30, 0.27, 0.26)), ("3Y", (0.27, 0.25, 0.245)))
                   for strike, vol in zip(("0.02", "0.03", "0.04"), row)}
CAPLET_RELATIVE = {f"capletfloorlet_EUR_EURIBOR6m_6M_{expiry}_Relative_{offset}_Straddle_Black": vol
                   for expiry, row in (("1Y", (0.30, 0.27, 0.26)), ("3Y", (0.27, 0.25, 0.245)))
                   for offset, vol in zip(("-0.01", "0", "0.01"), row)}
SWAPTION_CUBE = {f"swaption_EUR_EURIBOR6m_{expiry}_5Y_ATM_Normal": vol
                 for expiry, vol in (("1Y", 0.0095), ("2Y", 0.0092), ("3Y", 0.0090))}
SOFR = {f"DiscountFactor_USD_SOFR_{t}": df for t, df in (("1Y", 0.96), ("2Y", 0.925), ("5Y", 0.83), ("10Y", 0.68))}
EUR_IN_USD = {f"DiscountFactor_EUR_Collateral(EUR/USD)_{t}": df
              for t, df in (("1Y", 0.975), ("2Y", 0.95), ("5Y", 0.88), ("10Y", 0.76))}
USD_IN_EUR = {f"DiscountFactor_USD_Collateral(USD/EUR)_{t}": df
              for t, df in (("1Y", 0.955), ("2Y", 0.918), ("5Y", 0.82), ("10Y", 0.67))}
ACME_REPO = {f"DiscountFactor_USD_ACMEREPO_{t}": df for t, df in (("1Y", 0.995), ("2Y", 0.99), ("5Y", 0.975))}
FX_ABSOLUTE = {f"FxCall_EURUSD_{e}_Absolute_{k}": v for e in ("1Y", "3Y")
               for k, v in (("1.0", 0.11), ("1.1", 0.10), ("1.2", 0.105))}
FX_RELATIVE = {f"FxCall_EURUSD_{e}_Relative_{k}": v for e in ("1Y", "3Y")
               for k, v in (("-0.1", 0.11), ("0", 0.10), ("0.1", 0.105))}
EQUITY_ABSOLUTE = {f"EquityCall_USD_ACME_{e}_Absolute_{k}": v for e in ("1Y", "3Y")
                   for k, v in (("80", 0.28), ("100", 0.25), ("120", 0.24))}
EQUITY_RELATIVE = {f"EquityCall_USD_ACME_{e}_Relative_{k}": v for e in ("1Y", "3Y")
                   for k, v in (("-20", 0.28), ("0", 0.25), ("20", 0.24))}
CDS = {"cds_ACME_USD_1Y": 0.008, "cds_ACME_USD_3Y": 0.010, "cds_ACME_USD_5Y": 0.012}
ACME_SPOT = 100.0
EURUSD = math.nextafter(1.1, 2.0)

SIGMA = math.nextafter(0.01, 1.0)
HULL_WHITE = {"HullWhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": SIGMA}}}}
CALIBRATED = {"HullWhite": {"alpha": 0.03, "parameter_source": {
    "Calibrated": {"source": {"Cube": {"market_index": "EURIBOR6m"}}}}}}
TREE = {"TreeBased": {"time_grid": {"steps_per_year": 12}}}
FOURIER = {"BackwardFourierEvolution": {"time_grid": {"steps_per_year": 12}, "fourier_grid": {"points": 1024}}}


def daily_fixing(index, day):
    """The stored fixing of `index` on `day`: a level and a step of 1bp a day over a cycle of prime length."""
    level, cycle = {"ESTR": (0.03, 7), "SOFR": (0.045, 11), "EURIBOR6m": (0.032, 13)}[index]
    return level + 1e-4 * (datetime.date.fromisoformat(str(day)).toordinal() % cycle)


def _weekdays():
    return M.Calendar("WeekendsOnly").business_day_list("2024-07-01", "2025-01-28")


def _estr_fixings(store, bumps):
    for day in _weekdays():
        store.add("ESTR", day, daily_fixing("ESTR", day))


def _euribor_fixings(store, bumps):
    for day in _weekdays():
        store.add("EURIBOR6m", day, daily_fixing("EURIBOR6m", day))


def _sofr_fixings(store, bumps):
    for day in _weekdays():
        store.add("SOFR", day, daily_fixing("SOFR", day))


def _curves(**lists):
    return [M.CurveConfiguration(index, list(quotes)) for index, quotes in lists.items()]


class Market:
    """One market of the table: its quotes by kind, spots, fixings and the configurations over them."""

    def __init__(self, name, groups, fx, build, fixings=(), fixed_income=None):
        self.name = name
        self.groups = groups                         # {"curve": {...}, "basis": {...}, "vol": {...}, ...}
        self.quotes = {k: v for group in groups.values() for k, v in group.items()}
        self.fx = fx                                 # [(base, quote, rate)]
        self._build = build                          # quote identifiers -> configuration kwargs
        self._fixings = fixings
        self.fixed_income = fixed_income             # {currency: index} or None

    def group_of(self, label):
        if label in self.quotes:
            return next(g for g, quotes in self.groups.items() if label in quotes)
        if any(label == f"{b}/{q}" for b, q, _ in self.fx):
            return "fx"
        if label == "EQ:ACME" and _acme_spot in self._fixings:
            return "spot"
        return None

    def labels(self):
        """Every input a bump can move: the quotes, the FX spots and the equity spot."""
        spot = ["EQ:ACME"] if _acme_spot in self._fixings else []
        return list(self.quotes) + [f"{b}/{q}" for b, q, _ in self.fx] + spot

    def fixings(self, bumps=None):
        store = M.FixingStore()
        for add in self._fixings:
            add(store, bumps or {})
        return store

    def quote_store(self, bumps=None):
        bumps = bumps or {}
        return M.QuoteStore.from_dict({"reference_date": REFERENCE, "quotes": [
            {"identifier": k, "mid": v + bumps.get(k, 0.0)} for k, v in self.quotes.items()]})

    def fx_store(self, bumps=None):
        bumps = bumps or {}
        return M.FxStore.from_dict([{"base": b, "quote": q, "rate": r + bumps.get(f"{b}/{q}", 0.0)}
                                    for b, q, r in self.fx])

    def policy(self):
        return M.FixedIncomeDiscountPolicy(self.fixed_income) if self.fixed_income else None

    def context(self, bumps=None, csa_policy=None):
        """A fresh context; `bumps` moves quotes, FX spots ("EUR/USD") and the equity spot ("EQ:ACME") by the
        amounts it maps them to; `csa_policy` replaces the market's CSA."""
        bumps = bumps or {}
        kwargs = self._build()
        if csa_policy is not None:
            kwargs["csa_policy"] = csa_policy
        if self.fixed_income:
            kwargs["fixed_income_policy"] = self.policy()
        return M.PricingContext(self.quote_store(bumps), fx=self.fx_store(bumps), fixings=self.fixings(bumps),
                                **kwargs)


def _pricers(swaption_model, bond_pricer, bond_model):
    return [M.PricerConfiguration.from_dict({"instrument_type": "EuropeanSwaption", "pricer": "HullWhiteClosedForm",
                                             "models": [{"market_index": "EURIBOR6m", "model": swaption_model}]}),
            M.PricerConfiguration.from_dict({"instrument_type": "SteppedCouponBond", "pricer": bond_pricer,
                                             "models": [{"market_index": "ESTR", "model": bond_model}]}),
            M.PricerConfiguration.from_dict({"instrument_type": "Loan", "pricer": {"Loan": {
                "refinancing_benchmark_index": "ESTR", "rebuild_amortization_for_fair_rate": False}}})]


def _caplet_surface(quotes):
    return M.VolatilitySurfaceConfiguration.from_dict(
        {"market_index": "EURIBOR6m", "quotes": list(quotes), "extrapolation_policy": "Flat"})


def _eur1():
    return dict(curves=_curves(ESTR=ESTR), csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))


def _eur2(caplets, swaption_model=HULL_WHITE, bond_pricer=TREE, bond_model=HULL_WHITE, cube=False):
    extra = {}
    if cube:
        extra["volatility_cubes"] = [M.VolatilityCubeConfiguration.from_dict({
            "market_index": "EURIBOR6m", "quotes": list(SWAPTION_CUBE), "volatility_type": "Normal",
            "extrapolation_policy": "Flat"})]
    return dict(curves=_curves(ESTR=ESTR, EURIBOR6m=EURIBOR), volatility_surfaces=[_caplet_surface(caplets)],
                pricer_configurations=_pricers(swaption_model, bond_pricer, bond_model),
                csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"), **extra)


def _acme_curves():
    """ACME's repo curve and its equity curve, SOFR plus the repo spread."""
    return [M.CurveConfiguration({"Other": "ACMEREPO"}, list(ACME_REPO)),
            *M.CurveConfiguration.from_dict_list([{"market_index": {"Equity": "ACME"}, "base_index": "SOFR",
                                                   "spread_index": {"Other": "ACMEREPO"}}])]


def _usd(fx_vols, equity_vols):
    curves = _curves(SOFR=SOFR, ESTR=ESTR)
    curves.append(M.CurveConfiguration(M.MarketIndex.collateral("EUR", "USD"), list(EUR_IN_USD)))
    curves += _acme_curves()
    surfaces = M.VolatilitySurfaceConfiguration.from_dict_list([
        {"market_index": {"FxPair": {"base": "EUR", "quote": "USD"}}, "quotes": list(fx_vols),
         "extrapolation_policy": "Flat"},
        {"market_index": {"Equity": "ACME"}, "quotes": list(equity_vols), "extrapolation_policy": "Flat"}])
    credit = M.CreditCurveConfiguration.from_dict_list([
        {"market_index": {"Credit": "ACME"}, "currency": "USD", "discount_index": "SOFR", "recovery": 0.4,
         "quotes": list(CDS)}])
    return dict(curves=curves, volatility_surfaces=surfaces, credit_curves=credit,
                csa_policy=M.SingleCurveCSADiscountPolicy("USD", "SOFR"))


def _xccy():
    curves = _curves(ESTR=ESTR, EURIBOR6m=EURIBOR, SOFR=SOFR)
    curves.append(M.CurveConfiguration(M.MarketIndex.collateral("USD", "EUR"), list(USD_IN_EUR)))
    curves += _acme_curves()
    credit = M.CreditCurveConfiguration.from_dict_list([
        {"market_index": {"Credit": "ACME"}, "currency": "USD", "discount_index": "SOFR", "recovery": 0.4,
         "quotes": list(CDS)}])
    surfaces = M.VolatilitySurfaceConfiguration.from_dict_list([
        {"market_index": {"Equity": "ACME"}, "quotes": list(EQUITY_ABSOLUTE), "extrapolation_policy": "Flat"}])
    return dict(curves=curves, credit_curves=credit, volatility_surfaces=surfaces,
                csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))


def _xccy_usd():
    curves = _curves(SOFR=SOFR, ESTR=ESTR, EURIBOR6m=EURIBOR)
    curves.append(M.CurveConfiguration(M.MarketIndex.collateral("EUR", "USD"), list(EUR_IN_USD)))
    return dict(curves=curves, volatility_surfaces=[_caplet_surface(CAPLET_ABSOLUTE)],
                pricer_configurations=_pricers(HULL_WHITE, TREE, HULL_WHITE),
                csa_policy=M.SingleCurveCSADiscountPolicy("USD", "SOFR"))


def _acme_spot(store, bumps):
    store.add({"Equity": "ACME"}, REFERENCE, ACME_SPOT + bumps.get("EQ:ACME", 0.0))


MARKETS = {m.name: m for m in [
    Market("EUR1", {"curve": ESTR}, [], _eur1, fixings=[_estr_fixings]),
    Market("EUR2", {"curve": ESTR, "basis": EURIBOR, "vol": CAPLET_ABSOLUTE}, [],
           lambda: _eur2(CAPLET_ABSOLUTE), fixings=[_estr_fixings, _euribor_fixings]),
    Market("EUR2REL", {"curve": ESTR, "basis": EURIBOR, "vol": CAPLET_RELATIVE}, [],
           lambda: _eur2(CAPLET_RELATIVE), fixings=[_estr_fixings, _euribor_fixings]),
    Market("EURCAL", {"curve": ESTR, "basis": EURIBOR, "vol": CAPLET_ABSOLUTE, "model": SWAPTION_CUBE}, [],
           lambda: _eur2(CAPLET_ABSOLUTE, CALIBRATED, FOURIER, HULL_WHITE, cube=True),
           fixings=[_estr_fixings, _euribor_fixings]),
    Market("EURCALTREE", {"curve": ESTR, "basis": EURIBOR, "vol": CAPLET_ABSOLUTE, "model": SWAPTION_CUBE}, [],
           lambda: _eur2(CAPLET_ABSOLUTE, CALIBRATED, TREE, CALIBRATED, cube=True),
           fixings=[_estr_fixings, _euribor_fixings]),
    *[Market(name, {"curve": {**SOFR, **ESTR}, "basis": {**EUR_IN_USD, **ACME_REPO}, "vol": {**fx, **equity},
                    "credit": CDS}, [("EUR", "USD", EURUSD)], lambda fx=fx, equity=equity: _usd(fx, equity),
             fixings=[_acme_spot, _sofr_fixings])
      for name, fx, equity in (("USD", FX_ABSOLUTE, EQUITY_ABSOLUTE), ("USDREL", FX_RELATIVE, EQUITY_RELATIVE))],
    Market("XCCY", {"curve": {**ESTR, **SOFR}, "basis": {**EURIBOR, **USD_IN_EUR, **ACME_REPO},
                    "vol": EQUITY_ABSOLUTE, "credit": CDS},
           [("USD", "EUR", 0.9)], _xccy, fixings=[_euribor_fixings, _sofr_fixings, _acme_spot],
           fixed_income={"EUR": "ESTR", "USD": M.MarketIndex.collateral("USD", "EUR")}),
    Market("XCCYUSD", {"curve": {**SOFR, **ESTR}, "basis": {**EURIBOR, **EUR_IN_USD}, "vol": CAPLET_ABSOLUTE},
           [("EUR", "USD", EURUSD)], _xccy_usd, fixings=[_estr_fixings, _euribor_fixings, _sofr_fixings]),
]}
