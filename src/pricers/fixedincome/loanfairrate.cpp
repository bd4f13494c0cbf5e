// Segment fair rates of a loan: the fixed rate or spread at which the loan, cut at the segment's last payment
// and repaid there, is worth its advance at origination. Plain numbers only: the tape does not record.
#include <bit>
#include <cmath>

#include "ad/tape.hpp"
#include "instruments/fixedincome/makeloan.hpp"
#include "math/solvers/bisection.hpp"
#include "pricers/fixedincome/loanpricer.hpp"
#include "time/daycounter.hpp"
#include "utils/format.hpp"

namespace marivel::pricers::fixedincome::loanpricer {

namespace {

using instruments::cashflows::cashflowtype::Disbursement;
using instruments::cashflows::cashflowtype::Redemption;
using instruments::cashflows::fixedratecoupon::FixedRateCoupon;
using instruments::cashflows::floatingratecoupon::FloatingRateCoupon;
using instruments::cashflows::optionembeddedcoupon::OptionEmbeddedCoupon;

// Limits of the rate search. The convergence message in handle_segment_fair_rate spells both out
// in percent, so change them together.
constexpr double kLowerRate = -0.05;
constexpr double kUpperRate = 0.5;

// Segment bounds count only the cashflows accepted here. The counters in handle_fair_rate and in
// the trial builder must use the same test, or a trial rate would land on the wrong coupons.
bool is_rate_coupon(const CashflowType<Dual>& cf) {
    return cf.get_if<FixedRateCoupon<Dual>>() != nullptr || cf.get_if<FloatingRateCoupon<Dual>>() != nullptr;
}

// The coupon with `rate` as its fixed rate or spread, on `notional`.
Result<CashflowType<Dual>> with_rate(const CashflowType<Dual>& cf, double rate, double notional,
                                     const char* missing_fixing) {
    // Copying the whole rate object keeps its rate definition, day counter included, and only the
    // number is replaced. The caller must pass a fixed or floating coupon, because the floating
    // branch dereferences without a check.
    if (const auto* c = cf.get_if<FixedRateCoupon<Dual>>()) {
        auto r = c->rate;
        r.rate = Dual::constant(rate);
        return CashflowType<Dual>(FixedRateCoupon<Dual>(std::move(r), notional, c->accrual_start_date,
                                                        c->accrual_end_date, c->payment_date));
    }
    const auto& c = *cf.get_if<FloatingRateCoupon<Dual>>();
    const auto fixing = c.fixing();
    if (!fixing) return MVError::value_not_set(missing_fixing);
    FloatingRateCoupon<Dual> out(c.market_index(), c.accrual_start_date(), c.accrual_end_date(), c.payment_date(),
                                 notional, Dual::constant(rate));
    // The constructor takes neither the day counter nor the fixing, so both are carried over by
    // hand. Without them the trial coupon would not accrue like its source.
    out.set_day_counter(c.day_counter());
    out.set_fixing(*fixing);
    return CashflowType<Dual>(std::move(out));
}

double coupon_notional(const CashflowType<Dual>& cf) {
    if (const auto* c = cf.get_if<FixedRateCoupon<Dual>>()) return c->notional;
    return cf.get_if<FloatingRateCoupon<Dual>>()->notional();
}

Date payment_of(const CashflowType<Dual>& cf) { return cf.payment_date().value_or(Date()); }

}  // namespace

// Puts `rate` on the coupons in [first_coupon, end_coupon) and leaves the rates of the others
// alone. Without rebuilding, every notional and non-coupon cashflow stays as it was. With
// rebuilding, balances and redemptions are derived anew, and a rate that allows no valid schedule
// comes back as an error, which handle_segment_fair_rate uses to narrow its range.
Result<std::vector<CashflowType<Dual>>> LoanFairRateObjective::build_cashflows_for_trial_coupon_or_spread(
    double rate) const {
    const auto& loan = trade->loan;
    if (!pricer->rebuild_amortization_for_fair_rate()) {
        std::vector<CashflowType<Dual>> out;
        out.reserve(cashflows.size());
        std::uint64_t k = 0;
        for (const auto& cf : cashflows) {
            if (!is_rate_coupon(cf)) {
                out.push_back(cf);
                continue;
            }
            if (k >= first_coupon && k < end_coupon) {
                MV_TRY(auto trial, with_rate(cf, rate, coupon_notional(cf), "Loan fair-rate fixing"));
                out.push_back(std::move(trial));
            } else {
                out.push_back(cf);
            }
            // Advances for rate coupons only; the `continue` above keeps redemptions and
            // disbursements out of the count.
            ++k;
        }
        return out;
    }

    // The principal schedule follows the trial rate: coupons first, then their balances.
    std::vector<const CashflowType<Dual>*> coupons;
    coupons.reserve(cashflows.size());
    for (const auto& cf : cashflows)
        if (cf.is_coupon()) coupons.push_back(&cf);
    if (coupons.empty()) return MVError::value_not_set("Loan trial coupons");
    // The coupons' fixed rate or spread as the trial has them.
    auto trial_rate = [&](std::uint64_t k, const CashflowType<Dual>& cf) -> double {
        if (k >= first_coupon && k < end_coupon) return rate;
        if (const auto* c = cf.get_if<FixedRateCoupon<Dual>>()) return c->rate.rate.value();
        return cf.get_if<FloatingRateCoupon<Dual>>()->spread().value();
    };
    const CashflowType<Dual>& first = *coupons.front();
    if (!is_rate_coupon(first)) return MVError::invalid_value("Expected loan coupon");
    // One all-in rate, taken from the first coupon, drives the whole principal schedule. Only a
    // segment that starts at coupon 0 therefore moves the balances during its search; for later
    // segments the trial rate changes coupons alone.
    double initial = trial_rate(0, first);
    if (const auto* c = first.get_if<FloatingRateCoupon<Dual>>()) {
        const auto fixing = c->fixing();
        if (!fixing) return MVError::value_not_set("Loan trial fixing");
        initial += fixing->value();
    }
    std::vector<double> periodic;
    periodic.reserve(coupons.size());
    // Each entry is the initial rate times the period's year fraction: 0.06 over 0.25 years gives
    // 0.015. This loop also rejects any other coupon type, which the unchecked dereferences in
    // trial_rate and with_rate rely on.
    for (const auto* cf : coupons) {
        if (const auto* c = cf->get_if<FixedRateCoupon<Dual>>())
            periodic.push_back(initial * time::daycounter::year_fraction(c->rate.rate_definition.day_counter,
                                                                        c->accrual_start_date, c->accrual_end_date));
        else if (const auto* f = cf->get_if<FloatingRateCoupon<Dual>>())
            periodic.push_back(initial * time::daycounter::year_fraction(f->day_counter(), f->accrual_start_date(),
                                                                        f->accrual_end_date()));
        else
            return MVError::invalid_value("Expected loan coupon");
    }
    MV_TRY(const std::vector<double> balances, instruments::fixedincome::makeloan::calculate_contractual_opening_balances(
                                                   periodic, loan.repayment(), loan.notional()));
    std::vector<CashflowType<Dual>> out;
    // Room for the disbursement plus at most one coupon and one redemption per period.
    out.reserve(2 * coupons.size() + 1);
    out.emplace_back(Disbursement<Dual>{Dual::constant(loan.notional()), loan.leg().start_date});
    for (std::size_t i = 0; i < coupons.size(); ++i) {
        MV_TRY(auto coupon, with_rate(*coupons[i], trial_rate(i, *coupons[i]), balances[i], "Loan trial fixing"));
        // Read before the coupon is moved into `out`, since the redemption below needs the same
        // date.
        const Date paid = payment_of(coupon);
        out.push_back(std::move(coupon));
        // Past the last coupon the next balance is zero, so the final redemption clears the loan.
        // Opening balances of 100 and 60 give redemptions of 40 and then 60. A period with a level
        // balance adds none.
        const double next = i + 1 < balances.size() ? balances[i + 1] : 0.0;
        const double principal = balances[i] - next;
        if (principal > 0.0) out.emplace_back(Redemption<Dual>{Dual::constant(principal), paid});
    }
    return out;
}

// Relative pricing error of the loan at this rate, zero at the fair rate. A signed value of 102
// against a target of 100 gives 0.02.
Result<double> LoanFairRateObjective::call(double rate) {
    MV_TRY(std::vector<CashflowType<Dual>> trial, build_cashflows_for_trial_coupon_or_spread(rate));
    // Cut at the horizon: later cashflows and anything that is not a coupon or principal are dropped.
    double repaid = 0.0;
    std::size_t kept = 0;
    for (auto& cf : trial) {
        const bool principal = cf.get_if<Redemption<Dual>>() != nullptr || cf.get_if<Disbursement<Dual>>() != nullptr;
        if (!principal && !is_rate_coupon(cf)) continue;
        // Payments falling exactly on the horizon are kept, so the segment's own last coupon
        // counts.
        if (payment_of(cf) > horizon_date) continue;
        if (const auto* red = cf.get_if<Redemption<Dual>>()) repaid += red->amount.value();
        // Compacts the kept cashflows to the front in their original order. The address test
        // avoids moving an element onto itself while nothing has been dropped yet.
        if (&trial[kept] != &cf) trial[kept] = std::move(cf);
        ++kept;
    }
    trial.erase(trial.begin() + static_cast<std::ptrdiff_t>(kept), trial.end());
    // What is still owed at the horizon is repaid there in one sum: a notional of 100 with 40
    // redeemed so far leaves 60. The floor at zero stops rounding in the redemptions from creating
    // a negative repayment.
    const double remaining = std::max(trade->loan.notional() - repaid, 0.0);
    if (remaining > 0.0) trial.emplace_back(Redemption<Dual>{Dual::constant(remaining), horizon_date});
    MV_TRY(const Dual v, pricer->present_value(*trade, *state, trial));
    // The target carries no side, so the trade's sign is applied before the two are compared.
    const double signed_value = v.value() * core::trade::sign(trade->side);
    return signed_value / target_present_value - 1.0;
}

Result<double> LoanPricer::handle_segment_fair_rate(LoanFairRateObjective& objective) const {
    double upper = kUpperRate;
    if (rebuild_amortization_for_fair_rate_) {
        // The lowest rate must give a valid schedule, because the search below starts from it as
        // its known good end. Its error is passed on unchanged.
        MV_TRY(const auto low_schedule, objective.build_cashflows_for_trial_coupon_or_spread(kLowerRate));
        (void)low_schedule;
        if (!objective.build_cashflows_for_trial_coupon_or_spread(kUpperRate)) {
            // The largest rate whose rebuilt schedule is still valid.
            double valid = kLowerRate, invalid = kUpperRate;
            // `valid` has always built and `invalid` has always failed, so the result is a rate
            // known to work. This assumes validity is lost only once as the rate rises. Halving
            // the 0.55 range 48 times leaves a gap of about 2e-15.
            for (int i = 0; i < 48; ++i) {
                const double m = math::solvers::bisection::detail::midpoint(valid, invalid);
                if (objective.build_cashflows_for_trial_coupon_or_spread(m))
                    valid = m;
                else
                    invalid = m;
            }
            upper = valid;
        }
    }
    MV_TRY(const double fu, objective.call(upper));
    MV_TRY(const double fl, objective.call(kLowerRate));
    // Equal values at both ends mean the rate does not affect the price, so a root would be
    // meaningless. The threshold is relative to the target, as the objective is a ratio.
    if (std::fabs(fu - fl) < 1e-14) return MVError::solver("Loan segment has no identifiable rate exposure");
    const math::solvers::bisection::Bisection bisection{kLowerRate, upper, 1e-11, 100};
    MV_TRY(const auto solution, bisection.solve(objective));
    if (solution.limit_reached) return MVError::solver("Loan fair rate did not converge in [-5%, 50%]");
    return solution.solution;
}

// Solves the segments in order from the first up to `target` and returns the last rate found. Each
// solved rate is written into the schedule before the next segment is tried, so a later segment's
// answer depends on the earlier ones.
Result<double> LoanPricer::handle_fair_rate(const LoanTrade& trade, LoanValuationState& state,
                                            std::uint64_t target) const {
    const auto& loan = trade.loan;
    // The target value is the advance discounted from origination back to the evaluation date, so
    // origination may not lie in the past.
    if (state.evaluation_date > loan.leg().start_date)
        return MVError::invalid_value("Loan fair rate requires valuation at or before origination");
    ad::tape::stop_recording_fwd();
    MV_TRY(std::vector<CashflowType<Dual>> schedule, clone_cashflows_with_resolved_fixings(trade, state));
    // with_rate cannot rebuild these coupons and is_rate_coupon would skip them, so they are
    // refused before any counting starts.
    for (const auto& cf : schedule)
        if (cf.get_if<OptionEmbeddedCoupon<Dual>>())
            return MVError::invalid_value("Loan fair rate does not support bounded coupons");

    // Segments: runs of coupons with the same index (none for fixed) and the same rate or spread bits.
    std::vector<LoanRateSegment> segments;
    std::optional<MarketIndex> last_index;
    // Rates are compared by bit pattern, so the slightest difference starts a new segment. A fixed
    // coupon has no index and never joins a floating one, even when the numbers match.
    std::uint64_t last_bits = 0;
    std::uint64_t position = 0;
    for (const auto& cf : schedule) {
        std::optional<MarketIndex> index;
        std::uint64_t bits = 0;
        Date paid;
        if (const auto* c = cf.get_if<FixedRateCoupon<Dual>>()) {
            bits = std::bit_cast<std::uint64_t>(c->rate.rate.value());
            paid = c->payment_date;
        } else if (const auto* f = cf.get_if<FloatingRateCoupon<Dual>>()) {
            index = f->market_index();
            bits = std::bit_cast<std::uint64_t>(f->spread().value());
            paid = f->payment_date();
        } else {
            // Leaves the last index and bits untouched, so a redemption between two equal coupons
            // does not split their segment.
            continue;
        }
        // The emptiness test matters for the first coupon: a fixed rate of 0.0 would otherwise
        // match the initial values and extend a segment that does not exist.
        if (!segments.empty() && index == last_index && bits == last_bits) {
            segments.back().end_coupon = position + 1;
            segments.back().last_payment_date = paid;
        } else {
            // The end is exclusive: fixed coupons at 5%, 5% and 6% give [0, 2) and [2, 3).
            segments.push_back({position, position + 1, paid});
        }
        last_index = std::move(index);
        last_bits = bits;
        ++position;
    }
    if (segments.empty()) return MVError::value_not_set("Loan fair-rate coupons");

    MV_TRY(const MarketIndex discount_index, select_discount_curve_index(trade));
    MV_TRY(const auto* element, state.get_discount_curve_element(discount_index));
    double target_pv = 0.0;
    {
        const auto curve = element->curve();
        MV_TRY(const Dual d_start, curve->discount_factor(loan.leg().start_date));
        MV_TRY(const Dual d_eval, curve->discount_factor(state.evaluation_date));
        // Dividing by the factor at the evaluation date restates the value as of that date. A
        // notional of 100 with factors 0.97 and 1.0 gives a target of 97.
        target_pv = loan.notional() * d_start.value() / d_eval.value();
    }
    if (target >= segments.size())
        return MVError::invalid_value(format("Loan fair-rate target {} is out of range for {} segments (zero-based)",
                                             target, segments.size()));

    double rate = 0.0;
    for (std::uint64_t j = 0; j <= target; ++j) {
        // The schedule is moved into the objective, so it must be refilled at the end of each pass
        // before the next one uses it.
        LoanFairRateObjective objective{this,
                                        &trade,
                                        &state,
                                        std::move(schedule),
                                        segments[j].first_coupon,
                                        segments[j].end_coupon,
                                        target_pv,
                                        segments[j].last_payment_date};
        auto solved = handle_segment_fair_rate(objective);
        // The segment number in this message starts at one, while `target` counts from zero.
        if (!solved)
            return MVError::solver(format("Loan fair-rate segment {}: {}", j + 1, std::move(solved).error().to_string()));
        rate = *solved;
        // Fixes the solved rate in the schedule, along with the balances it implies when
        // amortization is rebuilt. The number and order of coupons are unchanged, so the remaining
        // segment bounds stay valid.
        MV_TRY(schedule, objective.build_cashflows_for_trial_coupon_or_spread(rate));
    }
    return rate;
}

}  // namespace marivel::pricers::fixedincome::loanpricer
