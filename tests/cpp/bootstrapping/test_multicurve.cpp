// Two curves built together: ESTR from overnight-index swaps, then EURIBOR 6M from a deposit and swaps
// discounted on ESTR; repricing, labels, and every sensitivity column against rebuilding with one quote moved.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "date_literals.hpp"
#include "instruments/cashflows/makeleg.hpp"
#include "instruments/rates/makeovernightindexswap.hpp"
#include "instruments/rates/makeswap.hpp"
#include "quotes/quotestore.hpp"
#include "rates/bootstrapping/bootstrapcalibrationinstrument.hpp"
#include "rates/bootstrapping/multicurvebootstrapper.hpp"

namespace multicurve_test {

namespace {

using namespace marivel;
using marivel::testing::D;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using quotes::calibrationinstrument::CalibrationInstrument;
using quotes::quote::CalibrationInstrumentType;
using rates::bootstrapping::bootstrapdiscountpolicy::BootstrapDiscountPolicy;
using rates::bootstrapping::bootstrappedcurve::BootstrappedCurve;
using rates::bootstrapping::curveconfiguration::CurveConfiguration;
using rates::bootstrapping::multicurvebootstrapper::CurveElementMap;
using rates::bootstrapping::multicurvebootstrapper::MultiCurveBootstrapper;
using rates::bootstrapping::newtonbootstrap::SnapshotMap;
using time::date::Date;
using time::daycounter::DayCounter;
using time::period::Period;
using Kind = CalibrationInstrumentType::Kind;
using TU = time::enums::TimeUnit;

// Also the date of the quote stores below, so curves resolved from quotes and curves configured by
// hand start from the same day.
const Date kRef = D("2025-01-02");
const MarketIndex kEstr(MarketIndex::ESTR);
const MarketIndex kEur6m(MarketIndex::EURIBOR6m);

// One market quote: the rate is a decimal (0.0290 is 2.9 %) and the tenor builds the instrument
// directly. The identifier doubles as the pillar label, and is parsed only where a test goes
// through a quote store.
struct Quoted {
    std::string id;
    Period tenor;
    double rate;
};

// Maturities increase, and entry i belongs to discount factor i + 1 of the built curve. Tests pick
// entries by position (4 is the three-year swap), so inserting or reordering quotes changes what
// they check.
const std::vector<Quoted> kEstrQuotes = {
    {"OIS_EUR_ESTR_3M", Period(3, TU::Months), 0.0290}, {"OIS_EUR_ESTR_6M", Period(6, TU::Months), 0.0281},
    {"OIS_EUR_ESTR_1Y", Period(1, TU::Years), 0.0268},  {"OIS_EUR_ESTR_2Y", Period(2, TU::Years), 0.0251},
    {"OIS_EUR_ESTR_3Y", Period(3, TU::Years), 0.0246},  {"OIS_EUR_ESTR_5Y", Period(5, TU::Years), 0.0249},
    {"OIS_EUR_ESTR_10Y", Period(10, TU::Years), 0.0262},
};
// The deposit must stay first: eur_config builds entry 0 as a deposit and the rest as swaps, and
// other tests skip or replace entry 0. Entry 3 is the five-year swap.
const std::vector<Quoted> kEurQuotes = {
    {"FixedRateDeposit_EUR_EURIBOR6M_6M", Period(6, TU::Months), 0.0305},
    {"Swap_EUR_EURIBOR6M_2Y", Period(2, TU::Years), 0.0279},
    {"Swap_EUR_EURIBOR6M_3Y", Period(3, TU::Years), 0.0272},
    {"Swap_EUR_EURIBOR6M_5Y", Period(5, TU::Years), 0.0273},
    {"Swap_EUR_EURIBOR6M_7Y", Period(7, TU::Years), 0.0278},
    {"Swap_EUR_EURIBOR6M_10Y", Period(10, TU::Years), 0.0285},
};

// Wraps a priced instrument as a resolved calibration instrument, so tests can bypass the quote
// store. The index is optional because an FX forward has none. The value is stored twice, as the
// mid of the quote and as the resolved value.
CalibrationInstrument instrument(const std::string& id, std::optional<MarketIndex> index, CalibrationInstrumentType t,
                                 double value, Date pillar) {
    CalibrationInstrument ci;
    ci.quote.details.identifier = id;
    ci.quote.details.market_index = std::move(index);
    ci.quote.levels.mid = value;
    // The instrument is shared and const: copies of the calibration instrument point to the same
    // object, and tests that want another one replace the pointer in their copy.
    ci.instrument = std::make_shared<const CalibrationInstrumentType>(std::move(t));
    ci.value = value;
    ci.pillar_date = pillar;
    return ci;
}

// Makes an already resolved configuration: reference date and instruments are set here, so no
// store is consulted. The rates must have an entry for each quote in kEstrQuotes, since they are
// indexed without a check.
CurveConfiguration estr_config(const std::vector<double>& rates) {
    CurveConfiguration c;
    c.market_index = kEstr;
    c.day_counter = DayCounter::Actual365;
    c.reference_date = kRef;
    std::vector<CalibrationInstrument> list;
    for (std::size_t i = 0; i < kEstrQuotes.size(); ++i) {
        auto swap = instruments::rates::makeovernightindexswap::MakeOvernightIndexSwap(kEstr, kRef, kEstrQuotes[i].tenor,
                                                                                       rates[i])
                        .build();
        // EXPECT and not ASSERT, because an ASSERT macro returns without a value and so compiles
        // only in functions returning void.
        EXPECT_TRUE(swap.ok()) << swap.error().to_string();
        // The dates are taken before the swap is moved into the calibration instrument on the next
        // statement.
        auto dates = instruments::rates::overnightindexswap::swap_dates(*swap);
        list.push_back(instrument(kEstrQuotes[i].id, kEstr, CalibrationInstrumentType::make<Kind::OIS>(std::move(*swap)),
                                  rates[i], dates->pillar_date));
    }
    c.calibration_instruments = std::move(list);
    return c;
}

// Two weekdays after the reference date: 2025-01-02 is a Thursday, so a weekend lies between. The
// EURIBOR 6M instruments therefore start later than the curve does.
const Date kSpot = D("2025-01-06");

// The EURIBOR counterpart of estr_config, with the same demand on the length of the rates: entry 0
// becomes the deposit, the others become swaps maturing at spot plus their tenor.
CurveConfiguration eur_config(const std::vector<double>& rates) {
    using namespace instruments::cashflows;
    CurveConfiguration c;
    c.market_index = kEur6m;
    c.day_counter = DayCounter::Actual365;
    c.reference_date = kRef;
    std::vector<CalibrationInstrument> list;
    // The deposit: spot to six months, simple Act/360.
    {
        // The deposit's end also serves as its pillar date.
        const Date end = kSpot.add_period(kEurQuotes[0].tenor);
        const rates::interestrate::RateDefinition def{DayCounter::Actual360, rates::compounding::Compounding::Simple,
                                                      time::enums::Frequency::Once};
        auto leg = makeleg::MakeLeg<double>(core::instrument::AssetClass::FixedIncome)
                       .with_start_date(kSpot)
                       .with_end_date(end)
                       .with_rate_type(makeleg::RateType::Fixed)
                       .with_structure(makeleg::PaymentStructure::Bullet)
                       .with_payment_frequency(time::enums::Frequency::Once)
                       .with_notional(1.0)
                       .with_rate(rates::interestrate::InterestRate<double>{rates[0], def})
                       .with_side(core::trade::Side::LongReceive)
                       .with_currency(Currency::EUR)
                       .build();
        EXPECT_TRUE(leg.ok()) << leg.error().to_string();
        // The quoted rate is built into the leg above and is also passed as the calibration value
        // below. A test that changes one of the two leaves the other as it was.
        instruments::fixedincome::fixedratedeposit::FixedRateDeposit<double> dep{
            *leg, kEurQuotes[0].id, kEur6m, 100.0, kSpot, end, Currency::EUR};
        list.push_back(instrument(kEurQuotes[0].id, kEur6m,
                                  CalibrationInstrumentType::make<Kind::FixedRateDeposit>(std::move(dep)), rates[0], end));
    }
    // Starts at 1 because entry 0 is the deposit built above.
    for (std::size_t i = 1; i < kEurQuotes.size(); ++i) {
        auto swap = instruments::rates::makeswap::MakeSwap<double>()
                        .with_notional(1.0)
                        .with_start_date(kSpot)
                        .with_maturity_date(kSpot.add_period(kEurQuotes[i].tenor))
                        .with_fixed_rate(rates[i])
                        .with_currency(Currency::EUR)
                        .with_market_index(kEur6m)
                        .with_identifier(kEurQuotes[i].id)
                        .build();
        EXPECT_TRUE(swap.ok()) << swap.error().to_string();
        // The two legs may end on different dates, and the pillar is the later one. It has to be
        // read here, before the swap is moved from.
        const Date pillar = std::max(swap->legs[0].end_date, swap->legs[1].end_date);
        list.push_back(instrument(kEurQuotes[i].id, kEur6m, CalibrationInstrumentType::make<Kind::Swap>(std::move(*swap)),
                                  rates[i], pillar));
    }
    c.calibration_instruments = std::move(list);
    return c;
}

// Gives the tests a plain vector they can bump entry by entry without touching the shared quote
// tables.
std::vector<double> rates_of(const std::vector<Quoted>& q) {
    std::vector<double> out;
    for (const auto& x : q) out.push_back(x.rate);
    return out;
}

// What a run leaves behind: the pricing elements, and the snapshots holding discount factors,
// labels and sensitivities. Later curves are built from both maps.
struct Built {
    CurveElementMap curves;
    SnapshotMap snapshots;
};

// Builds both curves from explicit rates, by hand instead of through a configured run. ESTR must
// come first, because the EURIBOR swaps are discounted on its snapshot. The index order is passed
// along as well.
Built build(const std::vector<double>& estr, const std::vector<double>& eur) {
    MultiCurveBootstrapper b = MultiCurveBootstrapper::new_({}, BootstrapDiscountPolicy::new_(kEstr, Currency::EUR));
    Built out;
    const std::vector<MarketIndex> order = {kEstr, kEur6m};
    // Both configurations are created before the first solve, and the braced list keeps them alive
    // for the whole loop.
    for (const CurveConfiguration& c : {estr_config(estr), eur_config(eur)}) {
        auto r = b.construct_curve(c, out.curves, out.snapshots, &order);
        EXPECT_TRUE(r.ok()) << r.error().to_string();
        // On failure the maps are returned as far as they were filled, so callers check the number
        // of snapshots or reach them with at(), which throws on a missing curve.
        if (!r) return out;
        // The names refer into the result itself, so the moves below empty it; nothing reads it
        // afterwards.
        auto& [index, element, snapshot] = *r;
        out.snapshots.insert_or_assign(index, std::move(snapshot));
        out.curves.emplace(index, std::move(element));
    }
    return out;
}

TEST(MultiCurve, EveryQuoteRepricesAndLabelsPutOwnQuotesFirst) {
    const Built built = build(rates_of(kEstrQuotes), rates_of(kEurQuotes));
    ASSERT_EQ(built.snapshots.size(), 2u);
    const BootstrapDiscountPolicy policy = BootstrapDiscountPolicy::new_(kEstr, Currency::EUR);
    const quotes::fxstore::FxStore fx;
    rates::bootstrapping::newtonbootstrap::CurveMap curves;
    // The map holds addresses of the snapshots, so `built` must outlive the step and the
    // evaluation that use it.
    for (const auto& [i, c] : built.snapshots) curves.emplace(i, &c);
    const rates::bootstrapping::bootstrapstep::BootstrapStep step(curves, policy, fx, kRef);
    const rates::bootstrapping::bootstrapcalibrationinstrument::BootstrapStepEvaluation eval(step);
    // The configurations are made afresh, so the instruments priced here are not the objects the
    // solve worked on.
    for (const CurveConfiguration& c : {estr_config(rates_of(kEstrQuotes)), eur_config(rates_of(kEurQuotes))}) {
        // One residual per instrument, in list order, which is why the same position finds the
        // pillar label for the message.
        auto r = eval.residual(*c.calibration_instruments);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        for (std::size_t i = 0; i < r->size(); ++i) EXPECT_LT(std::fabs((*r)[i]), 1e-12) << c.pillar_labels()[i];
    }
    // The six EURIBOR quotes come first, then the seven ESTR quotes inherited through discounting:
    // 13 labels, matching the columns of the sensitivity matrix.
    std::vector<std::string> expected;
    for (const auto& q : kEurQuotes) expected.push_back(q.id);
    for (const auto& q : kEstrQuotes) expected.push_back(q.id);
    EXPECT_EQ(*built.snapshots.at(kEur6m).pillar_labels(), expected);
    const auto& estr_labels = *built.snapshots.at(kEstr).pillar_labels();
    // ESTR was built from no other curve, so its labels are its own seven.
    EXPECT_EQ(estr_labels.size(), kEstrQuotes.size());
    // The pricing curve carries the same labels and matrix.
    auto element = built.curves.at(kEur6m).curve();
    EXPECT_EQ(*element->pillar_labels(), expected);
    EXPECT_EQ(*element->ift_sensitivities(), *built.snapshots.at(kEur6m).ift_sensitivities());
}

// Each quote is moved up and down in turn, both curves are rebuilt from scratch, and the central
// difference of the discount factors is compared with the stored matrix column. That is 26 double
// builds for 13 quotes.
TEST(MultiCurve, SensitivityColumnsMatchRebuildingWithAQuoteMoved) {
    const std::vector<double> estr = rates_of(kEstrQuotes), eur = rates_of(kEurQuotes);
    const Built built = build(estr, eur);
    const auto& s_eur = *built.snapshots.at(kEur6m).ift_sensitivities();
    const auto& s_estr = *built.snapshots.at(kEstr).ift_sensitivities();
    // The EURIBOR matrix has a row for each own pillar (6) and a column for each own quote
    // followed by each ESTR quote (6 + 7).
    const std::size_t ne = kEurQuotes.size(), no = kEstrQuotes.size();
    ASSERT_EQ(s_eur.size(), ne);
    ASSERT_EQ(s_eur[0].size(), ne + no);
    // A tenth of a basis point. Solves that stop near 1e-12 leave noise of the order of 1e-12 /
    // 2e-5 = 5e-8 in the quotient, well under the 1e-6 allowed, while the error of the central
    // difference shrinks with the square of h.
    const double h = 1e-5;
    for (std::size_t col = 0; col < ne + no; ++col) {
        std::vector<double> eu = eur, ed = eur, ou = estr, od = estr;
        // Columns below ne move a EURIBOR quote, the rest an ESTR quote: column 8 is ESTR entry 8
        // - 6 = 2, the one-year swap.
        if (col < ne) {
            eu[col] += h;
            ed[col] -= h;
        } else {
            ou[col - ne] += h;
            od[col - ne] -= h;
        }
        // ESTR is rebuilt as well, so its quotes reach the EURIBOR factors through discounting,
        // which is the effect the later columns record.
        const Built up = build(ou, eu), dn = build(od, ed);
        for (std::size_t j = 0; j < ne; ++j) {
            // Entry 0 of the factors belongs to the reference date, not to a quote, hence j + 1
            // against matrix row j.
            const double fd = (up.snapshots.at(kEur6m).discount_factors()[j + 1] -
                               dn.snapshots.at(kEur6m).discount_factors()[j + 1]) / (2 * h);
            // The tolerance is absolute while the derivative is below one in size and relative
            // above it.
            EXPECT_NEAR(s_eur[j][col], fd, 1e-6 * std::max(1.0, std::fabs(fd))) << "EURIBOR pillar " << j << " column " << col;
        }
        // A EURIBOR quote has no column in the ESTR matrix, so the check runs only for ESTR
        // quotes, with the column counted from zero again.
        if (col >= ne) {
            for (std::size_t j = 0; j < no; ++j) {
                const double fd = (up.snapshots.at(kEstr).discount_factors()[j + 1] -
                                   dn.snapshots.at(kEstr).discount_factors()[j + 1]) / (2 * h);
                EXPECT_NEAR(s_estr[j][col - ne], fd, 1e-6 * std::max(1.0, std::fabs(fd))) << "ESTR pillar " << j;
            }
        }
    }
}

// Every question goes to the wrapped set except the plan: an objective over it prices each residual anew.
struct PricedAnew final : rates::bootstrapping::newtonbootstrap::CalibrationSet {
    // Held by reference, so the wrapped set must outlive this one.
    const CalibrationSet& inner;
    explicit PricedAnew(const CalibrationSet& set) : inner(set) {}
    std::size_t size() const override { return inner.size(); }
    const std::string& label(std::size_t i) const override { return inner.label(i); }
    Date pillar_date(std::size_t i) const override { return inner.pillar_date(i); }
    double quote_value(std::size_t i) const override { return inner.quote_value(i); }
    Result<double> residual(std::size_t i, const rates::bootstrapping::newtonbootstrap::CurveMap& curves,
                            Date reference_date) const override {
        return inner.residual(i, curves, reference_date);
    }
    // Forwarded, so a bootstrap over this wrapper and one over the wrapped set take the same quote
    // derivatives and differ in how residuals are evaluated.
    Result<std::vector<double>> quote_sensitivities(const rates::bootstrapping::newtonbootstrap::CurveMap& curves,
                                                    Date reference_date) const override {
        return inner.quote_sensitivities(curves, reference_date);
    }
};

// The ESTR swaps, every other one with a two-day lookback: those take the daily algorithm and stay unplanned.
CurveConfiguration estr_with_lookback() {
    // Starts from the ordinary list, so identifiers, quoted values and pillar dates are kept; the
    // loop below replaces just the instrument pointers.
    CurveConfiguration c = estr_config(rates_of(kEstrQuotes));
    auto conventions = instruments::rates::oisconventions::OisConventions::for_index(kEstr);
    conventions.coupon_conventions.lookback_days = 2;
    // Positions 1, 3 and 5, the 6M, 2Y and 5Y swaps, get the lookback. The other four stay as they
    // were, so one objective mixes both ways of evaluating.
    for (std::size_t i = 1; i < c.calibration_instruments->size(); i += 2) {
        auto swap = instruments::rates::makeovernightindexswap::MakeOvernightIndexSwap(kEstr, kRef, kEstrQuotes[i].tenor,
                                                                                       kEstrQuotes[i].rate)
                        .with_conventions(conventions)
                        .build();
        EXPECT_TRUE(swap.ok()) << swap.error().to_string();
        (*c.calibration_instruments)[i].instrument =
            std::make_shared<const CalibrationInstrumentType>(CalibrationInstrumentType::make<Kind::OIS>(std::move(*swap)));
    }
    return c;
}

// Two EURIBOR 6M swaps of annual fixed and daily floating coupons: their payments reach the ESTR curve out of
// order (the fixed leg's years first, then the floating leg's days), thousands of them.
CurveConfiguration eur_daily_floating() {
    // Two instruments suffice: what matters is the number of coupons in each residual, not the
    // number of pillars.
    CurveConfiguration c;
    c.market_index = kEur6m;
    c.day_counter = DayCounter::Actual365;
    c.reference_date = kRef;
    std::vector<CalibrationInstrument> list;
    for (const auto& [years, rate] : {std::pair{15, 0.0281}, std::pair{20, 0.0287}}) {
        // The tenor goes into the identifier to keep the two labels distinct.
        const std::string id = "Swap_EUR_EURIBOR6M_" + std::to_string(years) + "Y_Annual_Daily";
        auto swap = instruments::rates::makeswap::MakeSwap<double>()
                        .with_notional(1.0)
                        .with_start_date(kSpot)
                        .with_maturity_date(kSpot.add_period(Period(years, TU::Years)))
                        .with_fixed_rate(rate)
                        .with_currency(Currency::EUR)
                        .with_market_index(kEur6m)
                        .with_identifier(id)
                        .with_fixed_leg_frequency(time::enums::Frequency::Annual)
                        .with_floating_leg_frequency(time::enums::Frequency::Daily)
                        .build();
        EXPECT_TRUE(swap.ok()) << swap.error().to_string();
        // As in eur_config, the pillar is read before the swap is moved from.
        const Date pillar = std::max(swap->legs[0].end_date, swap->legs[1].end_date);
        list.push_back(instrument(id, kEur6m, CalibrationInstrumentType::make<Kind::Swap>(std::move(*swap)), rate, pillar));
    }
    c.calibration_instruments = std::move(list);
    return c;
}

// The EURIBOR 6M instruments with a futures contract over March to June ahead of them.
CurveConfiguration eur_with_futures() {
    // Works on its own copy of the list, whose existing instruments are left as eur_config made
    // them.
    CurveConfiguration c = eur_config(rates_of(kEurQuotes));
    instruments::rates::ratefutures::RateFutures fut;
    fut.market_index = kEur6m;
    // A price of 96.9 stands for a rate of 100 - 96.9 = 3.1 %, close to the deposit's 3.05 %. The
    // same price is passed as the calibration value below.
    fut.futures_price = 96.9;
    fut.rate_definition = {DayCounter::Actual360, rates::compounding::Compounding::Simple, time::enums::Frequency::Once};
    fut.start_date = D("2025-03-19");
    fut.end_date = D("2025-06-18");
    // Goes to the front because its pillar in June lies before the deposit's end in July, which
    // keeps the pillars in increasing order.
    c.calibration_instruments->insert(
        c.calibration_instruments->begin(),
        instrument("FUT_EURIBOR6M_M5", kEur6m, CalibrationInstrumentType::make<Kind::RateFutures>(fut), 96.9, fut.end_date));
    return c;
}

// Compares two matrices entry by entry. The tolerance is absolute up to size one and scales with
// the second argument beyond that: at 250 and 1e-8 it is 2.5e-6.
void expect_close(const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b, double tol,
                  const std::string& what) {
    // Sizes are asserted before entries are indexed. A failed ASSERT leaves this helper only, so
    // the calling test carries on and can report more.
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].size(), b[i].size()) << what;
        for (std::size_t j = 0; j < a[i].size(); ++j)
            EXPECT_NEAR(a[i][j], b[i][j], tol * std::max(1.0, std::fabs(b[i][j]))) << what << " [" << i << "][" << j << "]";
    }
}

