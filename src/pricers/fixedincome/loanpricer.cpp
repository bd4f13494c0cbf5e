/*
 * Values a loan trade and derives its sensitivities, fair rate and cashflow table from one market
 * data answer. A request is built from the loan's coupon observations, narrowed to the fixings
 * that matter, and its answer is held in a valuation state that the result handlers share.
 * Valuation puts the curve inputs on the tape, copies the cashflows, resolves floating rates onto
 * the copies, then walks the coupons in schedule order with survival and prepayment weights. The
 * walk's rows and the copied cashflows stay in the state, and sensitivities and the table both run
 * the valuation first because they read them.
 */
#include "pricers/fixedincome/loanpricer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "ad/scalar.hpp"
#include "ad/tape.hpp"
#include "core/pricer.hpp"
#include "indices/rateindex.hpp"
#include "instruments/cashflows/overnightfixingpolicy.hpp"
#include "pricers/fixedincome/cashflowrows.hpp"
#include "pricers/missingfixing.hpp"
#include "rates/yieldtermstructure/curveerrors.hpp"
#include "time/daycounter.hpp"
#include "time/enums.hpp"
#include "time/period.hpp"
#include "utils/backgroundrelease.hpp"
#include "utils/format.hpp"
#include "utils/workmeter.hpp"

