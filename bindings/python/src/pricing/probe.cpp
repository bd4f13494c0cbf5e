/*
 * Builds a Python module that lets tests drive single stages of the pricing bindings:
 * configuration conversion, the discount policy, the registry of Python pricers, the tape, engine
 * valuations and the claims bridge. Python arguments are turned into engine types, the engine is
 * called, and the outcome goes back as Python data, with engine failures raised through
 * `common::errors::unwrap`. The two engine functions take their market from a context but build
 * trade and pricer here in C++, so the Python product classes play no part. Calls share the module
 * and the calling thread's tape, which both engine functions stop before building. Without
 * MARIVEL_TEST_HOOKS none of this is compiled.
 */
#include "pricing/probe.hpp"

#ifdef MARIVEL_TEST_HOOKS

#include <nanobind/stl/string.h>

#include "ad/dual.hpp"
#include "ad/tape.hpp"
#include "common/conversion.hpp"
#include "common/errors.hpp"
#include "common/representation.hpp"
#include "core/pricerconfiguration.hpp"
#include "pricing/collateral.hpp"
#include "pricing/context.hpp"
#include "pricing/extension.hpp"
#include "pricing/results.hpp"
#include "market/configurations.hpp"
#include "instruments/fixedratebond.hpp"
#include "instruments/products.hpp"
#include "instruments/swap.hpp"
#include "instruments/fixedincome/makefixedratebond.hpp"
#include "instruments/rates/makeswap.hpp"
#include "pricers/cashflows/discountedcashflowpricer.hpp"
#include "pricers/fixedincome/bondevaluation.hpp"

#include <chrono>