// The solve reads compiled instruments; residuals must equal pricing anew to the bit, and Jacobians (which
// re-evaluate only the cashflows reading a moved pillar) must agree with full central differences.
TEST(MultiCurve, CompiledInstrumentsAgreeWithPricingAnew) {
    using rates::bootstrapping::newtonbootstrap::BootstrapObjectiveFunc;
    using rates::bootstrapping::newtonbootstrap::CurveSettings;
    // Supplies the solved ESTR curve that the EURIBOR cases are discounted on; the ESTR cases
    // start from no curve at all.
    const Built built = build(rates_of(kEstrQuotes), rates_of(kEurQuotes));
    ASSERT_EQ(built.snapshots.size(), 2u);
    const BootstrapDiscountPolicy policy = BootstrapDiscountPolicy::new_(kEstr, Currency::EUR);
    const quotes::fxstore::FxStore fx;
    using Interp = math::interpolation::interpolator::Interpolator;
    // One calibration problem to be solved both ways. `on_estr` says whether the ESTR snapshot is
    // supplied as a parent, which also switches on the parent checks below.
    struct Case {
        std::string name;
        CurveConfiguration config;
        bool on_estr;
        Interp interpolator;
        // Two solves stop at residuals below 1e-12 each: thousands of coupons a residual leave their
        // factors further apart.
        double factors = 1e-14;
    };
    // A spline moves every lookup with every pillar; the other interpolators only those beside it.
    const Case cases[] = {{"ESTR", estr_config(rates_of(kEstrQuotes)), false, Interp::LogLinear},
                          {"ESTR linear", estr_config(rates_of(kEstrQuotes)), false, Interp::Linear},
                          {"ESTR spline", estr_config(rates_of(kEstrQuotes)), false, Interp::CubicSpline},
                          {"ESTR with lookbacks", estr_with_lookback(), false, Interp::LogLinear},
                          {"ESTR spline with lookbacks", estr_with_lookback(), false, Interp::CubicSpline},
                          {"EURIBOR 6M on ESTR", eur_config(rates_of(kEurQuotes)), true, Interp::LogLinear},
                          {"EURIBOR 6M with futures", eur_with_futures(), true, Interp::LogLinear},
                          {"EURIBOR 6M of daily floating coupons", eur_daily_floating(), true, Interp::LogLinear, 1e-12}};
    for (const Case& c : cases) {
        SnapshotMap snapshots;
        // With an empty map the ESTR cases can depend on nothing but the curve being solved.
        if (c.on_estr) snapshots.emplace(kEstr, built.snapshots.at(kEstr));
        const rates::bootstrapping::bootstrapcalibrationinstrument::InstrumentSet set(*c.config.calibration_instruments,
                                                                                     policy, fx, nullptr);
        // Wraps the very same set, so both objectives see identical instruments, quotes and pillar
        // dates.
        const PricedAnew anew(set);
        // One settings object for both sides; the interpolator comes from the case, not from the
        // configuration.
        const CurveSettings settings{c.config.market_index, kRef, DayCounter::Actual365, c.interpolator};
        auto compiled = BootstrapObjectiveFunc::new_(settings, set, snapshots);
        auto plain = BootstrapObjectiveFunc::new_(settings, anew, snapshots);
        ASSERT_TRUE(compiled.ok() && plain.ok()) << c.name;
        // A point near a solution: a flat 2.8 % curve moved up and down by a tenth of a percent.
        std::vector<double> x;
        // The unknowns are the discount factors after the one at the reference date, hence
        // times()[i + 1]. The shift cycles with i: the first factor is multiplied by 0.999, the
        // second by 1.000, the third by 1.001.
        for (std::size_t i = 0; i < c.config.calibration_instruments->size(); ++i)
            x.push_back(std::exp(-0.028 * compiled->times()[i + 1]) * (1.0 + 1e-3 * (static_cast<double>(i % 3) - 1.0)));

        auto r1 = compiled->call(x), r2 = plain->call(x);
        ASSERT_TRUE(r1.ok() && r2.ok()) << c.name;
        for (std::size_t i = 0; i < x.size(); ++i) {
            // Exact equality on purpose: the compiled path has to do the same arithmetic, not
            // merely come close.
            EXPECT_EQ((*r1)[i], (*r2)[i]) << c.name << " residual " << i;
            // Keeps the equality above meaningful: at a solution both residuals would be about
            // zero and would agree even if an instrument were evaluated wrongly.
            EXPECT_GT(std::fabs((*r2)[i]), 1e-6) << c.name << " residual " << i;
        }
        auto j1 = compiled->jacobian(x), j2 = plain->jacobian(x);
        ASSERT_TRUE(j1.ok() && j2.ok()) << c.name;
        // The Jacobians may differ in rounding, because one side evaluates a part of the cashflows
        // and the other all of them, so a tolerance replaces equality here.
        expect_close(*j1, *j2, 1e-8, c.name + " Jacobian");
        if (c.on_estr) {
        const BootstrappedCurve& estr = built.snapshots.at(kEstr);
        // The derivatives of the residuals with respect to the parent's pillars at the same point
        // x; the inherited columns of the sensitivity matrix rest on these.
        auto p1 = compiled->parent_jacobian(x, kEstr, estr), p2 = plain->parent_jacobian(x, kEstr, estr);
        ASSERT_TRUE(p1.ok() && p2.ok()) << c.name;
        expect_close(*p1, *p2, 1e-8, c.name + " parent Jacobian");
        // A replaced parent is read in full.
        std::vector<double> moved = estr.discount_factors();
        // Scales the whole parent, so that each discounted payment changes and a value kept from
        // the old parent would show up.
        for (double& df : moved) df *= 0.999;
        // The scaling also hit the entry at the reference date, which has to be one.
        moved[0] = 1.0;
        // Times, interpolator and day counter are copied from the original parent, so the two
        // curves differ in their factors alone.
        const BootstrappedCurve replacement = BootstrappedCurve::from_discount_factors(
            kEstr, estr.times(), moved, kRef, estr.interpolator(), estr.day_counter());
        // Evaluates at the same x with the parent exchanged for this call; r1 from the original
        // parent is the point of comparison below.
        auto w1 = compiled->call_with(x, kEstr, replacement), w2 = plain->call_with(x, kEstr, replacement);
        ASSERT_TRUE(w1.ok() && w2.ok()) << c.name;
        for (std::size_t i = 0; i < x.size(); ++i) {
            EXPECT_EQ((*w1)[i], (*w2)[i]) << c.name << " residual on a replaced parent " << i;
            // Deposits and futures read their own curve only; the swaps are discounted on the parent.
            const Kind kind = (*c.config.calibration_instruments)[i].instrument->kind();
            if (kind == Kind::Swap) EXPECT_NE((*w1)[i], (*r1)[i]) << c.name << " residual on a replaced parent " << i;
            else EXPECT_EQ((*w1)[i], (*r1)[i]) << c.name << " residual on a replaced parent " << i;
        }
        }

        // Whole bootstraps agree: factors to rounding, sensitivities to the differences' accuracy (a
        // spline's Jacobian is the worst conditioned).
        const std::vector<MarketIndex> parents = {kEstr, kEur6m};
        // The parent order names both curves even in the ESTR cases, where the snapshot map holds
        // neither.
        auto b1 = rates::bootstrapping::newtonbootstrap::bootstrap_curve(settings, set, snapshots, parents);
        auto b2 = rates::bootstrapping::newtonbootstrap::bootstrap_curve(settings, anew, snapshots, parents);
        ASSERT_TRUE(b1.ok() && b2.ok()) << c.name;
        // The braces turn each factor vector into a matrix of one row, so the same helper serves.
        expect_close({b1->discount_factors()}, {b2->discount_factors()}, c.factors, c.name + " factors");
        expect_close(*b1->ift_sensitivities(), *b2->ift_sensitivities(), 1e-6, c.name + " sensitivities");
    }
}