namespace marivel::pricers::fixedincome::loanpricer {

namespace {

// Work units of one cashflow in a loop over the loan's (a discount factor, a prepayment probability): a look
// for a stop every thousand or so.
constexpr std::uint64_t kLoanCashflowWork = 64;

using core::marketdatahandling::forwardraterequest::ForwardRateRequest;
using core::marketdatahandling::marketdatarequests::ConstructedElementRequest;
using core::marketdatahandling::marketdatarequests::FixingRequest;
using core::marketdatahandling::marketdatarequests::FxRequest;
using core::request::RequestKind;
using instruments::cashflows::cashflowtype::ConstantAmount;
using instruments::cashflows::cashflowtype::Disbursement;
using instruments::cashflows::cashflowtype::Redemption;
using instruments::cashflows::fixedratecoupon::FixedRateCoupon;
using instruments::cashflows::floatingratecoupon::FloatingRateCoupon;
using instruments::cashflows::floatingratecoupon::is_impossible_stored_fixing;
using instruments::cashflows::floatingratecoupon::rate_published;
using instruments::cashflows::optionembeddedcoupon::OptionEmbeddedCoupon;
using time::daycounter::DayCounter;
using time::enums::Frequency;
using time::enums::TimeUnit;
using time::period::Period;

// Hashes the index, the fixing date and the two optional period dates, so coupons that share an
// observation meet in one bucket. An absent start and an absent end get different fillers, and the
// shifts make the order of mixing count, so swapping start and end generally gives another hash.
struct ObservationHash {
    std::size_t operator()(const ForwardRateRequest& r) const noexcept {
        std::size_t h = std::hash<MarketIndex>{}(r.market_index);
        auto mix = [&h](std::uint64_t v) { h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2); };
        mix(static_cast<std::uint32_t>(r.fixing_date.serial()));
        mix(r.start_date ? static_cast<std::uint32_t>(r.start_date->serial()) : 0xFFFFFFFFull);
        mix(r.end_date ? static_cast<std::uint32_t>(r.end_date->serial()) : 0xFFFFFFFEull);
        return h;
    }
};

using IndexDate = std::pair<MarketIndex, Date>;
// Multiplies the index hash before the exclusive or, since multiplication binds tighter. The two
// halves are therefore not interchangeable, and equal hashes of index and date do not simply
// cancel to zero.
struct IndexDateHash {
    std::size_t operator()(const IndexDate& p) const noexcept {
        return std::hash<MarketIndex>{}(p.first) * 0x9E3779B97F4A7C15ull ^ std::hash<Date>{}(p.second);
    }
};


// The pointer refers into the cashflow and lasts only as long as it does. A null result means the
// cashflow is neither of these two kinds, not that it has no payment date.
const Date* coupon_payment_date(const CashflowType<Dual>& cf) {
    if (const auto* c = cf.get_if<FixedRateCoupon<Dual>>()) return &c->payment_date;
    if (const auto* c = cf.get_if<OptionEmbeddedCoupon<Dual>>()) return &c->payment_date;
    return nullptr;
}

// Tries the direct field first and falls back to the cashflow's own accessor, which is the way
// taken for floating coupons, redemptions and the rest. A cashflow without a payment date comes
// back as a default Date, and callers compare that with the evaluation date like any other.
Date payment_date_of(const CashflowType<Dual>& cf) {
    if (const Date* d = coupon_payment_date(cf)) return *d;
    return cf.payment_date().value_or(Date());
}

// A floating coupon on another notional, with the same terms and fixing.
FloatingRateCoupon<Dual> floating_copy(const FloatingRateCoupon<Dual>& c, double notional, const Dual& spread) {
    FloatingRateCoupon<Dual> out(c.market_index(), c.accrual_start_date(), c.accrual_end_date(), c.payment_date(),
                                 notional, spread);
    out.set_day_counter(c.day_counter());
    // The constructor takes neither day counter nor fixing, so both are carried over by hand. A
    // source without a fixing gives a copy without one.
    if (auto f = c.fixing()) out.set_fixing(*f);
    return out;
}

// Makes an empty leg carrying the trade's side, currency and contractual dates. The caller fills
// in the cashflows, and the id tells the legs apart later: the table lists settled cashflows under
// id 0 only.
Leg<Dual> result_leg(const LoanTrade& trade, std::uint64_t id) {
    const auto& contractual = trade.loan.leg();
    Leg<Dual> leg;
    leg.leg_id = id;
    leg.side = trade.side;
    leg.asset_class_ = core::instrument::AssetClass::FixedIncome;
    leg.currency_ = trade.loan.currency();
    leg.start_date = contractual.start_date;
    leg.end_date = contractual.end_date;
    leg.is_linear = true;
    return leg;
}

// Looks at the value alone; a derivative that is not finite passes this test.
bool finite(const Dual& x) { return std::isfinite(x.value()); }

// A coupon observed before the reference date is projected only from a curve that reaches back to it; without
// stored fixings the remedy is to store them and anchor.
// An observation over which the index's day count counts no time (a CDI reset on a weekend, its one-day tenor
// ending on the Sunday) cannot give a rate: the loan's schedule calendar is not the index's. Named, with the term
// that mends it.
std::optional<MVError> resets_off_calendar(const MVError& error, const LoanTrade& trade,
                                           const ForwardRateRequest& request, Date start, Date end) {
    // Without both period dates there is no time to measure, so this explanation cannot apply and
    // the caller goes on to its other cases.
    if (!request.start_date || !request.end_date) return std::nullopt;
    auto details = request.market_index.rate_index_details();
    if (!details) return std::nullopt;
    const DayCounter dc = (*details)->rate_definition().day_counter;
    // A positive year fraction means the calendar is not the cause. Zero or less is reported, with
    // the original error copied rather than moved so that the caller can still use it when nothing
    // is returned here.
    if (time::daycounter::year_fraction(dc, *request.start_date, *request.end_date) > 0.0) return std::nullopt;
    return MVError(error).context(format(
        "trade {}, floating coupon accruing from {} to {}: its {} observation from {} to {} holds no time under the "
        "index's day count {}, since {} is not a business day of the index; set the loan's calendar term to the "
        "index's calendar, {}, so that its resets fall on business days",
        trade.loan.identifier(), start, end, request.market_index, *request.start_date, *request.end_date,
        time::daycounter::name(dc), *request.start_date, (*details)->calendar().to_string()));
}

// Turns a failed rate lookup into an error naming the trade and the coupon. The cases are tried
// from the most specific to the most general: missing stored fixing, period without time,
// impossible stored fixing, observation before the curve's reference date. An error matching none
// of them is returned as it came.
MVError placed_observation(MVError error, const LoanTrade& trade, const LoanValuationState& state,
                           const CashflowType<Dual>& cf, const ForwardRateRequest& request) {
    // These stay default dates if the cashflow is neither of the two floating kinds; callers pass
    // only coupons that have an observation to resolve.
    Date start, end;
    if (const auto* f = cf.get_if<FloatingRateCoupon<Dual>>()) {
        start = f->accrual_start_date();
        end = f->accrual_end_date();
    } else if (const auto* o = cf.get_if<OptionEmbeddedCoupon<Dual>>()) {
        start = o->accrual_start_date;
        end = o->accrual_end_date;
    }
    // An anchored past observation reads only the store: not found there, it is a missing fixing.
    if (state.anchor_fixings() && rate_published(request.fixing_date, state.evaluation_date) &&
        error.kind().code == "not_found")
        return missingfixing::named(std::move(error), trade.loan.identifier(),
                                    format("floating coupon accruing from {} to {}", start, end),
                                    request.market_index, request.fixing_date,
                                    "the coupon's fixing date (its reset date less the loan's fixing lag)");
    if (auto dead = resets_off_calendar(error, trade, request, start, end)) return std::move(*dead);
    if (is_impossible_stored_fixing(error))
        return std::move(error).context(
            format("trade {}, floating coupon accruing from {} to {}", trade.loan.identifier(), start, end));
    if (!marivel::rates::yieldtermstructure::curveerrors::is_before_reference_date(error)) return error;
    // Here the original error is replaced, not extended: the curve cannot reach back, and storing
    // the fixings and anchoring to them is what resolves it. With anchoring already on, or a
    // fixing not yet published, the error keeps its own text and only gains the coupon's name.
    if (!state.anchor_fixings() && rate_published(request.fixing_date, state.evaluation_date))
        return MVError::invalid_value(format(
            "trade {}: the floating coupon accruing from {} to {} was observed on {}, before the reference date {}, "
            "and cannot be projected from the curve; store its fixings and value with anchor_fixings=True",
            trade.loan.identifier(), start, end, request.fixing_date, state.evaluation_date));
    return std::move(error).context(
        format("trade {}, floating coupon accruing from {} to {}", trade.loan.identifier(), start, end));
}

// A coupon on an overnight index not quoted simple on the coupon's own day count (CDI) pays what the index
// accumulates over its accrual, as the same coupon of a swap or note does: one observation's rate times the
// period would read a one-day rate (or a tenor's simple rate) for a compounding index.
struct Accumulating {
    // Borrowed from the coupon that was examined, so an instance must not outlive that coupon or
    // survive a reallocation of the vector holding it.
    const MarketIndex* index = nullptr;
    Date start, end;
    DayCounter day_counter;
    // Year fraction of the accrual on the coupon's day count. It is strictly positive in every
    // instance that accumulating returns, which lets accumulated_rate divide by it without a
    // check.
    double tau = 0.0;
};

// The answer for the index and day counter of the coupon asked about last: a loan's coupons share them.
struct LastAccumulation {
    std::optional<MarketIndex> index;
    DayCounter day_counter = DayCounter::Actual360;
    bool pays = false;
};

// Returns nothing for a coupon that should be priced from its single observation instead,
// including one whose day counter cannot be resolved. Callers treat an empty result as "use the
// observation request", so the choice here must be the same when fixings are requested and when
// rates are resolved; both go through this function.
std::optional<Accumulating> accumulating(const CashflowType<Dual>& cf, LastAccumulation& last) {
    Accumulating a;
    if (const auto* f = cf.get_if<FloatingRateCoupon<Dual>>()) {
        a = {&f->market_index(), f->accrual_start_date(), f->accrual_end_date(), f->day_counter()};
    } else if (const auto* o = cf.get_if<OptionEmbeddedCoupon<Dual>>()) {
        auto dc = o->resolved_day_counter();
        if (!dc) return std::nullopt;
        a = {&o->market_index, o->accrual_start_date, o->accrual_end_date, *dc};
    } else {
        return std::nullopt;
    }
    // Asks the index for its details only when the index or the day counter differs from the last
    // coupon's. A loan with 360 coupons on one index and day count makes one lookup. A failed
    // lookup is remembered as not paying, so those coupons take the observation route.
    if (!last.index || !(*last.index == *a.index) || last.day_counter != a.day_counter) {
        using instruments::cashflows::floatingratecoupon::pays_accumulated_index;
        auto details = a.index->rate_index_details();
        last = {*a.index, a.day_counter, details && pays_accumulated_index(**details, a.day_counter)};
    }
    if (!last.pays) return std::nullopt;
    a.tau = time::daycounter::year_fraction(a.day_counter, a.start, a.end);
    // A period of no time on its day count has no rate to quote: it keeps its observation's road.
    if (!(a.tau > 0.0)) return std::nullopt;
    return a;
}

// The coupon's index under its standard overnight conventions over the coupon's accrual, on its day count.
Result<FloatingRateCoupon<Dual>> daily_coupon(const Accumulating& a) {
    return instruments::cashflows::floatingratecoupon::accumulating_coupon(*a.index, a.start, a.end, a.day_counter);
}

// Whether the coupon has started to fix: its first daily observation (the index's business day on or before its
// start) is before the evaluation date.
bool accumulation_started(const Accumulating& a, Date evaluation) {
    return instruments::cashflows::floatingratecoupon::start_fixing_published(*a.index, a.start, evaluation);
}

// The daily dates before the evaluation date whose stored fixings a started coupon compounds.
Result<std::vector<Date>> accumulated_fixing_dates(const Accumulating& a, Date evaluation) {
    // An accrual that has not started needs no history, so it yields an empty list instead of an
    // error. The dates of a started one stop at the evaluation date, because the curve covers the
    // rest.
    if (!accumulation_started(a, evaluation)) return std::vector<Date>{};
    MV_TRY(auto daily, daily_coupon(a));
    return daily.overnight_fixing_dates(evaluation);
}

// What the index accumulates over the coupon's accrual as a rate on the coupon's day count: the curve's
// (P(s) / P(e) - 1) / tau (s and e on the index's business days) before the coupon starts (or whenever fixings are not anchored); once started, its
// stored daily fixings compounded up to the evaluation date and the curve's growth from there.
Result<Dual> accumulated_rate(const Accumulating& a, const LoanTrade& trade, const LoanValuationState& state) {
    // Dereferenced without a test: callers must have checked that the state holds market data, as
    // both clone_cashflows_with_resolved_fixings and settled_cashflows do.
    const auto& data = *state.market_data();
    const Date evaluation = state.evaluation_date;
    const std::string coupon = format("floating coupon accruing from {} to {}", a.start, a.end);
    auto element = data.elements.discount_curves.find(*a.index);
    if (element == data.elements.discount_curves.end())
        return MVError::not_found(format("Projection curve for {}", *a.index));
    auto curve = element->second.curve();
    // Both conditions are needed for history to be read. A started coupon without anchoring falls
    // through to the curve-only formula below, which fails with its own message when the curve
    // cannot reach back to the start.
    if (state.anchor_fixings() && accumulation_started(a, evaluation)) {
        MV_TRY(auto daily, daily_coupon(a));
        const auto stored =
            instruments::cashflows::floatingratecoupon::stored_fixings(data.fixings, *a.index, evaluation);
        auto df = [&](Date d) { return curve->discount_factor(d); };
        auto rate = instruments::cashflows::floatingratecoupon::overnight_rate_with_fixing_policy(daily, evaluation,
                                                                                                   true, df, stored);
        if (rate) return rate;
        // The compounding error does not have to say which day is absent, so the dates are scanned
        // again and the first one before the evaluation date without a stored fixing is named. If
        // all are stored the failure has another cause, and the original error is returned with
        // the coupon's name.
        if (auto dates = daily.overnight_fixing_dates(evaluation))
            for (Date d : *dates)
                if (d < evaluation && !stored(d))
                    return missingfixing::named(std::move(rate).error(), trade.loan.identifier(), coupon, *a.index, d,
                                                "each daily observation date of the coupon");
        return std::move(rate).error().context(format("trade {}, {}", trade.loan.identifier(), coupon));
    }
    // Shared by the two discount factor lookups below. Only a coupon that started before the
    // evaluation date and failed for lying before the curve's reference date is told to store
    // daily fixings; other errors keep their text and gain the trade and coupon.
    auto placed = [&](MVError error) -> MVError {
        if (a.start < evaluation && marivel::rates::yieldtermstructure::curveerrors::is_before_reference_date(error))
            return MVError::invalid_value(format(
                "trade {}: the {} started before the reference date {} and cannot be projected from the curve; "
                "store its daily fixings and value with anchor_fixings=True",
                trade.loan.identifier(), coupon, evaluation));
        return std::move(error).context(format("trade {}, {}", trade.loan.identifier(), coupon));
    };
    // From and to the index's business days, as its daily fixings will compound.
    using instruments::cashflows::floatingratecoupon::growth_date;
    auto start = curve->discount_factor(growth_date(*a.index, a.start, a.day_counter));
    if (!start) return placed(std::move(start).error());
    auto end = curve->discount_factor(growth_date(*a.index, a.end, a.day_counter));
    if (!end) return placed(std::move(end).error());
    // Growth between the two dates turned into a simple rate. With P(s) = 0.99, P(e) = 0.98 and
    // tau = 0.25, growth is 0.010204 and the rate 0.040816. Charged over the same tau it gives the
    // growth back, so tau must come from the coupon's own day count.
    Dual rate = (*start / *end - 1.0) / a.tau;
    return rate;
}

}  // namespace