namespace marivel::python::pricing {

namespace nb = nanobind;
namespace conv = common::conversion;
namespace pc = marivel::core::pricerconfiguration;

// Makes the module on the first call and hands out the same one afterwards, so the registry class
// is bound once. The result is a borrowed handle, and the caller must hold the GIL, which also
// guards the unlocked static pointer.
nb::handle pricing_probe() {
    static nb::module_* made = nullptr;
    if (made) return *made;
    nb::module_ m = nb::steal<nb::module_>(PyModule_New("marivel._pricing_probe"));
    // PyModule_New returns a new reference, hence the steal, or null with a Python error set,
    // which `python_error` picks up. It does not enter the module in `sys.modules`.
    if (!m.is_valid()) throw nb::python_error();
    auto value = nb::arg("value").none();
    // Reads through the dict form and writes back as Python data in field order.
    m.def("pricer_configuration", [](nb::handle v) {
        // What comes back is written from the engine's configuration, not from the argument, so
        // comparing the two shows what the round trip keeps.
        return conv::to_py(conv::from_py<pc::PricerConfiguration>(v, "pricer configuration"));
    }, value);
    // The JSON value's form (keys sorted), as to_dict gives it.
    m.def("pricer_configuration_to_dict", [](nb::handle v) {
        return common::representation::to_dict(conv::from_py<pc::PricerConfiguration>(v, "pricer configuration"));
    }, value);
    m.def("pricer_debug", [](nb::handle v) {
        // The whole configuration has to convert even though just its `pricer` member is printed.
        return conv::from_py<pc::PricerConfiguration>(v, "pricer configuration").pricer.debug_string();
    }, value);
    // None when the configuration is valid, else the validation's failure raised.
    m.def("validate", [](nb::handle v) {
        // Conversion runs first, so input that cannot be read as a configuration raises there and
        // never reaches `validate`.
        common::errors::unwrap(conv::from_py<pc::PricerConfiguration>(v, "pricer configuration").validate());
    }, value);
    // The index the built engine fixed-income policy maps a currency to, or None.
    m.def("fixed_income_discount_curve", [](nb::handle policy, nb::handle currency) -> nb::object {
        const auto* held = pricing::collateral::held_fixed_income(policy);
        if (!held) common::errors::raise(common::errors::invalid_type(policy, "FixedIncomeDiscountPolicy"));
        // The built policy stays in a local because `discount_curve` returns a pointer that may
        // lead into it, and `to_string` still reads through that pointer below.
        const auto built = held->build();
        const auto* index = built.discount_curve(common::conversion::extract_currency(currency));
        // A currency without a mapping is an ordinary answer here, not an error.
        if (!index) return nb::none();
        return common::errors::text(index->to_string());
    });
    // The registry of Python pricers and call_pricer, before a context owns one.
    using extension::PricerRegistry;
    // Each instance made from Python starts empty and is independent of any context. Registering a
    // class again replaces its pricer in place, so `len` stays at 1 after two registrations of the
    // same class.
    nb::class_<PricerRegistry>(m, "PricerRegistry")
        .def(nb::init<>())
        .def("register", [](PricerRegistry& r, nb::handle type, nb::handle pricer) { r.register_pricer(type, pricer); })
        .def("unregister", &PricerRegistry::unregister)
        .def("resolve", &PricerRegistry::resolve)
        .def("__len__", &PricerRegistry::size);
    m.def("call_pricer", [](nb::handle pricer, nb::handle trade, nb::handle requests, nb::handle context) {
        // None stands for a single value request; a list, even an empty one, goes through
        // `extract_requests` instead.
        std::vector<core::request::Request> reqs =
            requests.is_none() ? std::vector<core::request::Request>{core::request::Request::value()}
                               : conv::extract_requests(requests);
        return extension::call_pricer(pricer, trade, reqs, context);
    }, nb::arg("pricer"), nb::arg("trade"), nb::arg("requests").none(), nb::arg("context").none());
    m.def("python_type_name", [](nb::handle t) { return extension::python_type_name(t); });
    // The calling thread's tape: (recording, node count); record_variable puts one node on it.
    m.def("tape_state", [] { return nb::make_tuple(ad::tape::is_recording(), ad::tape::thread_tape().len()); });
    // The returned number is dropped; what matters is the node left on the tape, which
    // `tape_state` sees when called from the same thread.
    m.def("record_variable", [] { (void)ad::dual::Dual::make(1.0); });
    // The engine alone on a context's base market view, built without the product classes: a EUR swap against
    // EURIBOR 6M (Actual360 simple semiannual fixed rate, semiannual legs, ESTR collateral) and an annual
    // ActualActual EUR bullet bond at a Z-spread (EUR discounted on ESTR). `repeat` runs the valuation that many
    // times (build and price) and adds the seconds taken; the results are those of the last run.
    m.def("engine_swap", [](nb::handle ctx, nb::handle start, nb::handle maturity, double notional, double fixed_rate,
                            nb::handle requests, int repeat) {
        using namespace marivel::instruments::rates;
        const auto& engine = context::engine(*context::held_context(ctx));
        auto reqs = conv::extract_requests(requests);
        auto view = marivel::core::marketdatahandling::marketview::MarketView::base(engine);
        const auto s = conv::extract_date(start), e = conv::extract_date(maturity);
        std::optional<marivel::core::evaluationresults::EvaluationResults> out;
        // The clock starts after the arguments are converted and the view is made, so the seconds
        // cover building and pricing. They are a total: with `repeat` at 10, divide by 10 for one
        // run.
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < repeat; ++i) {
            // Done in each run before any dual number is made, so that building does not start
            // under a recording left by an earlier run or call.
            ad::tape::stop_recording_fwd();
            // With Actual360 and simple compounding, a 3% fixed rate on 1,000,000 over a 182-day
            // period pays 1,000,000 * 0.03 * 182 / 360, about 15,166.67.
            auto sw = common::errors::unwrap(makeswap::MakeSwap<ad::dual::Dual>()
                                                 .with_identifier("engine")
                                                 .with_start_date(s)
                                                 .with_maturity_date(e)
                                                 .with_notional(notional)
                                                 .with_fixed_rate(fixed_rate)
                                                 .with_market_index(indices::marketindex::MarketIndex::EURIBOR6m)
                                                 .with_currency(currencies::currency::Currency::EUR)
                                                 .with_rate_definition({time::daycounter::DayCounter::Actual360,
                                                                        rates::compounding::Compounding::Simple,
                                                                        time::enums::Frequency::Semiannual})
                                                 .with_fixed_leg_frequency(time::enums::Frequency::Semiannual)
                                                 .with_floating_leg_frequency(time::enums::Frequency::Semiannual)
                                                 .with_side(marivel::core::trade::Side::LongReceive)
                                                 .build());
            // Notional and side are given to the builder and again to the trade; change them
            // together. The trade is dated on the quote store's reference date, so it follows the
            // context's market data.
            swap::SwapTrade<ad::dual::Dual> trade{std::move(sw), notional, engine.quote_store().reference_date(),
                                                  marivel::core::trade::Side::LongReceive};
            pricers::cashflows::discountedcashflowpricer::DiscountedCashflowPricer pricer;
            // Discounting is on ESTR while the floating leg is tied to EURIBOR 6M, so the two
            // roles use different indices. The pricer takes ownership of the policy.
            pricer.set_discount_policy(std::make_unique<marivel::core::collateral::SingleCurveCSADiscountPolicy>(
                indices::marketindex::MarketIndex::ESTR, currencies::currency::Currency::EUR));
            out = common::errors::unwrap(pricer.evaluate(trade, reqs, view));
        }
        // Read before `from_mv`, which keeps the conversion of results to Python out of the
        // timing.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return nb::make_tuple(results::from_mv(*out), seconds);
    }, nb::arg("context"), nb::arg("start"), nb::arg("maturity"), nb::arg("notional"), nb::arg("fixed_rate"),
       nb::arg("requests"), nb::arg("repeat") = 1);
    m.def("engine_bond", [](nb::handle ctx, nb::handle start, nb::handle maturity, double notional, double rate,
                            double z_spread, nb::handle requests) {
        using namespace marivel::instruments::fixedincome;
        const auto& engine = context::engine(*context::held_context(ctx));
        auto reqs = conv::extract_requests(requests);
        auto view = marivel::core::marketdatahandling::marketview::MarketView::base(engine);
        ad::tape::stop_recording_fwd();
        fixedratebond::FixedRateBondTrade<ad::dual::Dual> trade;
        // The coupon is annual, so a rate of 0.04 on a notional of 1,000,000 pays about 40,000 for
        // a full year.
        trade.bond = common::errors::unwrap(makefixedratebond::MakeFixedRateBond<ad::dual::Dual>()
                                                .with_identifier("engine")
                                                .with_rate(rate)
                                                .with_notional(notional)
                                                .with_start_date(conv::extract_date(start))
                                                .with_maturity_date(conv::extract_date(maturity))
                                                .with_rate_definition({time::daycounter::DayCounter::ActualActual,
                                                                       rates::compounding::Compounding::Simple,
                                                                       time::enums::Frequency::Annual})
                                                .with_payment_frequency(time::enums::Frequency::Annual)
                                                .with_currency(currencies::currency::Currency::EUR)
                                                .build());
        // The valuation takes the spread as its input rather than a quoted bond price.
        trade.pricing_anchor = instruments::fixedincome::bondpricinganchor::BondPricingAnchor::z_spread(z_spread);
        trade.notional = notional;
        trade.trade_date = engine.quote_store().reference_date();
        // Unlike the swap's single-curve policy, this one maps currencies to indices; EUR, the
        // bond's currency, is the one entry added here.
        pricers::fixedincome::bondpricer::BondPricer pricer(std::make_unique<marivel::core::collateral::FixedIncomeDiscountPolicy>(
            marivel::core::collateral::FixedIncomeDiscountPolicy(true).with_discount_curve_index(
                currencies::currency::Currency::EUR, indices::marketindex::MarketIndex::ESTR)));
        return results::from_mv(common::errors::unwrap(pricers::fixedincome::bondpricer::evaluate_bond(pricer, trade, reqs, view)));
    }, nb::arg("context"), nb::arg("start"), nb::arg("maturity"), nb::arg("notional"), nb::arg("rate"),
       nb::arg("z_spread"), nb::arg("requests"));
    // The XVA claims bridge of a Swap or FixedRateBond inside a Trade: (trade id, payment date, leg, side,
    // notional) per claim.
    m.def("product_claims", [](nb::handle trade) {
        // The pointer is borrowed from the Python object, which the caller's argument keeps alive
        // during the call.
        const auto* t = extension::held_trade(trade);
        if (!t) common::errors::raise(common::errors::invalid_type(trade, "Trade"));
        std::vector<xva::contigentclaim::ContingentClaim> claims;
        // The swap is tried first, then the bond. Any other instrument raises, so an empty list
        // means that a supported product gave no claims. The trade is passed along with the terms
        // because side and notional are held there.
        if (auto s = products::extract<products::swap::SwapTerms>(t->instrument)) claims = products::swap::claims(*s, *t);
        else if (auto b = products::extract<products::fixedratebond::FixedRateBondTerms>(t->instrument))
            claims = products::fixedratebond::claims(*b, *t);
        else common::errors::raise(common::errors::invalid_type(t->instrument, "Swap or FixedRateBond"));
        // Dates and sides go out as text, so callers need no bound claim, date or side type; the
        // order is that of `claims`.
        nb::list out;
        for (const auto& c : claims)
            out.append(nb::make_tuple(c.trade_id, c.payment_date.to_string(), c.leg_id,
                                      std::string(marivel::core::trade::name(c.side)), c.notional));
        return out;
    }, nb::arg("trade"));
    // Set last, so an exception during the definitions leaves the pointer null and the next call
    // starts over. The heap object is never deleted, which avoids dropping a Python reference
    // during static destruction, when the interpreter may be gone.
    made = new nb::module_(std::move(m));
    return *made;
}

}  // namespace marivel::python::pricing

#endif