// The solve never fixes compiled coupons while it iterates; once solved, each holds its rate on the solved curves.
TEST(MultiCurve, FloatingCouponsEndFixedAtTheirRatesOnTheSolvedCurves) {
    // The configurations are named here, unlike in build(), because the coupons inside these very
    // instruments are inspected after the solve.
    const CurveConfiguration estr = estr_config(rates_of(kEstrQuotes)), eur = eur_config(rates_of(kEurQuotes));
    MultiCurveBootstrapper b = MultiCurveBootstrapper::new_({}, BootstrapDiscountPolicy::new_(kEstr, Currency::EUR));
    CurveElementMap curves;
    SnapshotMap snapshots;
    const std::vector<MarketIndex> order = {kEstr, kEur6m};
    // The same steps as build(), with ASSERT available because a test body returns void.
    for (const CurveConfiguration* c : {&estr, &eur}) {
        auto r = b.construct_curve(*c, curves, snapshots, &order);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        auto& [index, element, snapshot] = *r;
        snapshots.insert_or_assign(index, std::move(snapshot));
        curves.emplace(index, std::move(element));
    }
    const BootstrapDiscountPolicy policy = BootstrapDiscountPolicy::new_(kEstr, Currency::EUR);
    const quotes::fxstore::FxStore fx;
    rates::bootstrapping::newtonbootstrap::CurveMap map;
    // Points into `snapshots`, which is complete by now and must not be changed while the step is
    // in use.
    for (const auto& [i, c] : snapshots) map.emplace(i, &c);
    const rates::bootstrapping::bootstrapstep::BootstrapStep step(map, policy, fx, kRef);
    const rates::bootstrapping::bootstrapcalibrationinstrument::BootstrapStepEvaluation eval(step);
    using instruments::cashflows::floatingratecoupon::FloatingRateCoupon;
    std::size_t checked = 0;
    for (const CurveConfiguration* c : {&estr, &eur}) {
        for (const CalibrationInstrument& ci : *c->calibration_instruments) {
            const auto& inst = *ci.instrument;
            // Overnight swaps expose their legs through a function, plain swaps through a member;
            // for other kinds, here the deposit, the pointer is null and the instrument is
            // skipped.
            const auto* legs = inst.kind() == Kind::OIS ? &inst.get_if<Kind::OIS>()->legs()
                               : inst.kind() == Kind::Swap ? &inst.get_if<Kind::Swap>()->legs
                                                           : nullptr;
            if (!legs) continue;
            for (const auto& leg : *legs) {
                // The rates are copied out first, because pricing the leg again writes to the same
                // coupon objects and the values left by the solve would be lost.
                std::vector<double> fixed;
                for (const auto& cf : leg.cashflows)
                    if (const auto* coupon = cf.get_if<FloatingRateCoupon<double>>()) {
                        // An empty fixing would mean the solve ended without setting the coupon;
                        // this is checked before the value is read.
                        ASSERT_TRUE(coupon->fixing().has_value()) << ci.pillar_label();
                        fixed.push_back(*coupon->fixing());
                    }
                // A leg without floating coupons, such as the fixed leg, has nothing to compare.
                if (fixed.empty()) continue;
                // Pricing the leg anew on the solved curves fixes every coupon again.
                auto discount = step.discount_curve_for_leg(leg);
                auto forward = step.forward_curve_for_leg(leg);
                ASSERT_TRUE(discount.ok() && forward.ok());
                // Run for its effect on the coupons; of the present value itself only success
                // matters here.
                ASSERT_TRUE(eval.leg_pv(leg, **discount, *forward).ok());
                // Walks the saved rates in the order they were collected, which works because both
                // loops visit the cashflows alike.
                std::size_t k = 0;
                for (const auto& cf : leg.cashflows)
                    if (const auto* coupon = cf.get_if<FloatingRateCoupon<double>>()) {
                        // Exact equality: pricing again on the final curves must reproduce the
                        // stored rate, so a fixing left from an earlier iterate would fail.
                        EXPECT_EQ(*coupon->fixing(), fixed[k++]) << ci.pillar_label();
                        ++checked;
                    }
            }
        }
    }
    // Guards against a loop that compares nothing, for instance if no leg were recognised.
    EXPECT_GT(checked, 30u);
}

}  // namespace