// Maps how often the benchmark index pays to the length of the period it is observed over, so
// quarterly becomes three months. The two frequencies without a repeating period give a zero
// length, and a frequency not listed is an error rather than a guess.
Result<Period> refinancing_benchmark_tenor(Frequency f) {
    switch (f) {
        case Frequency::Daily: return Period(1, TimeUnit::Days);
        case Frequency::Weekly: return Period(1, TimeUnit::Weeks);
        case Frequency::Biweekly: return Period(2, TimeUnit::Weeks);
        case Frequency::EveryFourthWeek: return Period(4, TimeUnit::Weeks);
        case Frequency::Monthly: return Period(1, TimeUnit::Months);
        case Frequency::Bimonthly: return Period(2, TimeUnit::Months);
        case Frequency::Quarterly: return Period(3, TimeUnit::Months);
        case Frequency::EveryFourthMonth: return Period(4, TimeUnit::Months);
        case Frequency::Semiannual: return Period(6, TimeUnit::Months);
        case Frequency::Annual: return Period(1, TimeUnit::Years);
        case Frequency::Once: return Period(0, TimeUnit::Years);
        case Frequency::NoFrequency: return Period(0, TimeUnit::Days);
        default: return MVError::invalid_value("Refinancing benchmark index frequency");
    }
}

Result<LoanPricer> LoanPricer::from_configuration(const core::pricerconfiguration::PricerConfiguration& configuration) {
    MV_CHECK(configuration.validate());
    const auto* settings = std::get_if<core::pricerconfiguration::PricerImplementation::Loan>(&configuration.pricer.value);
    // Both the declared instrument type and the settings held in the variant must say loan, since
    // they are separate fields and either could name another product.
    if (configuration.instrument_type != core::pricerconfiguration::InstrumentType::Loan || settings == nullptr)
        return MVError::invalid_value("LoanPricer requires a Loan pricer configuration");
    return LoanPricer(settings->refinancing_benchmark_index, settings->rebuild_amortization_for_fair_rate);
}

// Reports a missing policy as an error, whereas market_data_request answers the same situation
// with an empty optional. That is why evaluate calls this one first: a policy failure then reaches
// the user with its own reason.
Result<MarketIndex> LoanPricer::select_discount_curve_index(const LoanTrade& trade) const {
    if (!discount_policy()) return MVError::value_not_set("Loan discount policy");
    return discount_policy()->accept(trade.loan);
}

