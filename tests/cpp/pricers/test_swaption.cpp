// Hull-White European swaptions: put-call parity, zero volatility, the expiry on the curve date, the errors of
// the trade and of the configuration, and the one valuation per evaluation.
#include <gtest/gtest.h>

#include <cmath>

#include "instruments/rates/makeeuropeanswaption.hpp"
#include "market.hpp"
#include "pricers/rates/closedformhullwhiteswaptionpricer.hpp"

namespace swaption_test {

namespace {

using namespace marivel;
using namespace marivel::testing::pricers;
using core::request::Request;
using instruments::rates::europeanswaption::EuropeanSwaptionTrade;
using instruments::rates::europeanswaption::SwaptionType;
using instruments::cashflows::fixedratecoupon::FixedRateCoupon;
using models::modelconfiguration::GaussianRateModelParameters;
using models::modelconfiguration::GaussianSource;
using pricers::rates::closedformhullwhiteswaptionpricer::ClosedFormHullWhiteSwaptionPricer;

// A constant volatility, in the form that both the pricer's constructor and the model
// configurations below accept.
GaussianSource fixed_sigma(double s) { return GaussianSource{GaussianRateModelParameters{s}}; }

// Each call builds a new provider, so a test can replace a curve in one without touching another.
// It has no FX store, which the case in another currency relies on.
Provider market() {
    Provider p;
    p.data.base_currency = Currency::USD;
    p.data.elements.discount_curves.insert_or_assign(MarketIndex::SOFR, flat_curve(MarketIndex::SOFR, 0.035, "SOFR"));
    return p;
}

// By default the option expires on the day the swap starts. An earlier expiry leaves the start
// where it is, so expiring on kRef puts a year between the two. The instrument has a notional of 1
// and the trade 1e6, hence the factor 1e6 in the expected values.
EuropeanSwaptionTrade<Dual> swaption(SwaptionType type, Date expiry = D("2026-01-02"),
                                     core::trade::Side side = core::trade::Side::LongReceive) {
    auto built = instruments::rates::makeeuropeanswaption::MakeSwaption<Dual>()
                     .with_identifier("SWPN")
                     .with_notional(1.0)
                     .with_strike(0.036)
                     .with_expiry_date(expiry)
                     .with_start_date(D("2026-01-02"))
                     .with_maturity_date(D("2031-01-02"))
                     .with_market_index(MarketIndex::SOFR)
                     .with_currency(Currency::USD)
                     .with_swaption_type(type)
                     .build();
    EXPECT_TRUE(built.ok()) << error_text(built);
    return {std::move(*built), 1e6, kRef, side};
}

double value(const ClosedFormHullWhiteSwaptionPricer& pricer, const EuropeanSwaptionTrade<Dual>& t, const Provider& p) {
    auto r = pricer.evaluate(t, {Request::value()}, p);
    EXPECT_TRUE(r.ok()) << error_text(r);
    // A failed valuation also returns NaN, which fails the caller's own comparison instead of
    // passing as a price of zero.
    return r.ok() ? *r->price : std::nan("");
}

// Ps - sum c_i P_i on the curve, per unit notional: receiving one at the swap's start against the fixed coupons
// and the final principal.
double forward_bond_gap(const EuropeanSwaptionTrade<Dual>& t, const Provider& p) {
    auto curve = p.data.elements.discount_curves.find(MarketIndex::SOFR)->second.curve();
    std::vector<const FixedRateCoupon<Dual>*> cs;
    // The fixed leg must be the first one. The pointers refer into t and are used only while it is
    // alive; cash flows of other kinds are skipped.
    for (const auto& cf : t.instrument.underlying.legs[0].cashflows)
        if (const auto* c = cf.get_if<FixedRateCoupon<Dual>>()) cs.push_back(c);
    double sum = 0;
    for (std::size_t i = 0; i < cs.size(); ++i) {
        const double tau = time::daycounter::year_fraction(cs[i]->rate.rate_definition.day_counter,
                                                           cs[i]->accrual_start_date, cs[i]->accrual_end_date);
        // The rate repeats the strike set in swaption() and has to change with it. With a tau of
        // 0.5 a coupon is 0.018 and the last one, which also repays the principal, is 1.018.
        const double c = 0.036 * tau + (i + 1 == cs.size() ? 1.0 : 0.0);
        // Discounted from the payment date, which can fall later than the accrual end used for tau
        // when that end is not a business day.
        sum += c * curve->discount_factor(cs[i]->payment_date)->value();
    }
    // The unit is received where the swap starts, which may be after the expiry.
    const Date start = std::max(t.instrument.expiry_date, cs.front()->accrual_start_date);
    // The sign is the payer's: positive when the unit received is worth more than the fixed
    // payments.
    return curve->discount_factor(start)->value() - sum;
}

TEST(HullWhiteSwaption, PayerMinusReceiverIsTheForwardBondGap) {
    const auto p = market();
    // Parity does not depend on the volatility, so both values of sigma are held to the same gap.
    // At zero the two prices are max(gap, 0) and max(-gap, 0), whose difference is again the gap.
    for (double sigma : {0.0, 0.01}) {
        const ClosedFormHullWhiteSwaptionPricer pricer(fixed_sigma(sigma), 0.05);
        const double payer = value(pricer, swaption(SwaptionType::Payer), p);
        const double receiver = value(pricer, swaption(SwaptionType::Receiver), p);
        EXPECT_NEAR(payer - receiver, 1e6 * forward_bond_gap(swaption(SwaptionType::Payer), p), 1e-6) << sigma;
        if (sigma == 0.0) {
            // Every zero-bond option at its intrinsic value: one side is worthless, the other is the gap.
            EXPECT_TRUE(payer == 0.0 || receiver == 0.0) << payer << " " << receiver;
        } else {
            EXPECT_GT(payer, 0.0);
            EXPECT_GT(receiver, 0.0);
        }
        // Exact equality is intended: the side only changes the sign of the finished price and
        // does not lead to a different calculation.
        EXPECT_EQ(value(pricer, swaption(SwaptionType::Payer, D("2026-01-02"), core::trade::Side::PayShort), p),
                  -payer);
    }
}

TEST(HullWhiteSwaption, SensitivitiesMatchBumpedCurves) {
    const ClosedFormHullWhiteSwaptionPricer pricer(fixed_sigma(0.01), 0.05);
    const auto t = swaption(SwaptionType::Receiver);
    // Asking for sensitivities alone must not fill in a price, although a valuation is needed to
    // get them.
    auto only = pricer.evaluate(t, {Request::sensitivities()}, market());
    ASSERT_TRUE(only.ok()) << error_text(only);
    EXPECT_FALSE(only->price);
    auto twice = pricer.evaluate(t, {Request::value(), Request::value(), Request::sensitivities(),
                                     Request::sensitivities()}, market());
    ASSERT_TRUE(twice.ok());
    // Compared exactly: neither the repeated requests nor the added Value may change the
    // exposures. If each repeat ran the valuation again and added to the result, they would
    // double.
    EXPECT_EQ(only->sensitivities->exposure, twice->sensitivities->exposure);
    const double h = 1e-7;
    // The swap runs from one to six years after the curve date, so these pillars sit at its start,
    // inside it and at its maturity.
    for (int y : {1, 3, 6}) {
        auto up = market(), down = market();
        // The last two arguments shift one pillar by h and leave the others, matching the single
        // label that is read from the exposures.
        up.data.elements.discount_curves.insert_or_assign(MarketIndex::SOFR,
                                                          flat_curve(MarketIndex::SOFR, 0.035, "SOFR", kRef, y, h));
        down.data.elements.discount_curves.insert_or_assign(MarketIndex::SOFR,
                                                            flat_curve(MarketIndex::SOFR, 0.035, "SOFR", kRef, y, -h));
        // A central difference, so the error from curvature cancels to first order. Dividing by 2h
        // makes it a change per unit of rate, not per basis point. The tolerance is relative with
        // a small floor: for a difference of 1000 it is 0.101, and near zero the floor of 0.001
        // still allows for rounding.
        const double fd = (value(pricer, t, up) - value(pricer, t, down)) / (2 * h);
        EXPECT_NEAR(exposure(*only->sensitivities, "SOFR " + std::to_string(y) + "Y"), fd, 1e-4 * std::abs(fd) + 1e-3)
            << y;
    }
}

TEST(HullWhiteSwaption, ExpiryOnTheCurveDateAndTradeErrors) {
    const ClosedFormHullWhiteSwaptionPricer pricer(fixed_sigma(0.01), 0.05);
    // Expiry on the curve's reference date is accepted (no variance left).
    auto at_ref = swaption(SwaptionType::Payer, kRef);
    auto r = pricer.evaluate(at_ref, {Request::value()}, market());
    ASSERT_TRUE(r.ok()) << error_text(r);
    // With no variance left the price is the intrinsic value. The receiver below comes out
    // positive, so the gap is negative and the payer is expected to be worth zero.
    EXPECT_NEAR(*r->price, 1e6 * std::max(forward_bond_gap(at_ref, market()), 0.0), 1e-6);
    // The swap starts a year after this expiry: the receiver is worth what that forward swap is.
    auto at_ref_receiver = pricer.evaluate(swaption(SwaptionType::Receiver, kRef), {Request::value()}, market());
    ASSERT_TRUE(at_ref_receiver.ok()) << error_text(at_ref_receiver);
    EXPECT_GT(*at_ref_receiver->price, 0.0);
    // The same gap with its sign reversed. This is the half of the test that compares a price
    // other than zero.
    EXPECT_NEAR(*at_ref_receiver->price, 1e6 * std::max(-forward_bond_gap(at_ref, market()), 0.0), 1e-6);

    auto no_fixed = swaption(SwaptionType::Payer);
    // With the legs exchanged the first one holds no fixed coupons, which gives the same error as
    // having no legs: the pricer looks for fixed coupons in the first leg only.
    std::swap(no_fixed.instrument.underlying.legs[0], no_fixed.instrument.underlying.legs[1]);
    auto no_legs = swaption(SwaptionType::Payer);
    no_legs.instrument.underlying.legs.clear();
    auto pays_on_expiry = swaption(SwaptionType::Payer, D("2026-01-02"));
    for (const auto& cf : pays_on_expiry.instrument.underlying.legs[0].cashflows)
        if (const auto* c = cf.get_if<FixedRateCoupon<Dual>>()) {
            // The expiry moves to the first coupon's payment date, 2027-01-04, as 2027-01-02 is a
            // Saturday. Paying on the expiry day is refused too: the payment must come strictly
            // later.
            pays_on_expiry.instrument.expiry_date = c->payment_date;
            break;
        }
    // Shows that the loop found a coupon. Otherwise the expiry would still be the default and the
    // row below would test an ordinary swaption.
    ASSERT_NE(pays_on_expiry.instrument.expiry_date, D("2026-01-02"));
    auto euro = swaption(SwaptionType::Payer);
    euro.instrument.currency_ = Currency::EUR;
    // Booked before it expired, a day before the curve: expired. Booked after its expiry: a booking error.
    auto expired = swaption(SwaptionType::Payer, kRef - 1);
    // Needed to reach the intended error. With the default trade date kRef, this trade would be
    // booked a day after its expiry and would count as a booking error instead.
    expired.trade_date = kRef - 2;
    auto booked_late = swaption(SwaptionType::Payer, kRef + 30);
    booked_late.trade_date = kRef + 31;
    // Each row has its own pricer because two of them test bad parameters. The constructor accepts
    // a negative sigma or a zero alpha, and the error appears only in evaluate.
    struct Row {
        const char* what;
        EuropeanSwaptionTrade<Dual> trade;
        ClosedFormHullWhiteSwaptionPricer pricer;
        std::string error;
    };
    const Row rows[] = {
        {"expiry a day before the curve", expired, pricer,
         "trade SWPN: the swaption on SOFR expired on 2025-01-01, before the reference date 2025-01-02; value it on a "
         "reference date up to its expiry, or leave it out: " +
             invalid("Swaption expiry 2025-01-01 is before curve reference date 2025-01-02")},
        {"booked the day after its expiry", booked_late, pricer,
         "trade SWPN: the swaption on SOFR expires on 2025-02-01, before its trade date 2025-02-02; book it on or "
         "before its expiry: " +
             invalid("time to expiry must be positive")},
        {"floating first leg", no_fixed, pricer, invalid("Swaption underlying fixed leg has no coupons")},
        {"no legs", no_legs, pricer, invalid("Swaption underlying fixed leg has no coupons")},
        {"a coupon paying on expiry", pays_on_expiry, pricer,
         invalid("Swaption fixed-leg payment 2027-01-04 must be after expiry 2027-01-04")},
        {"negative sigma", swaption(SwaptionType::Payer), ClosedFormHullWhiteSwaptionPricer(fixed_sigma(-0.01), 0.05),
         invalid("Gaussian short-rate sigma must be finite and non-negative, got -0.01")},
        {"zero alpha", swaption(SwaptionType::Payer), ClosedFormHullWhiteSwaptionPricer(fixed_sigma(0.01), 0.0),
         invalid("Hull-White alpha must be finite and positive")},
        {"another currency without FX store", euro, pricer, not_found("FxStore not available.")},
    };
    for (const auto& row : rows) {
        // The whole text is compared, including the trade identifier and the dates, so a change of
        // wording in the pricer has to be repeated in the rows.
        EXPECT_EQ(error_text(row.pricer.evaluate(row.trade, {Request::value()}, market())), row.error) << row.what;
        // The tape belongs to the thread and outlives the call. An evaluation that returned an
        // error with recording still on would leave later calculations on this thread recording
        // too.
        EXPECT_FALSE(ad::tape::thread_tape().recording()) << row.what;
    }
    // Without Value or Sensitivities nothing is valued, so the faulty trade passes.
    auto nothing = pricer.evaluate(no_legs, {Request::cashflows(), Request::fair_rate(0), Request::fair_rate(1)},
                                   market());
    ASSERT_TRUE(nothing.ok());
    // Two fair-rate targets are no error here, unlike in the portfolio pricer: kinds this pricer
    // does not value are passed over and leave their results unset.
    EXPECT_FALSE(nothing->price || nothing->sensitivities);
    // A state without market data.
    pricers::rates::closedformhullwhiteswaptionpricer::HullWhiteSwaptionState empty;
    // Calls the handler directly with a state that evaluate has not filled. It has to report the
    // absent market data as an error and not read it.
    EXPECT_EQ(error_text(pricer.handle_value(swaption(SwaptionType::Payer), empty)),
              "Value not set error: Swaption market data");
}

TEST(HullWhiteSwaption, CriticalRateAndBondOption) {
    using namespace pricers::rates::closedformhullwhiteswaptionpricer;
    // One coupon bond: 1.05 x 0.95 exp(-0.9 r) = 1 at r = ln(0.9975) / 0.9.
    std::vector<CouponTerm> terms(1);
    terms[0].c = 1.05;
    terms[0].b = 0.9;
    terms[0].a = Dual::constant(0.95);
    // The root is about -0.0028, since 1.05 x 0.95 = 0.9975 is just below one, so the search has
    // to cover negative rates as well.
    auto r = find_critical_rate(terms);
    ASSERT_TRUE(r.ok());
    EXPECT_NEAR(*r, std::log(1.05 * 0.95) / 0.9, 1e-15);
    // The search returns a plain number. This step turns it into a Dual, so that the rate can
    // carry derivatives, and must leave its value where it was.
    auto corrected = implicit_critical_rate(terms, *r);
    ASSERT_TRUE(corrected.ok());
    EXPECT_NEAR(corrected->value(), *r, 1e-15);
    // Nothing to bracket or to differentiate without coupons.
    EXPECT_EQ(error_text(find_critical_rate({})),
              "Unexpected error: Could not bracket the Hull-White critical short rate");
    EXPECT_EQ(error_text(implicit_critical_rate({}, 0.0)),
              "Unexpected error: Hull-White critical-rate derivative is zero");
    // Zero bond volatility: intrinsic values; otherwise call - put = P - X Pe.
    const Dual pe = Dual::constant(0.97), p = Dual::constant(0.9), x = Dual::constant(0.95);
    // The discounted strike is 0.95 x 0.97 = 0.9215 against a bond at 0.9, so the call is worth
    // zero and the put 0.0215. The zero volatility must not end up as a divisor.
    EXPECT_NEAR(bond_option(true, Dual::constant(0.0), x, pe, p).value(), std::max(0.9 - 0.95 * 0.97, 0.0), 1e-15);
    EXPECT_NEAR(bond_option(false, Dual::constant(0.0), x, pe, p).value(), std::max(0.95 * 0.97 - 0.9, 0.0), 1e-15);
    const Dual sig = Dual::constant(0.05);
    // The difference is -0.0215 at any volatility, so this holds the two option types against each
    // other without fixing either price.
    EXPECT_NEAR(bond_option(true, sig, x, pe, p).value() - bond_option(false, sig, x, pe, p).value(), 0.9 - 0.95 * 0.97,
                1e-14);
}

TEST(HullWhiteSwaption, FromConfiguration) {
    using core::pricerconfiguration::InstrumentType;
    using core::pricerconfiguration::PricerConfiguration;
    using core::pricerconfiguration::PricerImplementation;
    using models::modelconfiguration::ModelConfiguration;
    auto hw = [](double alpha, double sigma) {
        return ModelConfiguration{ModelConfiguration::HullWhite{alpha, fixed_sigma(sigma)}};
    };
    // The models stay in the order given, which matters when an index occurs twice. The instrument
    // type is the correct one here; the case with a wrong type changes it afterwards.
    auto config = [](PricerImplementation p, std::vector<core::pricerconfiguration::PricingModelConfiguration> models) {
        PricerConfiguration c;
        c.instrument_type = InstrumentType::EuropeanSwaption;
        c.pricer = p;
        c.models = std::move(models);
        return c;
    };
    const PricerImplementation hwcf{PricerImplementation::HullWhiteClosedForm{}};
    const PricerImplementation black{PricerImplementation::BlackClosedForm{}};
    struct Row {
        const char* what;
        PricerConfiguration configuration;
        std::string error;
    };
    // "<ok>" is what error_text gives for a success, so valid and faulty rows share one loop.
    // Negative zero is accepted because -0.0 < 0 is false. In the row with two SOFR entries the
    // valid second one does not rescue the first, whose alpha is -1.
    const Row rows[] = {
        {"valid", config(hwcf, {{MarketIndex::SOFR, hw(0.05, 0.01)}}), "<ok>"},
        {"negative zero sigma passes", config(hwcf, {{MarketIndex::SOFR, hw(0.05, -0.0)}}), "<ok>"},
        {"Black pricer", config(black, {{MarketIndex::SOFR, hw(0.05, 0.01)}}),
         invalid("EuropeanSwaption requires HullWhiteClosedForm")},
        {"no model for the index", config(hwcf, {{MarketIndex::ESTR, hw(0.05, 0.01)}}),
         invalid("EuropeanSwaption requires a HullWhite model for SOFR")},
        {"an Lgm model", config(hwcf, {{MarketIndex::SOFR, ModelConfiguration{ModelConfiguration::Lgm{0.05, fixed_sigma(0.01)}}}}),
         invalid("EuropeanSwaption requires a HullWhite model for SOFR")},
        {"the first entry for the index decides",
         config(hwcf, {{MarketIndex::SOFR, hw(-1.0, 0.01)}, {MarketIndex::SOFR, hw(0.05, 0.01)}}),
         invalid("Hull-White alpha must be finite and positive")},
        {"infinite sigma", config(hwcf, {{MarketIndex::SOFR, hw(0.05, INFINITY)}}),
         invalid("Gaussian short-rate sigma must be finite and non-negative, got inf")},
    };
    for (const auto& r : rows) {
        // Alpha and sigma are checked here already, before any trade or market is known, whereas a
        // pricer built through its constructor reports them only when it is used.
        auto got = ClosedFormHullWhiteSwaptionPricer::from_configuration(r.configuration, MarketIndex::SOFR);
        EXPECT_EQ(error_text(got), r.error) << r.what;
    }
    auto wrong_type = config(hwcf, {{MarketIndex::SOFR, hw(0.05, 0.01)}});
    // Everything else in this configuration is valid, so the instrument type alone causes the
    // refusal. The message is the one for a wrong pricer: type and pricer are accepted only as a
    // pair.
    wrong_type.instrument_type = InstrumentType::CapFloor;
    EXPECT_EQ(error_text(ClosedFormHullWhiteSwaptionPricer::from_configuration(wrong_type, MarketIndex::SOFR)),
              invalid("EuropeanSwaption requires HullWhiteClosedForm"));
}

}  // namespace

}  // namespace swaption_test