namespace {

// A store with two discount factors for each of two indices. Such quotes give curve values
// directly, so these tests need neither swaps nor a solve.
quotes::quotestore::QuoteStore df_store() {
    quotes::quotestore::QuoteStore s(kRef);
    const std::pair<const char*, double> quotes[] = {
        {"DiscountFactor_USD_SOFR_1Y", 0.96}, {"DiscountFactor_USD_SOFR_3Y", 0.89},
        {"DiscountFactor_EUR_ESTR_1Y", 0.995}, {"DiscountFactor_EUR_ESTR_2Y", 0.99}};
    for (const auto& [id, v] : quotes) {
        auto d = quotes::quote::QuoteDetails::parse(id);
        EXPECT_TRUE(d.ok()) << id;
        // Only the first level is filled, and the runs below ask for the mid.
        s.add_quote(quotes::quote::Quote{*d, quotes::quote::QuoteLevels{v, std::nullopt, std::nullopt}});
    }
    return s;
}

// A configuration as a user would write it: index and quote identifiers, with reference date and
// instruments left unset for the run to resolve from the store.
CurveConfiguration quoted(MarketIndex index, std::vector<std::string> ids) {
    CurveConfiguration c;
    c.market_index = std::move(index);
    c.quotes = std::move(ids);
    return c;
}

const MarketIndex kSofr(MarketIndex::SOFR);
const MarketIndex kComp = MarketIndex::other("SOFR_PLUS_ESTR");

// Discounts under a USD SOFR policy, unlike the tests above, which use EUR ESTR. The missing-curve
// error further down depends on that.
MultiCurveBootstrapper bootstrapper(std::vector<CurveConfiguration> configs) {
    return MultiCurveBootstrapper::new_(std::move(configs), BootstrapDiscountPolicy::new_(kSofr, Currency::USD));
}

TEST(MultiCurve, CompositeIsBuiltAfterItsComponentsFromTheirSnapshots) {
    // Listed first, built last.
    auto run = bootstrapper({CurveConfiguration::composite(kComp, kSofr, kEstr),
                             quoted(kSofr, {"DiscountFactor_USD_SOFR_1Y", "DiscountFactor_USD_SOFR_3Y"}),
                             quoted(kEstr, {"DiscountFactor_EUR_ESTR_1Y", "DiscountFactor_EUR_ESTR_2Y"})})
                   .bootstrap_with_snapshots(df_store(), quotes::quote::Level::Mid);
    ASSERT_TRUE(run.ok()) << run.error().to_string();
    const auto& [curves, snapshots] = *run;
    // The composite counts as a curve of its own beside its two components, in both maps.
    ASSERT_EQ(curves.size(), 3u);
    ASSERT_EQ(snapshots.size(), 3u);
    const BootstrappedCurve& comp = snapshots.at(kComp);
    std::vector<double> values;
    for (const auto& v : *comp.pillar_values_field()) values.push_back(v.value());
    // The composite lists its components' pillar values one after the other, base first and then
    // spread. They are neither multiplied together nor sorted by date.
    EXPECT_EQ(values, (std::vector<double>{0.96, 0.89, 0.995, 0.99}));
    const Date d = D("2025-09-01");
    // Between pillars the composite factor is the product of the two component factors on the same
    // date.
    EXPECT_NEAR(*comp.discount_factor(d), *snapshots.at(kSofr).discount_factor(d) * *snapshots.at(kEstr).discount_factor(d),
                1e-15);
    auto element = curves.at(kComp).curve();
    EXPECT_NEAR(element->discount_factor(d)->value(), *comp.discount_factor(d), 1e-15);
}

TEST(MultiCurve, RunFailures) {
    struct Row {
        const char* name;
        std::vector<CurveConfiguration> configs;
        const char* error;
    };
    CurveConfiguration sofr = quoted(kSofr, {"DiscountFactor_USD_SOFR_1Y", "DiscountFactor_USD_SOFR_3Y"});
    CurveConfiguration estr = quoted(kEstr, {"DiscountFactor_EUR_ESTR_1Y", "DiscountFactor_EUR_ESTR_2Y"});
    CurveConfiguration estr365 = estr;
    // Differs from the store-backed ESTR configuration in its day counter alone, while SOFR keeps
    // the default Actual360; that is the mismatch the last row needs.
    estr365.day_counter = DayCounter::Actual365;
    // Naming one component is enough to be treated as a composite, and the run then insists on the
    // other.
    CurveConfiguration base_only = quoted(kComp, {});
    base_only.base_index = kSofr;
    const Row rows[] = {
        {"two configurations of one index", {sofr, estr, sofr}, "Invalid value error: Duplicate curve configuration for SOFR"},
        {"a composite naming only its base", {sofr, base_only},
         "Invalid value error: Composite curves require both base_index and spread_index"},
        {"the third curve fails", {sofr, estr365, CurveConfiguration::composite(kComp, kSofr, kEstr)},
         "Invalid value error: Composite curves require matching reference dates and day counters"},
    };
    for (const Row& row : rows) {
        // In the last row two curves can be built before the composite fails, yet the result is
        // just the error, with no partial maps.
        auto r = bootstrapper(row.configs).bootstrap_with_snapshots(df_store(), quotes::quote::Level::Mid);
        ASSERT_FALSE(r.ok()) << row.name;
        EXPECT_EQ(r.error().to_string(), row.error) << row.name;
    }
    // No configurations is a valid run that yields two empty maps, not an error.
    auto empty = bootstrapper({}).bootstrap_with_snapshots(df_store(), quotes::quote::Level::Mid);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->first.empty());
    EXPECT_TRUE(empty->second.empty());
}