// Lists each curve once and each fixing once for the whole loan, whatever the evaluation date.
// Nothing is returned when there is no policy, when the policy cannot pick an index, or when the
// prepayment model needs a benchmark that is not configured. Dates are not filtered here; evaluate
// does that.
std::optional<MarketDataRequest> LoanPricer::market_data_request(const LoanTrade& trade) const {
    if (!discount_policy()) return std::nullopt;
    auto discount = discount_policy()->accept(trade.loan);
    if (!discount) return std::nullopt;
    const auto& model = trade.loan.prepayment_model();
    const bool needs_benchmark = model && model->requires_refinancing_benchmark();
    if (needs_benchmark && !refinancing_benchmark_index_) return std::nullopt;

    std::vector<MarketIndex> indices{*discount};
    // A linear search that keeps the order of first appearance, with the discount index in front.
    // If the loan floats on its own discount index, or the benchmark equals either, the curve is
    // still requested once.
    auto add_index = [&indices](const MarketIndex& i) {
        for (const auto& k : indices)
            if (k == i) return;
        indices.push_back(i);
    };
    std::vector<FixingRequest> fixings;
    std::unordered_set<IndexDate, IndexDateHash> seen;
    for (const auto& o : trade.loan.coupon_observations()) {
        if (!o) continue;
        // Observations of one run repeat consecutively: only a new one needs the index list and the set.
        if (!fixings.empty() && fixings.back().date == o->fixing_date && fixings.back().market_index == o->market_index)
            continue;
        add_index(o->market_index);
        // The set catches repeats that are not adjacent, which the test above misses. For fixing
        // dates A, A, B, A on one index, the second A is skipped by the adjacency test and the
        // last one by the set.
        if (seen.insert({o->market_index, o->fixing_date}).second)
            fixings.push_back(FixingRequest{o->market_index, o->fixing_date, true});
    }
    if (needs_benchmark) add_index(*refinancing_benchmark_index_);

    std::vector<ConstructedElementRequest> elements;
    elements.reserve(indices.size() + 1);
    // Projection indices, the benchmark and the discount index are all asked for as discount
    // curves, because forward rates are read from discount factors. The credit curve is a separate
    // kind and is added only when the loan names a credit index.
    for (const auto& i : indices) elements.push_back({ConstructedElementRequest::Kind::DiscountCurve, i});
    if (trade.loan.credit_index())
        elements.push_back({ConstructedElementRequest::Kind::CreditCurve, *trade.loan.credit_index()});
    return MarketDataRequest()
        .with_constructed_elements_request(std::move(elements))
        .with_fixings_request(std::move(fixings))
        .with_fx_request({FxRequest{std::nullopt, std::nullopt, trade.loan.currency()}});
}

// Runs in a fixed order: validate, choose the discount index, build the request, narrow its
// fixings, fetch once, then answer the requests in the order given. The first failing request ends
// the call with its error, so partial results are not returned.
Result<EvaluationResults> LoanPricer::evaluate(const LoanTrade& trade,
                                               const std::vector<core::request::Request>& requests,
                                               const MarketDataProvider& provider) const {
    MV_CHECK(core::request::Request::validate(requests));
    auto index = select_discount_curve_index(trade);
    if (!index) return std::move(index).error();
    std::optional<MarketDataRequest> request = market_data_request(trade);
    // The discount index was already selected above, so an empty request at this point comes down
    // to the benchmark that the prepayment model needs. The message shows the configuration to
    // add, using the loan's discount index as a ready example.
    if (!request)
        return MVError::value_not_set("Loan refinancing benchmark or discount policy")
            .context(format("loan {} prepays on a refinancing incentive, which compares its coupon with a benchmark "
                            "rate that no loan pricer configuration names: add one to the context's "
                            "pricer_configurations, such as PricerConfiguration.from_dict({{\"instrument_type\": "
                            "\"Loan\", \"pricer\": {{\"Loan\": {{\"refinancing_benchmark_index\": {}}}}}}})",
                            trade.loan.identifier(), index->dict_form_text()));

    // Only past observations of coupons not yet paid are asked for, and none unless fixings are anchored; a
    // cashflow table lists the paid coupons too, with the rates they paid where those are stored (optional
    // requests: a missing one lists the coupon's rate as unknown).
    const Date evaluation = provider.evaluation_date();
    const bool anchor = provider.anchor_fixings();
    const bool lists_paid = std::any_of(requests.begin(), requests.end(),
                                        [](const core::request::Request& r) { return r.kind() == RequestKind::Cashflows; });
    std::vector<FixingRequest> kept;
    if (anchor && request->fixings) {
        std::unordered_set<IndexDate, IndexDateHash> live;  // past observations of unpaid coupons
        // A started coupon paying the index accumulated over its accrual compounds its daily fixings instead.
        std::vector<FixingRequest> daily;
        std::unordered_set<IndexDate, IndexDateHash> daily_seen;
        LastAccumulation last;
        const auto& observations = trade.loan.coupon_observations();
        // Position among the coupons, not among all cashflows: observations holds one entry per
        // coupon, fixed ones included. It has to advance for a coupon that is then skipped, or
        // later coupons would be matched with the wrong observation.
        std::size_t k = 0;
        utils::cancellation::WorkMeter meter;
        for (const auto& cf : trade.loan.leg().cashflows) {
            if (meter.stop_after(kLoanCashflowWork)) return utils::cancellation::cancelled();
            if (!cf.is_coupon()) continue;
            if (k >= observations.size()) break;
            const auto& o = observations[k++];
            if (!o || (!lists_paid && !(payment_date_of(cf) > evaluation))) continue;
            if (const auto a = accumulating(cf, last)) {
                // Only dates before the evaluation date are kept, each once per index, since
                // neighbouring coupons can ask for the same day. An accrual not yet started
                // contributes none.
                MV_TRY(const auto dates, accumulated_fixing_dates(*a, evaluation));
                for (Date d : dates)
                    if (d < evaluation && daily_seen.insert({*a->index, d}).second)
                        daily.push_back(FixingRequest{*a->index, d, true});
                continue;
            }
            if (rate_published(o->fixing_date, evaluation)) live.insert({o->market_index, o->fixing_date});
        }
        // Goes back over the request's own list, which has no duplicates, and keeps the entries
        // that are past and still needed. Going through that list instead of the set also keeps
        // the loan's order of observations.
        for (const auto& f : *request->fixings)
            if (f.date < evaluation && live.contains({f.market_index, f.date})) kept.push_back(f);
        // A daily date that is also a live observation was already kept by the loop above, so
        // adding it again would request the same fixing twice.
        for (auto& f : daily)
            if (!live.contains({f.market_index, f.date})) kept.push_back(std::move(f));
    }
    // Replaces the whole fixing list, even with an empty one. Without anchoring nothing was kept,
    // so the provider is asked for curves and exchange rates alone.
    MarketDataRequest narrowed = std::move(*request).with_fixings_request(std::move(kept));
    MV_TRY(MarketData answer, provider.handle_request(narrowed));

    // One state serves the entire loop below. Asking for value, sensitivities and cashflows
    // together therefore walks the loan once, because handle_value returns its stored result on
    // the second and third calls.
    LoanValuationState state(std::move(answer), anchor, evaluation);
    EvaluationResults results(trade.loan.identifier(), evaluation);
    for (const auto& r : requests) {
        switch (r.kind()) {
            case RequestKind::Value: {
                MV_TRY(const Dual v, handle_value(trade, state));
                results.price = v.value();
                break;
            }
            case RequestKind::Sensitivities: {
                MV_TRY(SensitivityMap map, handle_sensitivities(trade, state));
                results = std::move(results).with_sensitivities(std::move(map));
                break;
            }
            case RequestKind::Cashflows: {
                MV_TRY(CashflowsTable table, handle_cashflows(trade, state));
                results = std::move(results).with_cashflows(std::move(table));
                break;
            }
            case RequestKind::FairRate: {
                MV_TRY(const double rate, handle_fair_rate(trade, state, r.target()));
                results.fair_rate = rate;
                break;
            }
            default: return MVError::invalid_value("Unsupported loan result request");
        }
    }
    return results;
}

