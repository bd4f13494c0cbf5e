"""Bootstraps an ESTR curve from overnight-index swap quotes and a EURIBOR 6M curve from swap quotes (discounted
on ESTR), then values a ten-year EURIBOR swap and a seven-year fixed-rate bond through PricingContext.evaluate:
present values and the sensitivity of each to every quote."""
import pandas as pd

import marivel as M

reference_date = "2025-01-29"
estr_quotes = {"OIS_EUR_ESTR_3M": 0.0290, "OIS_EUR_ESTR_6M": 0.0281, "OIS_EUR_ESTR_1Y": 0.0268,
               "OIS_EUR_ESTR_2Y": 0.0251, "OIS_EUR_ESTR_3Y": 0.0246, "OIS_EUR_ESTR_5Y": 0.0249,
               "OIS_EUR_ESTR_10Y": 0.0262}
euribor_quotes = {"Swap_EUR_EURIBOR6M_2Y": 0.0279, "Swap_EUR_EURIBOR6M_3Y": 0.0272,
                  "Swap_EUR_EURIBOR6M_5Y": 0.0273, "Swap_EUR_EURIBOR6M_7Y": 0.0278,
                  "Swap_EUR_EURIBOR6M_10Y": 0.0285}

quotes = M.QuoteStore.from_dict({
    "reference_date": reference_date,
    "quotes": [{"identifier": k, "mid": v} for k, v in {**estr_quotes, **euribor_quotes}.items()]})
curves = [M.CurveConfiguration("ESTR", list(estr_quotes)),
          M.CurveConfiguration("EURIBOR6m", list(euribor_quotes))]
context = M.PricingContext(quotes, curves, csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))

# Receive 2.85% fixed against EURIBOR 6M on EUR 10m for ten years.
swap = M.Trade(M.Swap("SWAP10Y", "2025-01-31", "2035-01-31", 10_000_000.0, 0.0285, "EUR", "EURIBOR6m"),
               trade_date=reference_date)
# Hold EUR 1m of a 3% annual bond, priced 40bp over the ESTR curve.
bond = M.Trade(M.FixedRateBond("BOND7Y", "2024-06-15", "2031-06-15", 1_000_000.0, 0.03, "EUR",
                               day_counter="ActualActual", rate_frequency="Annual", payment_frequency="Annual"),
               trade_date=reference_date, pricing_anchor=M.BondPricingAnchor.z_spread(0.004))

requests = [M.Request.Value, M.Request.Sensitivities]
with context:  # builds the curves on first use and records the sensitivities
    swap_results = context.evaluate(swap, requests)
    bond_results = context.evaluate(bond, requests + [M.Request.YieldToMaturity])

print(f"swap PV  EUR {swap_results.price:>14,.2f}")
print(f"bond PV  EUR {bond_results.price:>14,.2f}   (yield {bond_results.ytm:.4%})")

# Sensitivities to each quote, per unit of quote (a 1bp move changes the PV by a ten-thousandth of it).
table = pd.merge(swap_results.sensitivities.rename(columns={"value": "swap"}),
                 bond_results.sensitivities.rename(columns={"value": "bond"}), on="pillar", how="outer").fillna(0.0)
order = [*estr_quotes, *euribor_quotes]  # quotes by tenor, then the bond's own spread
table = table.sort_values("pillar", key=lambda c: c.map(lambda p: order.index(p) if p in order else len(order)))
with pd.option_context("display.float_format", "{:,.2f}".format, "display.width", 120):
    print("\nsensitivity to each quote (EUR per unit of quote)")
    print(table.to_string(index=False))