TEST(MultiCurve, NewtonBootstrapNeedsAResolvedConfiguration) {
    CurveConfiguration c;
    c.market_index = kEur6m;
    const MultiCurveBootstrapper b = bootstrapper({});
    // Neither the reference date nor the instruments are set at this point; the date is reported
    // first, and the next step sets it to reach the second message.
    EXPECT_EQ(b.bootstrap_next_curve(c, {}, {}).error().to_string(),
              "Value not set error: Curve EURIBOR6m configuration not resolved");
    c.reference_date = kRef;
    EXPECT_EQ(b.bootstrap_next_curve(c, {}, {}).error().to_string(),
              "Value not set error: Calibration instruments of curve EURIBOR6m not constructed.");
    // An instrument kind the bootstrap cannot price ends it under the instrument's identifier.
    CurveConfiguration bad = eur_config(rates_of(kEurQuotes));
    // Replaces the instrument at position 0 but not its quote, which is why the expected message
    // names the deposit's identifier together with the CapFloor type.
    instruments::rates::capfloor::CapFloor cap;
    (*bad.calibration_instruments)[0].instrument =
        std::make_shared<const CalibrationInstrumentType>(CalibrationInstrumentType::make<Kind::CapFloor>(cap));
    auto r = b.bootstrap_next_curve(bad, {}, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              "pricing calibration instrument 'FixedRateDeposit_EUR_EURIBOR6M_6M': Invalid value error: Calibration "
              "Instrumet of type "
              "CalibrationInstrumentType::CapFloor is not supported for curve bootstrapping.");
    // A swap discounted on a curve that is not built (EUR collateralised in USD under this policy).
    auto missing = b.bootstrap_next_curve(eur_config(rates_of(kEurQuotes)), {}, {});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().to_string(),
              "pricing calibration instrument 'Swap_EUR_EURIBOR6M_2Y': Not found error: Missing discount curve COLL:EUR/USD");
}