// Values the loan once per state and returns a plain constant. The recorded value, with its link
// to the tape, stays in the state for handle_sensitivities; the cashflows and rows stay there for
// the table.
Result<Dual> LoanPricer::handle_value(const LoanTrade& trade, LoanValuationState& state) const {
    if (state.value()) return Dual::constant(state.value()->value());
    const pricerframe::RecordingScope recording;
    // The curve inputs must be on the tape before any rate is resolved. Cloning already reads
    // forward rates from the curves, and rates computed earlier would carry no dependence on the
    // pillars into the sensitivities.
    MV_CHECK(state.put_pillars_on_tape());
    MV_TRY(std::vector<CashflowType<Dual>> cashflows, clone_cashflows_with_resolved_fixings(trade, state));
    std::vector<ExpectedRow> rows;
    auto walked = walk(trade, state, cashflows, &rows);
    if (!walked) {
        // Stopped: a million cashflows are freed elsewhere, not before the stop reaches the caller.
        utils::cancellation::release_after_stop(cashflows);
        utils::cancellation::release_after_stop(rows);
        return std::move(walked).error();
    }
    // Converted before it is stored, so the sensitivities taken from the stored value are in base
    // currency too. The rows are left in the loan's currency.
    MV_TRY(Dual value, pricerframe::in_base_currency(state, std::move(walked).value(), trade.loan.currency()));
    state.set_value(value);
    // The rows refer to cashflows by position, so the two vectors must be stored together and the
    // cashflows must not be reordered afterwards. Nothing is stored when an earlier step fails.
    state.valued_cashflows = std::move(cashflows);
    state.expected_rows = std::move(rows);
    return Dual::constant(value.value());
}

// Works in two passes: copy every cashflow, then set the rate on each floating coupon still to be
// paid. The trade's leg is read only, and coupons are matched to observations by counting coupons
// in leg order.
Result<std::vector<CashflowType<Dual>>> LoanPricer::clone_cashflows_with_resolved_fixings(
    const LoanTrade& trade, const LoanValuationState& state) const {
    // Copied a cashflow at a time: a loan of a million of them takes a tenth of a second to copy.
    const auto& source = trade.loan.leg().cashflows;
    std::vector<CashflowType<Dual>> out;
    out.reserve(source.size());
    utils::cancellation::WorkMeter meter;
    auto stopped = [&] {
        utils::cancellation::release_after_stop(out);
        return utils::cancellation::cancelled();
    };
    for (const auto& cf : source) {
        if (meter.stop_after(kLoanCashflowWork)) return stopped();
        out.push_back(cf);
    }
    const auto& observations = trade.loan.coupon_observations();
    // Coupons that share an observation resolve it once and get the same recorded number. A loan
    // paying monthly on a rate reset quarterly, for instance, needs one lookup for three coupons.
    std::unordered_map<ForwardRateRequest, Dual, ObservationHash> resolved;
    LastAccumulation last;
    std::size_t k = 0;
    for (auto& cf : out) {
        if (meter.stop_after(kLoanCashflowWork)) return stopped();
        if (!cf.is_coupon()) continue;
        const bool is_fixed = cf.get_if<FixedRateCoupon<Dual>>() != nullptr;
        const std::optional<ForwardRateRequest>* observation = k < observations.size() ? &observations[k] : nullptr;
        // Advanced before the fixed coupon is skipped, since a fixed coupon also has its entry in
        // the observation list. Moving it below that test would shift the rates of a loan that
        // mixes both kinds.
        ++k;
        if (is_fixed) continue;
        if (observation == nullptr || !observation->has_value()) return MVError::value_not_set("Loan coupon observation");
        // Paid coupons keep whatever fixing they were copied with, possibly none. The walk skips
        // them, and settled_cashflows looks up their rates only when a table is wanted.
        if (payment_date_of(cf) <= state.evaluation_date) continue;
        if (!state.market_data()) return MVError::value_not_set("Loan market data");
        if (const auto a = accumulating(cf, last)) {
            MV_TRY(Dual rate, accumulated_rate(*a, trade, state));
            if (const auto* f = cf.get_if<FloatingRateCoupon<Dual>>())
                f->set_fixing(std::move(rate));
            else
                std::get<OptionEmbeddedCoupon<Dual>>(cf.variant()).fixing = std::move(rate);
            continue;
        }
        const ForwardRateRequest& request = **observation;
        auto it = resolved.find(request);
        if (it == resolved.end()) {
            auto rate = request.resolve_index_rate(*state.market_data(), state.evaluation_date, state.anchor_fixings());
            if (!rate) return placed_observation(std::move(rate).error(), trade, state, cf, request);
            it = resolved.emplace(request, std::move(rate).value()).first;
        }
        if (const auto* f = cf.get_if<FloatingRateCoupon<Dual>>())
            f->set_fixing(it->second);
        else
            std::get<OptionEmbeddedCoupon<Dual>>(cf.variant()).fixing = it->second;
    }
    return out;
}

// Gives the rate a borrower could refinance at on the given date, over one tenor of the benchmark
// index. The tenor is derived from the index's frequency, so a quarterly index is read over three
// months. A failure is passed to the walk, which then returns no value.
Result<Dual> observe_refinancing_benchmark_rate(const std::optional<MarketIndex>& benchmark,
                                                const LoanValuationState& state, Date date) {
    if (!benchmark) return MVError::value_not_set("Loan refinancing benchmark index");
    MV_TRY(const auto details, benchmark->rate_index_details());
    MV_TRY(const Period tenor, refinancing_benchmark_tenor(details->frequency()));
    // An index counting only its business days (CDI on Business/252) holds no time from a weekend or holiday to
    // the next day: its period starts, and ends, on the business day its days grow from, as its coupons do.
    using instruments::cashflows::floatingratecoupon::growth_date;
    const DayCounter day_counter = details->rate_definition().day_counter;
    const Date start = growth_date(*benchmark, date, day_counter);
    MV_TRY(const Date next, start.advance(tenor.length(), tenor.units()));
    const Date end = growth_date(*benchmark, next, day_counter);
    if (!state.market_data()) return MVError::value_not_set("Loan market data");
    // The fixing date and the period start are the same adjusted day: no fixing lag is applied to
    // the benchmark. When that day lies before the evaluation date, the anchoring setting decides
    // how it is read.
    const ForwardRateRequest request{*benchmark, start, start, end};
    return request.resolve_index_rate(*state.market_data(), state.evaluation_date, state.anchor_fixings());
}

// Does the same walk as handle_value but leaves the state untouched and converts no currency. The
// cashflows must already carry their fixings, as clone_cashflows_with_resolved_fixings sets them.
Result<ExpectedReceipts> LoanPricer::calculate_expected_receipts_and_present_value(
    const LoanTrade& trade, const LoanValuationState& state, const std::vector<CashflowType<Dual>>& cashflows) const {
    std::vector<ExpectedRow> rows;
    MV_TRY(Dual value, walk(trade, state, cashflows, &rows));
    return ExpectedReceipts{std::move(value), build_expected_legs(trade, cashflows, rows)};
}

// Rebuilds cashflows from the rows: leg 0 holds coupons and scheduled principal, leg 1
// prepayments, leg 2 recoveries. The cashflows must be the very vector the rows came from, since
// each row holds an index into it. Amounts are plain constants, so nothing here touches the tape.
std::vector<Leg<Dual>> build_expected_legs(const LoanTrade& trade, const std::vector<CashflowType<Dual>>& cashflows,
                                           const std::vector<ExpectedRow>& rows) {
    std::vector<Leg<Dual>> legs{result_leg(trade, 0), result_leg(trade, 1), result_leg(trade, 2)};
    // At most one coupon and one redemption are added per row, so the leg does not grow again
    // while it is filled.
    legs[0].cashflows.reserve(2 * rows.size());
    for (const auto& row : rows) {
        const CashflowType<Dual>& cf = cashflows[row.cashflow];
        const Date payment = payment_date_of(cf);
        auto& coupons = legs[0].cashflows;
        if (const auto* c = cf.get_if<FixedRateCoupon<Dual>>()) {
            coupons.emplace_back(
                FixedRateCoupon<Dual>(c->rate, row.notional, c->accrual_start_date, c->accrual_end_date, c->payment_date));
        } else if (const auto* c = cf.get_if<FloatingRateCoupon<Dual>>()) {
            coupons.emplace_back(floating_copy(*c, row.notional, c->spread()));
        } else {
            OptionEmbeddedCoupon<Dual> copy = *cf.get_if<OptionEmbeddedCoupon<Dual>>();
            copy.notional = row.notional;
            coupons.emplace_back(std::move(copy));
        }
        // Row amounts already include the pool and survival weights and are not scaled again. Zero
        // amounts are left out, so a loan without prepayment or credit risk gets empty second and
        // third legs.
        if (row.principal != 0.0) coupons.emplace_back(Redemption<Dual>{Dual::constant(row.principal), payment});
        if (row.prepaid != 0.0) legs[1].cashflows.emplace_back(Redemption<Dual>{Dual::constant(row.prepaid), payment});
        if (row.recovered != 0.0)
            legs[2].cashflows.emplace_back(ConstantAmount<Dual>{Dual::constant(row.recovered), payment});
    }
    return legs;
}

// Builds the legs on first use, because only the table needs them. Before a valuation the result
// points to an empty list. The pointer refers into the state and must not be kept beyond it.
Result<const std::vector<Leg<Dual>>*> LoanValuationState::expected_legs(const LoanTrade& trade) {
    if (legs_.empty() && value()) legs_ = build_expected_legs(trade, valued_cashflows, expected_rows);
    return &legs_;
}

// Passing no row storage gives the value alone, which saves memory when the loan is repriced
// without a table.
Result<Dual> LoanPricer::present_value(const LoanTrade& trade, const LoanValuationState& state,
                                       const std::vector<CashflowType<Dual>>& cashflows) const {
    return walk(trade, state, cashflows, nullptr);
}