TEST(MultiCurve, NanQuoteEndsInAnError) {
    // Despite its name this holds both curves; the EURIBOR construction below needs the ESTR one
    // for discounting.
    const Built estr = build(rates_of(kEstrQuotes), rates_of(kEurQuotes));
    // Only the calibration value becomes NaN in the next statement; the deposit's leg keeps the
    // rate it was built with.
    CurveConfiguration eur = eur_config(rates_of(kEurQuotes));
    (*eur.calibration_instruments)[0].value = std::nan("");
    const MultiCurveBootstrapper b = MultiCurveBootstrapper::new_({}, BootstrapDiscountPolicy::new_(kEstr, Currency::EUR));
    auto r = b.construct_curve(eur, estr.curves, estr.snapshots);
    ASSERT_FALSE(r.ok());
    // The failure names the quote that is no number, with the instrument repriced worst at the last iterate.
    const std::string text = r.error().to_string();
    // Only the beginning and the end of the message are pinned; the pillar and the size of the
    // residual between them depend on where the iteration stopped.
    EXPECT_EQ(text.rfind("bootstrapping curve EURIBOR6m: largest residual at ", 0), 0u) << text;
    EXPECT_NE(text.find("; quote FixedRateDeposit_EUR_EURIBOR6M_6M is NaN, not a number to reprice: Solver error: "
                        "Vector Newton step failed to improve residual"),
              std::string::npos)
        << text;
}

}  // namespace