// Goes through the unpaid coupons in order while carrying two running factors: pool, the share not
// yet prepaid, and r, the survival at the end of the previous period. Each coupon yields interest,
// scheduled principal, prepayment and recovery, all paid on its payment date. The value is in the
// loan's currency, signed by the trade's side.
Result<Dual> LoanPricer::walk(const LoanTrade& trade, const LoanValuationState& state,
                              const std::vector<CashflowType<Dual>>& cashflows, std::vector<ExpectedRow>* rows) const {
    const auto& loan = trade.loan;
    const Date evaluation = state.evaluation_date;
    MV_TRY(const MarketIndex discount_index, select_discount_curve_index(trade));
    MV_TRY(const auto* discount_element, state.get_discount_curve_element(discount_index));
    const auto curve = discount_element->curve();
    // Every flow is divided by this factor, so the value is as of the evaluation date even if the
    // curve's own reference date is another day.
    MV_TRY(const Dual de, curve->discount_factor(evaluation));

    // Survival: none without a credit index.
    std::optional<core::elements::curveelement::CurveRef> survival;
    Dual se = Dual::constant(1.0);
    Dual r = Dual::constant(1.0);
    if (loan.credit_index()) {
        if (!state.market_data()) return MVError::not_found("MarketDataResponse not available.");
        MV_TRY(const auto* credit, state.get_credit_curve_element(*loan.credit_index()));
        survival.emplace(credit->curve());
        MV_TRY(se, (*survival)->discount_factor(evaluation));
        // All later survivals are divided by this number, so it has to be positive and finite. The
        // negated comparison also turns away a NaN.
        if (!finite(se) || !(se.value() > 0.0)) return MVError::invalid_value("Invalid loan survival anchor");
        // For a loan that starts later, survival is measured from its start. If survival is 0.99
        // at the start and 0.97 at the first payment, recovery is paid on 0.02; the 0.01 lost
        // before there was a loan brings in nothing.
        MV_TRY(const Dual s0, (*survival)->discount_factor(std::max(loan.leg().start_date, evaluation)));
        r = Dual(s0 / se);
    }

    // A loan paying daily for centuries: Ctrl-C between its cashflows.
    utils::cancellation::WorkMeter meter;
    // A coupon's scheduled principal is the redemption paid with it, which follows it in the leg. Two coupons
    // may be paid on one day (a short stub rolled Preceding onto its neighbour's payment date), each with its
    // own redemption.
    auto scheduled_with = [&](const CashflowType<Dual>& coupon) {
        double sched = 0.0;
        for (const auto* cf = &coupon + 1; cf != cashflows.data() + cashflows.size() && !cf->is_coupon(); ++cf)
            if (const auto* red = cf->get_if<Redemption<Dual>>()) sched += red->amount.value();
        return sched;
    };

    const auto& model = loan.prepayment_model();
    const bool needs_benchmark = model && model->requires_refinancing_benchmark();
    const double recovery = loan.recovery();
    // Starts at one on the first unpaid coupon, whatever the loan's age. Notionals in the leg are
    // the contractual ones, so prepayment is only modelled from the evaluation date on.
    Dual pool = Dual::constant(1.0);
    Dual pv = Dual::constant(0.0);
    if (rows) rows->reserve(cashflows.size() / 2 + 1);
    for (const auto& cf : cashflows) {
        if (meter.stop_after(kLoanCashflowWork)) return utils::cancellation::cancelled();
        // Once everything is prepaid no later coupon can pay, so the walk ends and no further rows
        // are made.
        if (pool.value() == 0.0) break;
        if (!cf.is_coupon()) continue;
        const Date payment = payment_date_of(cf);
        // A payment on the evaluation date itself counts as paid and is not valued.
        // settled_cashflows uses the matching test, so a cashflow falls on one side or the other
        // and not on both.
        if (payment <= evaluation) continue;

        Dual rate, amount;
        double notional = 0.0;
        Date accrual_start, accrual_end;
        if (const auto* c = cf.get_if<FixedRateCoupon<Dual>>()) {
            rate = c->rate.rate;
            MV_TRY(amount, c->amount());
            notional = c->notional;
            accrual_start = c->accrual_start_date;
            accrual_end = c->accrual_end_date;
        } else if (const auto* c = cf.get_if<FloatingRateCoupon<Dual>>()) {
            const auto fixing = c->fixing();
            if (!fixing) return MVError::value_not_set("Loan fixing");
            rate = Dual(*fixing + c->spread());
            MV_TRY(amount, c->amount());
            notional = c->notional();
            accrual_start = c->accrual_start_date();
            accrual_end = c->accrual_end_date();
        } else {
            const auto& o = *cf.get_if<OptionEmbeddedCoupon<Dual>>();
            if (!o.fixing) return MVError::value_not_set("Loan fixing");
            if (auto dc = o.resolved_day_counter(); !dc) return std::move(dc).error();
            // The payoff is applied to the index fixing alone and the spread is added afterwards,
            // so a bound in the payoff limits the index rate and not the rate including spread.
            MV_TRY(const Dual paid_rate, o.payoff.eval(*o.fixing));
            rate = Dual(paid_rate + o.spread);
            MV_TRY(amount, o.accrued_amount(o.accrual_start_date, o.accrual_end_date));
            notional = o.notional;
            accrual_start = o.accrual_start_date;
            accrual_end = o.accrual_end_date;
        }

        const double sched = scheduled_with(cf);

        Dual s = Dual::constant(1.0);
        if (survival) {
            MV_TRY(const Dual st, (*survival)->discount_factor(payment));
            s = Dual(st / se);
            // Survival may not rise from one payment to the next, or the default share r - s would
            // be negative and recovery would be charged. The small tolerance lets rounding through
            // on a flat stretch of the curve.
            if (!finite(s) || s.value() < 0.0 || !(s.value() <= r.value() + 1e-10))
                return MVError::invalid_value("Loan survival must be nonnegative and nonincreasing");
        }

        // What is left after the scheduled payment, and so all that can be prepaid: notional 100
        // with 10 scheduled leaves 90. The floor keeps a redemption larger than the notional from
        // producing a negative prepayment.
        const double balance = std::max(notional - sched, 0.0);
        Dual p = Dual::constant(0.0);
        // Prepayment stays zero without a model, on the last balance, and for an accrual that has
        // already ended but is paid later. For a period under way only the part from the
        // evaluation date is exposed, as t0 shows.
        if (!(accrual_end <= evaluation) && balance != 0.0 && model) {
            const Date t0 = std::max(accrual_start, evaluation);
            Dual benchmark = Dual::constant(0.0);
            if (needs_benchmark) {
                MV_TRY(benchmark, observe_refinancing_benchmark_rate(refinancing_benchmark_index_, state, t0));
            }
            MV_TRY(const Date one_month, t0.advance(1, TimeUnit::Months));
            // A period of exactly one calendar month counts as 1/12, so equal monthly periods get
            // equal time whatever their days: 15 January to 15 February is 0.08333, not 31/365 =
            // 0.08493. Other lengths, including a month already partly elapsed, use actual days
            // over 365.
            const double y = one_month == accrual_end ? 1.0 / 12.0
                                                      : time::daycounter::year_fraction(DayCounter::Actual365, t0,
                                                                                        accrual_end);
            const Dual exposed = Dual(Dual::make(balance) * pool);
            MV_TRY(p, model->conditional_prepayment_probability({y, exposed, rate, benchmark, t0, accrual_end}));
        }
        // Anything outside this range would make the pool negative or let it grow, which would
        // distort every later coupon. A model's answer is therefore refused, not clipped.
        if (!finite(p) || p.value() < 0.0 || p.value() > 1.0)
            return MVError::invalid_value("Loan prepayment function must return a probability in [0, 1]");

        MV_TRY(const Dual dt, curve->discount_factor(payment));
        // Take notional 100, 10 scheduled, interest 1, pool 1, r = 1, s = 0.98, p = 0.02 and
        // recovery 0.4. The weight is 0.98, so interest is 0.98, principal 9.8 and prepayment 90 x
        // 0.02 x 0.98 = 1.764. Recovery is 0.02 x 0.4 x 100 = 0.8. Together 13.344, before
        // discounting.
        const Dual x = Dual(pool * s);
        const Dual interest = Dual(amount * x);
        const Dual principal = Dual(Dual::make(sched) * x);
        const Dual prepaid = Dual(Dual::make(balance) * p * x);
        const Dual recovered = Dual((r - s) * Dual::make(recovery * notional) * pool);
        pv += Dual((interest + principal + prepaid + recovered) * dt / de);

        // The row's notional is weighted with the pool before this period's prepayment: 100 with
        // pool 0.99 and survival 0.98 is shown as 97.02. The amounts are undiscounted and
        // unsigned.
        if (rows)
            rows->push_back({static_cast<std::uint32_t>(&cf - cashflows.data()), notional * pool.value() * s.value(),
                             principal.value(), prepaid.value(), recovered.value()});
        // Updated only after the flows and the row, because prepayment happens at the end of the
        // period. With p = 0.02 a pool of 1 becomes 0.98, and the next contractual notional of 90
        // counts as 88.2, which is 90 less the 1.8 prepaid.
        pool = Dual(pool * (1.0 - p));
        r = s;
    }
    if (!std::isfinite(pv.value())) return MVError::invalid_value("Nonfinite loan value");
    return Dual(pv * core::trade::sign(trade.side));
}

// Runs the tape backwards once from the stored value and reads the derivative at every curve
// pillar. The map is kept in the state, so asking twice does not sweep twice.
Result<SensitivityMap> LoanPricer::handle_sensitivities(const LoanTrade& trade, LoanValuationState& state) const {
    MV_TRY(const Dual plain, handle_value(trade, state));
    (void)plain;
    if (state.swept()) return *state.swept();
    if (!state.value()) return MVError::value_not_set("Loan value");
    // The number returned by handle_value is a constant and has no node; only the value kept in
    // the state can be swept.
    if (!state.value()->has_node()) return MVError::node_not_indexed();
    MV_CHECK(state.value()->backward_to_mark());
    const auto& data = state.market_data();
    if (!data) return MVError::value_not_set("Loan market data");

    std::vector<std::string> keys;
    std::vector<double> exposure;
    std::unordered_map<std::string, std::size_t> entry;
    std::unordered_set<std::string> seen;  // label and node, so a shared input counts once
    auto visit = [&](const auto& element) -> Status {
        const auto curve = element.curve();
        const auto list = curve->pillars();
        if (!list) return {};
        for (const auto& [label, input] : *list) {
            if (!input->has_node()) return MVError::node_not_indexed();
            // The key joins label and node with a null character between them, so a label ending
            // in digits cannot run into the stamp. A node met again through a second curve is
            // skipped, since its adjoint already holds the effect of every use.
            std::string key = label;
            key.push_back('\0');
            key += std::to_string(input->node().stamp);  // never given twice on a tape
            if (!seen.insert(std::move(key)).second) continue;
            MV_TRY(const auto adjoint, input->adjoint());
            const double d = adjoint.value.value;
            // Two different nodes under one label are added into one entry: 0.3 from one curve and
            // 0.2 from another give 0.5. The index map keeps keys and exposure aligned by
            // position.
            auto [it, added] = entry.try_emplace(label, keys.size());
            if (added) {
                keys.push_back(label);
                exposure.push_back(d);
            } else {
                exposure[it->second] += d;
            }
        }
        return {};
    };
    for (const auto& [index, element] : data->elements.discount_curves) MV_CHECK(visit(element));
    for (const auto& [index, element] : data->elements.credit_curves) MV_CHECK(visit(element));
    // Exchange rate exposures are appended after the curves' and are not merged with them by
    // label.
    MV_TRY(auto fx, state.get_fx_sensitivities());
    for (auto& [label, d] : fx) {
        keys.push_back(std::move(label));
        exposure.push_back(d);
    }
    SensitivityMap map = SensitivityMap().with_instrument_keys(std::move(keys)).with_exposure(std::move(exposure));
    state.keep_swept(map);
    return map;
}

// The valuation is run only for what it leaves in the state: the rows behind the expected legs and
// the cashflows that settled_cashflows reads. Dropping the call would give an empty table for a
// loan not yet valued.
Result<CashflowsTable> LoanPricer::handle_cashflows(const LoanTrade& trade, LoanValuationState& state) const {
    MV_TRY(const Dual plain, handle_value(trade, state));
    (void)plain;
    MV_TRY(const auto* legs, state.expected_legs(trade));
    MV_TRY(const std::vector<CashflowType<Dual>> settled, settled_cashflows(trade, state));
    return expected_cashflows_table(*legs, settled);
}

// Collects the advance and everything paid up to the evaluation date, filling in the rates of paid
// floating coupons where stored fixings allow. It reads the cashflows kept by handle_value, so
// that has to run first.
Result<std::vector<CashflowType<Dual>>> settled_cashflows(const LoanTrade& trade, const LoanValuationState& state) {
    const Date evaluation = state.evaluation_date;
    const auto& observations = trade.loan.coupon_observations();
    const bool stored = state.anchor_fixings() && state.market_data().has_value();
    std::unordered_map<ForwardRateRequest, Dual, ObservationHash> resolved;
    LastAccumulation last;
    std::vector<CashflowType<Dual>> out;
    utils::cancellation::WorkMeter meter;
    auto stopped = [&] {
        utils::cancellation::release_after_stop(out);
        return utils::cancellation::cancelled();
    };
    std::size_t k = 0;
    for (const auto& cf : state.valued_cashflows) {
        if (meter.stop_after(kLoanCashflowWork)) return stopped();
        // Tested before the payment date, so an advance reached here is listed even if it is still
        // to be paid, and it does not end the loop.
        if (const auto* advance = cf.get_if<Disbursement<Dual>>()) {
            // Listed on the day it is paid.
            out.push_back(Disbursement<Dual>{advance->amount, trade.loan.advance_date()});
            continue;
        }
        // In schedule order: the first cashflow paid after the evaluation date ends the paid ones.
        if (!(payment_date_of(cf) <= evaluation)) break;
        const std::optional<ForwardRateRequest>* observation = nullptr;
        if (cf.is_coupon()) {
            if (k < observations.size()) observation = &observations[k];
            // Counts fixed coupons as well, to stay level with the loan's observation list.
            ++k;
        }
        out.push_back(cf);
        const auto* floating = out.back().get_if<FloatingRateCoupon<Dual>>();
        auto* bounded = std::get_if<OptionEmbeddedCoupon<Dual>>(&out.back().variant());
        // Cashflows that are not floating, and coupons that already carry a fixing, are listed as
        // they stand.
        if ((!floating && !bounded) || (floating ? floating->fixing().has_value() : bounded->fixing.has_value()))
            continue;
        // The rate it paid, from the stored fixings as when it was current; unknown (NaN) when they are not
        // stored or not read. The value never reads it.
        Dual rate = Dual::constant(std::numeric_limits<double>::quiet_NaN());
        if (stored && observation && observation->has_value()) {
            std::optional<Dual> found;
            // Not stored is listed unknown; stored as no rate can be is refused.
            if (const auto a = accumulating(out.back(), last)) {
                // A lookup that fails for want of data leaves the rate unknown and the table still
                // comes out. Only a stored fixing that cannot be a rate stops it, because listing
                // such a coupon as merely unknown would hide bad data.
                auto r = accumulated_rate(*a, trade, state);
                if (r) found = *r;
                else if (is_impossible_stored_fixing(r.error())) return std::move(r).error();
            } else if (auto it = resolved.find(**observation); it != resolved.end()) {
                found = it->second;
            } else if (auto r = (*observation)->resolve_index_rate(*state.market_data(), evaluation, true)) {
                found = resolved.emplace(**observation, *r).first->second;
            } else if (is_impossible_stored_fixing(r.error())) {
                return placed_observation(std::move(r).error(), trade, state, out.back(), **observation);
            }
            // Stripped to its value, since these rates are shown and not valued and need no link
            // to the tape.
            if (found) rate = Dual::constant(found->value());
        }
        if (floating) floating->set_fixing(rate);
        else bounded->fixing = rate;
    }
    return out;
}

// Writes one row per cashflow, leg by leg, with the settled ones ahead of the expected ones in leg
// 0. If no leg has id 0, the settled cashflows are not listed.
Result<CashflowsTable> expected_cashflows_table(const std::vector<Leg<Dual>>& legs,
                                                const std::vector<CashflowType<Dual>>& settled) {
    CashflowsTable table;
    std::size_t rows = settled.size();
    for (const auto& leg : legs) rows += leg.cashflows.size();
    table.reserve(rows);
    for (const auto& leg : legs) {
        // Amounts in the legs carry no sign, so the direction is applied here: received is
        // positive, paid is negative.
        const double j = leg.side == core::trade::Side::LongReceive ? 1.0 : -1.0;
        // The advance and what was paid by the evaluation date come first, under the coupons' leg: they are
        // listed as the contract paid them, never valued.
        if (leg.leg_id == 0)
            for (const auto& cf : settled) MV_CHECK(cashflowrows::add_cashflow_row(table, leg, cf, j, leg.leg_id));
        // Kinds without a row are left out of a loan's table.
        for (const auto& cf : leg.cashflows) MV_CHECK(cashflowrows::add_cashflow_row(table, leg, cf, j, leg.leg_id));
    }
    return table;
}

}  // namespace marivel::pricers::fixedincome::loanpricer

namespace marivel::pricers::fixedincome::loanpricer {
// Checked when compiling: if a handler's signature drifts from what the generic pricing code
// expects, the build fails here instead of deep inside a template.
static_assert(core::pricer::Pricer<LoanPricer, LoanTrade>);
static_assert(core::pricer::HandleValue<LoanPricer, LoanTrade, LoanValuationState>);
static_assert(core::pricer::HandleSensitivities<LoanPricer, LoanTrade, LoanValuationState>);
static_assert(core::pricer::HandleCashflows<LoanPricer, LoanTrade, LoanValuationState>);
static_assert(core::pricer::HandleFairRate<LoanPricer, LoanTrade, LoanValuationState>);
}  // namespace marivel::pricers::fixedincome::loanpricer