namespace {

// The whole path from identifiers to curves: the store is filled, the run resolves instruments
// from it, and both curves are then checked against instruments resolved a second time.
TEST(MultiCurve, FromQuotesThroughResolution) {
    quotes::quotestore::QuoteStore store(kRef);
    CurveConfiguration estr, eur;
    estr.market_index = kEstr;
    eur.market_index = kEur6m;
    // Swaps only on the EURIBOR side: deposits are not built from quotes yet.
    const std::vector<Quoted> eur_swaps(kEurQuotes.begin() + 1, kEurQuotes.end());
    for (const auto& [list, config] : {std::pair{&kEstrQuotes, &estr}, std::pair{&eur_swaps, &eur}}) {
        for (const Quoted& q : *list) {
            auto d = quotes::quote::QuoteDetails::parse(q.id);
            ASSERT_TRUE(d.ok()) << q.id << ": " << d.error().to_string();
            store.add_quote(quotes::quote::Quote{*d, quotes::quote::QuoteLevels{q.rate, std::nullopt, std::nullopt}});
            // The order in which identifiers are added here is the order of the labels expected
            // below.
            config->quotes.push_back(q.id);
        }
    }
    // Listed in the wrong order: the dependency order builds ESTR first.
    auto run = MultiCurveBootstrapper::new_({eur, estr}, BootstrapDiscountPolicy::new_(kEstr, Currency::EUR))
                   .bootstrap_with_snapshots(store, quotes::quote::Level::Mid);
    ASSERT_TRUE(run.ok()) << run.error().to_string();
    const auto& [curves, snapshots] = *run;
    ASSERT_EQ(snapshots.size(), 2u);
    // Five own swaps, then the seven ESTR quotes; the order of the configurations in the run has
    // no influence on it.
    std::vector<std::string> expected;
    for (const auto& q : eur_swaps) expected.push_back(q.id);
    for (const auto& q : kEstrQuotes) expected.push_back(q.id);
    EXPECT_EQ(*snapshots.at(kEur6m).pillar_labels(), expected);
    // Each curve reprices its own resolved instruments.
    const BootstrapDiscountPolicy policy = BootstrapDiscountPolicy::new_(kEstr, Currency::EUR);
    const quotes::fxstore::FxStore fx;
    rates::bootstrapping::newtonbootstrap::CurveMap map;
    for (const auto& [i, c] : snapshots) map.emplace(i, &c);
    const rates::bootstrapping::bootstrapstep::BootstrapStep step(map, policy, fx, kRef);
    // Taken by value because resolve() fills in the configuration, and the elements of a braced
    // list are const.
    for (CurveConfiguration c : {estr, eur}) {
        ASSERT_TRUE(c.resolve(store, quotes::quote::Level::Mid, std::nullopt).ok());
        auto r = rates::bootstrapping::bootstrapcalibrationinstrument::BootstrapStepEvaluation(step).residual(
            *c.calibration_instruments);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        for (double x : *r) EXPECT_LT(std::fabs(x), 1e-12);
    }
}

}  // namespace

namespace {

// Deposits from the reference date: each pillar's factor is 1 / (1 + q tau) exactly, whatever the order of
// solving, and its own sensitivity is -tau / (1 + q tau)^2.
TEST(MultiCurve, DepositCurveHasItsKnownDiscountFactors) {
    using namespace instruments::cashflows;
    // These start at the reference date and not at spot, so each deposit involves a single unknown
    // factor and has a closed-form answer.
    const std::vector<std::pair<Period, double>> deposits = {
        {Period(1, TU::Months), 0.031}, {Period(3, TU::Months), 0.0305}, {Period(6, TU::Months), 0.0298},
        {Period(1, TU::Years), 0.0287}};
    const rates::interestrate::RateDefinition def{DayCounter::Actual360, rates::compounding::Compounding::Simple,
                                                  time::enums::Frequency::Once};
    CurveConfiguration c;
    c.market_index = kEur6m;
    c.reference_date = kRef;
    // The list is optional and starts out unset; it has to be created before the loop can add to
    // it.
    c.calibration_instruments.emplace();
    for (const auto& [tenor, q] : deposits) {
        const Date end = kRef.add_period(tenor);
        auto leg = makeleg::MakeLeg<double>(core::instrument::AssetClass::FixedIncome)
                       .with_start_date(kRef)
                       .with_end_date(end)
                       .with_rate_type(makeleg::RateType::Fixed)
                       .with_structure(makeleg::PaymentStructure::Bullet)
                       .with_payment_frequency(time::enums::Frequency::Once)
                       .with_notional(1.0)
                       .with_rate(rates::interestrate::InterestRate<double>{q, def})
                       .with_side(core::trade::Side::LongReceive)
                       .with_currency(Currency::EUR)
                       .build();
        ASSERT_TRUE(leg.ok());
        instruments::fixedincome::fixedratedeposit::FixedRateDeposit<double> dep{*leg, "d", kEur6m, 100.0, kRef, end,
                                                                                 Currency::EUR};
        c.calibration_instruments->push_back(instrument("DEP_" + tenor.to_string(), kEur6m,
                                                        CalibrationInstrumentType::make<Kind::FixedRateDeposit>(dep), q,
                                                        end));
    }
    const MultiCurveBootstrapper b = MultiCurveBootstrapper::new_({}, BootstrapDiscountPolicy::new_(kEstr, Currency::EUR));
    // Empty maps are enough, since a deposit reads only the curve being built.
    auto r = b.construct_curve(c, {}, {});
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const BootstrappedCurve& snap = std::get<2>(*r);
    for (std::size_t i = 0; i < deposits.size(); ++i) {
        // For six months tau is 181 / 360 = 0.50278; with q = 0.0298 the factor is 1 / 1.014983 =
        // 0.985238 and the sensitivity -0.50278 * 0.985238^2 = -0.48804.
        const double tau = time::daycounter::year_fraction(DayCounter::Actual360, kRef, kRef.add_period(deposits[i].first));
        const double q = deposits[i].second;
        // The solve stops once the deposit rate reprices within 1e-12.
        EXPECT_NEAR(snap.discount_factors()[i + 1], 1.0 / (1.0 + q * tau), 1e-12) << i;
        // Checks the diagonal: the derivative of each pillar's factor with respect to its own
        // deposit rate.
        EXPECT_NEAR((*snap.ift_sensitivities())[i][i], -tau / ((1.0 + q * tau) * (1.0 + q * tau)), 1e-8) << i;
    }
    // The pricing curve answers the same factors on its dates.
    auto element = std::get<1>(*r).curve();
    // Factor 3 belongs to the third deposit, the six-month one, because factor 0 is the reference
    // date.
    EXPECT_NEAR(element->discount_factor(kRef.add_period(Period(6, TU::Months)))->value(), snap.discount_factors()[3],
                1e-16);
}

// The derivative of each kind's residual with respect to its own quote.
TEST(MultiCurve, QuoteSensitivityByKind) {
    const Built built = build(rates_of(kEstrQuotes), rates_of(kEurQuotes));
    const BootstrapDiscountPolicy policy = BootstrapDiscountPolicy::new_(kEstr, Currency::EUR);
    quotes::fxstore::FxStore fx;
    // Gives the market a EUR/USD rate for the FX forward further down, so its pricing is left
    // wanting a curve and not a rate.
    ASSERT_TRUE(fx.add_fx_rate(Currency::EUR, Currency::USD, ad::dual::Dual::constant(1.1)).ok());
    rates::bootstrapping::newtonbootstrap::CurveMap map;
    for (const auto& [i, c] : built.snapshots) map.emplace(i, &c);
    const rates::bootstrapping::bootstrapstep::BootstrapStep step(map, policy, fx, kRef);
    const rates::bootstrapping::bootstrapcalibrationinstrument::BootstrapStepEvaluation eval(step);

    const CurveConfiguration eur = eur_config(rates_of(kEurQuotes));
    const CurveConfiguration estr = estr_config(rates_of(kEstrQuotes));
    // Deposit: -1. Swaps and OIS: the annuity of their fixed leg (received: positive).
    EXPECT_EQ(*eval.sensitivity((*eur.calibration_instruments)[0]), -1.0);
    // Position 3 is the five-year swap; kEurQuotes[3] supplies the tenor and rate of its bumped
    // copy below.
    const auto& swap_ci = (*eur.calibration_instruments)[3];
    // Leg 0 is the fixed leg, for the overnight swap below as well.
    EXPECT_EQ(*eval.sensitivity(swap_ci),
              *eval.fixed_leg_annuity(swap_ci.instrument->get_if<Kind::Swap>()->legs[0]));
    // A rough check of size: five yearly payments of one discounted at 2.5 % add up to about 4.65.
    EXPECT_GT(*eval.sensitivity(swap_ci), 4.0);
    const auto& ois_ci = (*estr.calibration_instruments)[4];
    EXPECT_EQ(*eval.sensitivity(ois_ci), *eval.fixed_leg_annuity(ois_ci.instrument->get_if<Kind::OIS>()->legs()[0]));
    // The swap's residual moves by its sensitivity when its fixed rate moves.
    {
        // Repeats the construction in eur_config with the fixed rate one millionth higher; other
        // terms must stay equal, or the difference would measure more than the rate.
        auto bumped = instruments::rates::makeswap::MakeSwap<double>()
                          .with_notional(1.0)
                          .with_start_date(kSpot)
                          .with_maturity_date(kSpot.add_period(kEurQuotes[3].tenor))
                          .with_fixed_rate(kEurQuotes[3].rate + 1e-6)
                          .with_currency(Currency::EUR)
                          .with_market_index(kEur6m)
                          .with_identifier("x")
                          .build();
        // A copy with its own instrument pointer, so the original is still there to be priced
        // beside it.
        CalibrationInstrument ci = swap_ci;
        ci.instrument = std::make_shared<const CalibrationInstrumentType>(CalibrationInstrumentType::make<Kind::Swap>(*bumped));
        // The value of a fixed leg is linear in its rate, so a one-sided difference is enough and
        // the error left is rounding divided by 1e-6.
        EXPECT_NEAR((*eval.price(ci) - *eval.price(swap_ci)) / 1e-6, *eval.sensitivity(swap_ci), 1e-6);
    }
    // Futures: 0.01 whatever the curve; FX forwards: -1.
    instruments::rates::ratefutures::RateFutures fut;
    fut.market_index = kEur6m;
    fut.futures_price = 96.5;
    fut.rate_definition = {DayCounter::Actual360, rates::compounding::Compounding::Simple, time::enums::Frequency::Once};
    fut.start_date = D("2025-03-19");
    fut.end_date = D("2025-06-18");
    // The quote is a price, not a rate: going from 96.5 to 97.5 takes the implied rate from 3.5 %
    // to 2.5 %, so one unit of quote is worth 0.01 of rate.
    EXPECT_EQ(*eval.sensitivity(instrument("FUT", kEur6m, CalibrationInstrumentType::make<Kind::RateFutures>(fut), 96.5,
                                           fut.end_date)),
              0.01);
    quotes::quote::FxForwardCalibration fwd{quotes::quote::FxForwardCalibrationStrategy::AnchorForwardPoints, {}};
    fwd.forward.base_currency = Currency::EUR;
    fwd.forward.quote_currency = Currency::USD;
    fwd.forward.delivery_date = D("2026-01-02");
    const CalibrationInstrument fx_ci =
        instrument("FXF", std::nullopt, CalibrationInstrumentType::make<Kind::FxForward>(fwd), 0.01, D("2026-01-02"));
    // The sensitivity is available although the forward cannot be priced in this market, so it
    // does not depend on the missing curve.
    EXPECT_EQ(*eval.sensitivity(fx_ci), -1.0);
    // The FX forward needs the USD curve collateralised in EUR, which this market lacks.
    EXPECT_EQ(eval.price(fx_ci).error().to_string(),
              "Not found error: Missing discount curve COLL:USD/EUR for FX forward quote currency");
    // Kinds the bootstrap cannot use.
    const CalibrationInstrument cap = instrument("CAP", kEur6m,
                                                 CalibrationInstrumentType::make<Kind::CapFloor>(
                                                     instruments::rates::capfloor::CapFloor{}),
                                                 0.01, D("2026-01-02"));
    // Sensitivity and pricing each refuse the kind with a message of their own, so both texts are
    // pinned.
    EXPECT_EQ(eval.sensitivity(cap).error().to_string(),
              "Invalid value error: Unsupported instrument type for quote sensitivity");
    EXPECT_EQ(eval.price(cap).error().to_string(),
              "Invalid value error: Calibration Instrumet of type CalibrationInstrumentType::CapFloor is not supported "
              "for curve bootstrapping.");
}

}  // namespace

}  // namespace multicurve_test
