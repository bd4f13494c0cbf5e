#include "pricers/fixedincome/bondanalytics.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_set>

#include "ad/scalar.hpp"
#include "indices/rateindex.hpp"
#include "pricers/fixedincome/cashflowrows.hpp"
#include "pricers/missingfixing.hpp"
#include "utils/backgroundrelease.hpp"
#include "utils/format.hpp"
#include "utils/workmeter.hpp"

namespace marivel::pricers::fixedincome::bondanalytics {

using core::evaluationresults::CashflowKind;
using core::evaluationresults::CouponDetails;
using core::marketdatahandling::marketdatarequests::ConstructedElementRequest;
using core::marketdatahandling::marketdatarequests::FixingRequest;
using core::marketdatahandling::marketdatarequests::FxRequest;
using marivel::rates::compounding::Compounding;
namespace cf = instruments::cashflows;
using cf::cashflowtype::ConstantAmount;
using cf::cashflowtype::Disbursement;
using cf::cashflowtype::Redemption;
using cf::fixedratecoupon::FixedRateCoupon;
using cf::floatingratecoupon::FloatingRateCoupon;
using cf::optionembeddedcashflow::OptionEmbeddedCashflow;
using cf::optionembeddedcoupon::OptionEmbeddedCoupon;

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;  // 2^-52
constexpr double kValueTolerance = 1e-12;
constexpr double kWidthTolerance = 1e-14;
constexpr int kWideningPasses = 64;
constexpr int kFurtherPasses = 320;
constexpr int kBisections = 256;
constexpr double kHalfMax = 8.988465674311579e307;
constexpr double kSpreadFloor = -10.0;

const char* const kUnsupported =
    "Bond pricing engines support fixed, floating, capped/floored coupons and redemptions only";

// Work units of one cashflow in a loop over a leg (a discount factor, a few products): a look for a stop every
// thousand or so.
constexpr std::uint64_t kBondCashflowWork = 64;

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// ---------------------------------------------------------------------------------------------------------

template <class T>
Result<T> discounted_value(const BondValuationContext<T>& context, const T& spread) {
    MV_TRY(T at_settlement, context.discount_curve.discount_factor(context.settlement_date));
    const double ps = ad::scalar::value(at_settlement);
    // A NaN or infinite factor would only turn every value into NaN: refuse it like a non-positive one.
    if (!(ps > 0.0) || !std::isfinite(ps))
        return MVError::invalid_value("Discount factor at valuation date must be positive");
    T total = ad::scalar::zero<T>();
    utils::cancellation::WorkMeter meter;  // a bond of a million coupons: Ctrl-C between them
    for (const auto& c : context.cashflows) {
        if (meter.stop_after(kBondCashflowWork)) return utils::cancellation::cancelled();
        const double tau = time::daycounter::year_fraction(context.spread_day_counter, context.settlement_date,
                                                            c.payment_date);
        MV_TRY(T df, context.discount_curve.discount_factor(c.payment_date));
        T exponent = spread * (-tau);
        T growth = ad::scalar::exp(exponent);
        T relative = df / at_settlement;
        T weighted = c.amount * relative;
        T term = growth * weighted;
        total += term;
    }
    return total;
}

Result<std::function<Result<double>(double)>> discounted_value_of_spread(const BondValuationContext<double>& context) {
    MV_TRY(double at_settlement, context.discount_curve.discount_factor(context.settlement_date));
    if (!(at_settlement > 0.0) || !std::isfinite(at_settlement))
        return MVError::invalid_value("Discount factor at valuation date must be positive");
    struct Term {
        double tau;
        double weighted;
    };
    std::vector<Term> terms;
    terms.reserve(context.cashflows.size());
    utils::cancellation::WorkMeter meter;
    for (const auto& c : context.cashflows) {
        if (meter.stop_after(kBondCashflowWork)) return utils::cancellation::cancelled();
        const double tau = time::daycounter::year_fraction(context.spread_day_counter, context.settlement_date,
                                                            c.payment_date);
        MV_TRY(double df, context.discount_curve.discount_factor(c.payment_date));
        double relative = df / at_settlement;
        double weighted = c.amount * relative;
        terms.push_back({tau, weighted});
    }
    return std::function<Result<double>(double)>([terms = std::move(terms)](double spread) -> Result<double> {
        double total = 0.0;
        // Summed in blocks, in the same order, with a look for a stop after each: a search values a long
        // bond's terms many times.
        constexpr std::size_t kBlock = utils::cancellation::WorkMeter::kBlock;
        for (std::size_t from = 0; from < terms.size(); from += kBlock) {
            const std::size_t to = std::min(terms.size(), from + kBlock);
            for (std::size_t i = from; i < to; ++i) {
                const Term& t = terms[i];
                double exponent = spread * (-t.tau);
                double growth = std::exp(exponent);
                double term = growth * t.weighted;
                total += term;
            }
            MV_CHECK(utils::cancellation::checkpoint_after(to - from));
        }
        return total;
    });
}

template Result<double> discounted_value<double>(const BondValuationContext<double>&, const double&);
template Result<Dual> discounted_value<Dual>(const BondValuationContext<Dual>&, const Dual&);

// ---------------------------------------------------------------------------------------------------------

Result<std::optional<double>> quoted_dirty_price(const BondPricingAnchor& anchor, const Leg<Dual>& leg,
                                                 Date settlement_date, double units, double outstanding_principal) {
    using Kind = BondPricingAnchor::Kind;
    switch (anchor.kind()) {
        case Kind::ZSpread:
        case Kind::OAS:
            return std::optional<double>();
        case Kind::DirtyPrice:
            return std::optional<double>(anchor.value());
        case Kind::CleanPrice:
            break;
    }
    double accrued = 0.0;
    utils::cancellation::WorkMeter meter;
    for (const auto& c : leg.cashflows) {
        if (meter.stop_after(kBondCashflowWork)) return utils::cancellation::cancelled();
        std::optional<Result<Dual>> found = std::visit(
            Overloaded{
                [&](const FixedRateCoupon<Dual>& k) -> std::optional<Result<Dual>> {
                    if (k.accrual_start_date < settlement_date && settlement_date < k.accrual_end_date)
                        return k.accrued_amount(k.accrual_start_date, settlement_date);
                    return std::nullopt;
                },
                [&](const FloatingRateCoupon<Dual>& k) -> std::optional<Result<Dual>> {
                    if (k.accrual_start_date() < settlement_date && settlement_date < k.accrual_end_date())
                        return k.accrued_amount(k.accrual_start_date(), settlement_date);
                    return std::nullopt;
                },
                [&](const OptionEmbeddedCoupon<Dual>& k) -> std::optional<Result<Dual>> {
                    if (k.accrual_start_date < settlement_date && settlement_date < k.accrual_end_date)
                        return k.accrued_amount(k.accrual_start_date, settlement_date);
                    return std::nullopt;
                },
                [](const auto&) -> std::optional<Result<Dual>> { return std::nullopt; },
            },
            c.variant());
        if (found) {
            MV_TRY(Dual amount, std::move(*found));
            accrued = amount.value();
            break;
        }
    }
    return std::optional<double>(anchor.value() + units * accrued / outstanding_principal);
}

namespace {

// The objective's value with its slope, NaN where the slope is not known.
using Sloped = utils::serialization::FunctionRef<Result<std::pair<double, double>>(double)>;

double middle(double lo, double hi) {
    return (std::abs(lo) > kHalfMax || std::abs(hi) > kHalfMax) ? lo * 0.5 + hi * 0.5 : (lo + hi) * 0.5;
}

// The measure's own domain below the search's floor: its open lower edge (none for a spread or a continuous
// yield) and what its factors need there, checked before a trial so that a widened end never leaves it.
struct Reach {
    double edge = -std::numeric_limits<double>::infinity();
    double simple_horizon = 0.0;  // the longest time of a simple factor 1 / (1 + y t), 0 without one
    double periods = 0.0;         // periods a year of a compounded factor (1 + y / f)^(-t f), 0 without one

    bool admits(double y) const {
        if (!(y > edge) || !std::isfinite(y)) return false;
        if (simple_horizon > 0.0 && !(1.0 + y * simple_horizon > 0.0)) return false;
        return !(periods > 0.0 && !(1.0 + y / periods > 0.0));
    }
    // The next lower end past the floor: doubling without an edge, a sixteenth of the way left to it otherwise,
    // and at last the lowest number the factors admit; none (NaN) once there.
    double beyond(double lo) const {
        const double next = std::isfinite(edge) ? edge + (lo - edge) * 0.0625 : 2.0 * lo - 0.01;
        if (next < lo && admits(next)) return next;
        double last = std::nextafter(edge, 0.0);
        for (int k = 0; k < 8 && !admits(last); ++k) last = std::nextafter(last, 0.0);
        return last < lo && admits(last) ? last : std::nan("");
    }
};

// The next upper end past the first widening: sixteenfold, so that it reaches the largest number in about 250
// passes and a bracket found is at most sixteen times as wide as its lower end; none (NaN) past that number.
double further(double hi) {
    constexpr double kLargest = std::numeric_limits<double>::max();
    if (std::isfinite(16.0 * hi)) return 16.0 * hi;
    return hi < kLargest ? kLargest : std::nan("");
}

// A search loop whose whole state comes back has met a cycle: its steps cannot narrow the bracket further
// (ends a few units of the last place apart, wider than the width tolerance where |root| passes 16), and the
// loop would only spend its budget. Compared with a state saved after 1, 2, 4, 8 and then every 16 steps.
template <std::size_t N>
class CycleWatch {
public:
    bool repeats(const std::array<double, N>& state) {
        std::array<std::uint64_t, N> bits;
        for (std::size_t i = 0; i < N; ++i) bits[i] = std::bit_cast<std::uint64_t>(state[i]);
        if (saved_any_ && bits == saved_) return true;
        if (++since_ == period_) {
            saved_ = bits;
            saved_any_ = true;
            since_ = 0;
            // Capped, so that a short cycle entered late is still met well within the budget.
            period_ = std::min(2 * period_, 16);
        }
        return false;
    }

private:
    std::array<std::uint64_t, N> saved_{};
    bool saved_any_ = false;
    int since_ = 0, period_ = 1;
};

// A bracket whose ends the search cannot tell apart any further.
bool unresolvable(double lo, double hi) {
    return std::abs(hi - lo) <= 16.0 * kEpsilon * std::max(std::abs(lo), std::abs(hi)) + kWidthTolerance;
}

// Widening as specified, then inside the bracket: safeguarded Newton steps when the slope is known, Brent's
// steps otherwise. A positive horizon is the longest time a simple factor 1 / (1 + y t) discounts over: a
// lower end where that factor has no value is moved to where 1 + y t is 1e-6 instead (prices there are a
// million times the flow's amount), so that a long bond's search never leaves the yields it can price. Where
// that widening ends without a sign change, it goes on within `reach`, the measure's domain, until the root is
// enclosed: the results of searches the first widening encloses keep their bits.
Result<double> root_of(Sloped g, bool sloped, double floor, double lower, double upper, int* evaluations,
                       double horizon, const Reach& reach) {
    int count = 0;
    struct Report {
        int* out;
        const int& count;
        ~Report() {
            if (out) *out = count;
        }
    } report{evaluations, count};
    double slope = 0.0;  // at the point evaluated last
    auto eval = [&](double x) -> Result<double> {
        ++count;
        MV_TRY(auto vs, g(x));
        slope = vs.second;
        return vs.first;
    };

    auto admitted = [&](double y) {
        if (horizon > 0.0 && !(1.0 + y * horizon > 0.0)) return std::max(-0.999999 / horizon, floor);
        return y;
    };
    double lo = admitted(lower), hi = upper;
    MV_TRY(double g_lo, eval(lo));
    double slope_lo = slope;
    MV_TRY(double g_hi, eval(hi));
    double slope_hi = slope;
    for (int pass = 0; pass < kWideningPasses && !(g_hi <= 0.0 && g_lo >= 0.0); ++pass) {
        bool moved = false;
        if (g_lo < 0.0) {
            const double candidate = admitted(std::max(2.0 * lo - 0.01, floor));
            // The lower end sits on the floor, or at the edge of the yields that can be priced.
            if (std::abs(candidate - lo) < kEpsilon || candidate > lo) break;
            lo = candidate;
            MV_TRY(g_lo, eval(lo));
            slope_lo = slope;
            moved = true;
        }
        if (g_hi > 0.0) {
            hi = 2.0 * hi + 0.01;
            MV_TRY(g_hi, eval(hi));
            slope_hi = slope;
            moved = true;
        }
        if (!moved) break;  // a NaN end: later passes would not move either
    }
    const bool enclosed = std::abs(g_lo) < kValueTolerance || std::abs(g_hi) < kValueTolerance ||
                          !(g_hi > 0.0 || g_lo < 0.0 || std::isnan(g_lo) || std::isnan(g_hi));
    // Past the first widening the root may sit where a width of 1e-14 is a large part of the distance to the
    // domain's edge (1 + y / f of 1e-13) or far below one unit in the last place (a yield of 1e50): such a
    // search narrows its bracket as far as doubles go, and ends on a value within 1e-12 or on a cycle.
    const bool extended = !enclosed;
    if (extended && !std::isnan(g_lo) && !std::isnan(g_hi)) {
        // An end stops where the function moves away from zero, or stays put pass after pass (a flow
        // discounted over no time): it has nothing further to give. A target far above the values keeps its
        // difference for a while as the values grow (a spread doubling toward -6,000 on a flow of a few days
        // stays below 1e-16 of the target for ten passes), so an unchanged value alone stops late.
        constexpr int kStill = 64;
        bool lower_open = true, upper_open = true;
        int lower_still = 0, upper_still = 0;
        for (int pass = 0; pass < kFurtherPasses && !(g_hi <= 0.0 && g_lo >= 0.0); ++pass) {
            bool moved = false;
            if (g_lo < 0.0 && lower_open) {
                const double candidate = reach.beyond(lo);
                if (!std::isnan(candidate)) {
                    const double before = g_lo;
                    lo = candidate;
                    MV_TRY(g_lo, eval(lo));
                    slope_lo = slope;
                    lower_still = g_lo == before ? lower_still + 1 : 0;
                    lower_open = !(g_lo < before) && lower_still < kStill;
                    moved = true;
                }
            }
            if (g_hi > 0.0 && upper_open && !std::isnan(further(hi))) {
                const double before = g_hi;
                hi = further(hi);
                MV_TRY(g_hi, eval(hi));
                slope_hi = slope;
                upper_still = g_hi == before ? upper_still + 1 : 0;
                upper_open = !(g_hi > before) && upper_still < kStill;
                moved = true;
            }
            if (!moved) break;
        }
    }
    if (std::abs(g_lo) < kValueTolerance) return lo;
    if (std::abs(g_hi) < kValueTolerance) return hi;
    if (g_hi > 0.0 || g_lo < 0.0 || std::isnan(g_lo) || std::isnan(g_hi))
        return MVError::solver(format("Could not bracket bond root: f({})={}, f({})={}", lo, g_lo, hi, g_hi));

    if (sloped) {
        // Newton from the better end, kept inside the bracket and to at least half the step before last;
        // a bisection step otherwise (rtsafe). Same acceptance, budget and errors as below.
        const bool from_low = std::abs(g_lo) < std::abs(g_hi);
        double x = from_low ? lo : hi, gx = from_low ? g_lo : g_hi, dx = from_low ? slope_lo : slope_hi;
        double step = hi - lo, before = step;
        CycleWatch<7> cycle;
        for (int i = 0; i < kBisections; ++i) {
            if (cycle.repeats({lo, hi, x, gx, dx, step, before}) && unresolvable(lo, hi)) return x;
            double next = middle(lo, hi);
            const double newton = x - gx / dx;
            if (std::isfinite(newton) && newton > lo && newton < hi && std::abs(newton - x) * 2.0 <= std::abs(before))
                next = newton;
            before = step;
            step = next - x;
            MV_TRY(double g_next, eval(next));
            if (std::isnan(g_next)) return MVError::solver(format("Bond root objective is NaN at {}", next));
            if (std::abs(g_next) < kValueTolerance) return next;
            if (g_next > 0.0)
                lo = next;
            else
                hi = next;
            if (!extended && std::abs(hi - lo) < kWidthTolerance) return next;
            x = next, gx = g_next, dx = slope;
        }
        return MVError::solver("Bond root solve did not converge after 256 iterations");
    }

    // Brent's method on the bracket: inverse quadratic or secant steps where they stay well inside the
    // bracket and shrink it fast enough, a bisection step otherwise. The same acceptance (|g| below 1e-12,
    // or a bracket narrower than 1e-14), the same budget of evaluations and the same errors as plain
    // bisection, in a handful of evaluations instead of about fifty.
    double b = hi, gb = g_hi;    // the latest point
    double a = lo, ga = g_lo;    // the previous one
    double c = lo, gc = g_lo;    // the end opposite b: [b, c] brackets the root
    double step = b - a, last = step;
    CycleWatch<8> cycle;
    for (int i = 0; i < kBisections; ++i) {
        if ((gb > 0.0) == (gc > 0.0)) {
            c = a;
            gc = ga;
            step = last = b - a;
        }
        if (std::abs(gc) < std::abs(gb)) {
            a = b, ga = gb;
            b = c, gb = gc;
            c = a, gc = ga;
        }
        if (cycle.repeats({a, ga, b, gb, c, gc, step, last}) && unresolvable(b, c)) return b;
        const double half = (std::abs(b) > kHalfMax || std::abs(c) > kHalfMax) ? c * 0.5 - b * 0.5 : (c - b) * 0.5;
        const double least = 2.0 * kEpsilon * std::abs(b) + 0.25 * kWidthTolerance;
        bool interpolated = false;
        if (std::abs(last) >= least && std::abs(ga) > std::abs(gb)) {
            const double s = gb / ga;
            double p, q;
            if (a == c) {
                p = 2.0 * half * s;
                q = 1.0 - s;
            } else {
                const double qa = ga / gc, r = gb / gc;
                p = s * (2.0 * half * qa * (qa - r) - (b - a) * (r - 1.0));
                q = (qa - 1.0) * (r - 1.0) * (s - 1.0);
            }
            if (p > 0.0) q = -q;
            p = std::abs(p);
            if (std::isfinite(p) && std::isfinite(q) &&
                2.0 * p < std::min(3.0 * half * q - std::abs(least * q), std::abs(last * q))) {
                last = step;
                step = p / q;
                interpolated = true;
            }
        }
        if (!interpolated) step = last = half;
        a = b, ga = gb;
        b += std::abs(step) > least ? step : (half > 0.0 ? least : -least);
        MV_TRY(gb, eval(b));
        // Moving an end toward a NaN would report a point where the function is undefined as its root.
        if (std::isnan(gb)) return MVError::solver(format("Bond root objective is NaN at {}", b));
        if (std::abs(gb) < kValueTolerance) return b;
        if (extended) continue;
        if ((gb > 0.0) != (gc > 0.0) && std::abs(c - b) < kWidthTolerance) return b;
        if ((gb > 0.0) == (gc > 0.0) && std::abs(a - b) < kWidthTolerance) return b;
    }
    return MVError::solver("Bond root solve did not converge after 256 iterations");
}

}  // namespace

Result<double> find_root(Objective g, double floor, double lower, double upper, int* evaluations) {
    auto unsloped = [&](double x) -> Result<std::pair<double, double>> {
        MV_TRY(double v, g(x));
        return std::pair<double, double>(v, std::nan(""));
    };
    // A spread's domain has no lower edge.
    return root_of(unsloped, false, floor, lower, upper, evaluations, 0.0, Reach{});
}

Result<double> bracketed_root(Objective g, int* evaluations) {
    return find_root(g, kSpreadFloor, -0.05, 0.05, evaluations);
}

namespace {

Result<std::pair<double, double>> simple_factor(double y, double t) {
    const double m = 1.0 + y * t;
    if (m <= 0.0) return MVError::invalid_value("Yield produces a non-positive compound factor");
    return std::pair<double, double>(1.0 / m, -t / (m * m));
}

Result<std::pair<double, double>> compounded_factor(double y, double t, double f) {
    const double b = 1.0 + y / f;
    if (b <= 0.0) return MVError::invalid_value("Yield is outside the compounded-rate domain");
    const double v = std::pow(b, -t * f);
    return std::pair<double, double>(v, -t * v / b);
}

double periods_per_year(time::enums::Frequency f) { return static_cast<double>(static_cast<int>(f)); }

// The yield's definition as it compounds: at Once or NoFrequency a compounded form is simple. SimpleThenCompounded
// at Once and CompoundedThenSimple at NoFrequency already take their simple side for every flow from the settlement
// on (t <= 1 / 0, t > 1 / -1) and keep their search as it was.
RateDefinition in_effect(const RateDefinition& d) {
    const double f = periods_per_year(d.frequency);
    if ((d.compounding == Compounding::SimpleThenCompounded && f == 0.0) ||
        (d.compounding == Compounding::CompoundedThenSimple && f < 0.0))
        return d;
    return {d.day_counter, ::marivel::rates::interestrate::compounding_in_effect(d.compounding, d.frequency),
            d.frequency};
}

}  // namespace

Result<std::pair<double, double>> yield_price_and_derivative(const std::vector<ResolvedCashflow<double>>& cashflows,
                                                             Date settlement_date, const RateDefinition& given,
                                                             double yield) {
    const RateDefinition definition = in_effect(given);
    const double f = periods_per_year(definition.frequency);
    double price = 0.0, derivative = 0.0;
    for (const auto& c : cashflows) {
        const double t = time::daycounter::year_fraction(definition.day_counter, settlement_date, c.payment_date);
        std::pair<double, double> vd;
        switch (definition.compounding) {
            case Compounding::Simple: {
                MV_TRY(vd, simple_factor(yield, t));
                break;
            }
            case Compounding::Compounded: {
                MV_TRY(vd, compounded_factor(yield, t, f));
                break;
            }
            case Compounding::Continuous: {
                const double v = std::exp(-yield * t);
                vd = {v, -t * v};
                break;
            }
            case Compounding::SimpleThenCompounded: {
                if (t <= 1.0 / f) {
                    MV_TRY(vd, simple_factor(yield, t));
                } else {
                    MV_TRY(vd, compounded_factor(yield, t, f));
                }
                break;
            }
            case Compounding::CompoundedThenSimple: {
                if (t <= 1.0 / f) {
                    MV_TRY(vd, compounded_factor(yield, t, f));
                } else {
                    MV_TRY(vd, simple_factor(yield, t));
                }
                break;
            }
        }
        price = std::fma(c.amount, vd.first, price);
        derivative = std::fma(c.amount, vd.second, derivative);
    }
    return std::pair<double, double>(price, derivative);
}

Result<double> solve_yield(const std::vector<ResolvedCashflow<double>>& cashflows, Date settlement_date,
                           const RateDefinition& given, double target, int* evaluations) {
    const RateDefinition definition = in_effect(given);
    const double floor = (definition.compounding == Compounding::Simple ||
                          definition.compounding == Compounding::Continuous)
                             ? -10.0
                             : -0.999999 * periods_per_year(definition.frequency);
    // Simple factors are defined only while 1 + y t > 0: the longest such t bounds the yields below.
    double horizon = 0.0;
    if (definition.compounding == Compounding::Simple || definition.compounding == Compounding::CompoundedThenSimple) {
        const double f = periods_per_year(definition.frequency);
        const bool all_simple = definition.compounding == Compounding::Simple;
        for (const auto& c : cashflows) {
            const double t = time::daycounter::year_fraction(definition.day_counter, settlement_date, c.payment_date);
            if ((all_simple || !(t <= 1.0 / f)) && t > horizon) horizon = t;
        }
    }
    // The yields every factor can price, past the floor: above -1 / t of the longest simple factor and -f of
    // any compounded one (a short bond under SimpleThenCompounded has only simple factors).
    Reach reach;
    {
        const double f = periods_per_year(definition.frequency);
        bool compounded = false;
        for (const auto& c : cashflows) {
            const double t = time::daycounter::year_fraction(definition.day_counter, settlement_date, c.payment_date);
            bool simple = false;
            switch (definition.compounding) {
                case Compounding::Simple: simple = true; break;
                case Compounding::Compounded: compounded = true; break;
                case Compounding::Continuous: break;
                case Compounding::SimpleThenCompounded: (t <= 1.0 / f ? simple : compounded) = true; break;
                case Compounding::CompoundedThenSimple: (t <= 1.0 / f ? compounded : simple) = true; break;
            }
            if (simple && t > reach.simple_horizon) reach.simple_horizon = t;
        }
        if (compounded) reach.periods = f;
        if (reach.simple_horizon > 0.0) reach.edge = -1.0 / reach.simple_horizon;
        if (compounded) reach.edge = std::max(reach.edge, -f);
    }
    auto g = [&](double y) -> Result<std::pair<double, double>> {
        MV_TRY(auto pd, yield_price_and_derivative(cashflows, settlement_date, definition, y));
        return std::pair<double, double>(pd.first - target, pd.second);
    };
    return root_of(g, true, floor, std::max(floor, -0.05), 0.1, evaluations, horizon, reach);
}

namespace {

std::string anchor_text(const BondPricingAnchor& anchor) {
    using Kind = BondPricingAnchor::Kind;
    const char* what = "clean price";
    switch (anchor.kind()) {
        case Kind::CleanPrice: what = "clean price"; break;
        case Kind::DirtyPrice: what = "dirty price"; break;
        case Kind::ZSpread: what = "Z-spread"; break;
        case Kind::OAS: what = "OAS"; break;
    }
    return format("{} {}", what, anchor.value());
}

}  // namespace

MVError spread_search_failed(MVError error, std::string_view trade, std::string_view measure,
                             const BondPricingAnchor& anchor, double dirty_price, double target) {
    const std::string dirty = anchor.kind() == BondPricingAnchor::Kind::CleanPrice
                                  ? format(", dirty price {}", dirty_price)
                                  : std::string();
    return std::move(error).context(format("trade {}: searching the {} at which its remaining cashflows are worth {} "
                                           "(its anchor: {}{})",
                                           trade, measure, target, anchor_text(anchor), dirty));
}

MVError yield_search_failed(MVError error, std::string_view trade, const RateDefinition& definition,
                            const BondPricingAnchor& anchor, double target) {
    return std::move(error).context(format("trade {}: searching the yield to maturity under {} compounding, {}, {} at "
                                           "which its remaining cashflows are worth {} (its value at its anchor: {})",
                                           trade, definition.compounding, definition.frequency,
                                           definition.day_counter, target, anchor_text(anchor)));
}

// ---------------------------------------------------------------------------------------------------------

namespace {

// The index and accrual period of a coupon that fixes on an index, or none.
struct Fixes {
    const MarketIndex* index;
    Date start;
    Date end;
};
std::optional<Fixes> fixes_of(const cf::cashflowtype::CashflowType<Dual>& c) {
    if (const auto* k = c.get_if<FloatingRateCoupon<Dual>>())
        return Fixes{&k->market_index(), k->accrual_start_date(), k->accrual_end_date()};
    if (const auto* k = c.get_if<OptionEmbeddedCoupon<Dual>>())
        return Fixes{&k->market_index, k->accrual_start_date, k->accrual_end_date};
    return std::nullopt;
}

// A floating or option-embedded coupon whose accrual and payment are both over by the evaluation date.
bool settled_unread(const cf::cashflowtype::CashflowType<Dual>& c, Date evaluation_date) {
    auto f = fixes_of(c);
    return f && !(f->end > evaluation_date) && !(*c.payment_date() > evaluation_date);
}

}  // namespace

MarketDataRequest contractual_market_request(const Leg<Dual>& leg, currencies::currency::Currency currency,
                                             const MarketIndex& discount_index, Date evaluation_date,
                                             bool anchor_fixings) {
    std::vector<ConstructedElementRequest> elements{{ConstructedElementRequest::Kind::DiscountCurve, discount_index}};
    std::unordered_set<MarketIndex> seen{discount_index};
    std::vector<FixingRequest> fixings;
    for (const auto& c : leg.cashflows) {
        auto f = fixes_of(c);
        if (!f) continue;
        if (seen.insert(*f->index).second)
            elements.push_back({ConstructedElementRequest::Kind::DiscountCurve, *f->index});
        // Asked for without insisting: a missing one is reported where the coupon is resolved, which names it.
        if (anchor_fixings && cf::floatingratecoupon::start_fixing_published(*f->index, f->start, evaluation_date))
            fixings.push_back({*f->index, cf::floatingratecoupon::index_fixing_date(*f->index, f->start), true});
    }
    return MarketDataRequest()
        .with_constructed_elements_request(std::move(elements))
        .with_fixings_request(std::move(fixings))
        .with_fx_request({FxRequest{std::nullopt, std::nullopt, currency}});
}

Result<Dual> resolve_coupon_fixing(const MarketData& data, const MarketIndex& index, Date accrual_start,
                                   Date accrual_end, Date evaluation_date,
                                   std::optional<DayCounter> coupon_day_counter, bool anchor_fixings) {
    if (anchor_fixings && cf::floatingratecoupon::start_fixing_published(index, accrual_start, evaluation_date)) {
        const Date fixing_date = cf::floatingratecoupon::index_fixing_date(index, accrual_start);
        auto series = data.fixings.find(index);
        if (series != data.fixings.end()) {
            auto it = series->second.find(fixing_date);
            if (it != series->second.end()) {
                MV_CHECK(cf::floatingratecoupon::check_stored_fixing(index, fixing_date, it->second));
                return Dual::make(it->second);
            }
        }
        return MVError::not_found(
            format("Fixing for index {} on date {} not found", index.to_string(), fixing_date));
    }
    auto element = data.elements.discount_curves.find(index);
    if (element == data.elements.discount_curves.end())
        return MVError::not_found(format("Forward curve not found for {}", index.to_string()));
    MV_TRY(auto details, index.rate_index_details());
    const RateDefinition definition = details->rate_definition();
    auto curve = element->second.curve();
    const double tau =
        coupon_day_counter ? time::daycounter::year_fraction(*coupon_day_counter, accrual_start, accrual_end) : 0.0;
    if (coupon_day_counter && tau > 0.0 &&
        cf::floatingratecoupon::pays_accumulated_index(*details, *coupon_day_counter)) {
        // From and to the index's business days, as its daily fixings will compound.
        MV_TRY(Dual start, curve->discount_factor(
                               cf::floatingratecoupon::growth_date(index, accrual_start, *coupon_day_counter)));
        MV_TRY(Dual end,
               curve->discount_factor(cf::floatingratecoupon::growth_date(index, accrual_end, *coupon_day_counter)));
        Dual rate = (start / end - 1.0) / tau;
        return rate;
    }
    return curve->forward_rate(accrual_start, accrual_end, definition);
}

Result<Leg<Dual>> copy_leg(const Leg<Dual>& leg) {
    Leg<Dual> out;
    out.spread = leg.spread;
    out.rate = leg.rate;
    instruments::cashflows::leg::copy_terms(leg, out);
    out.cashflows.reserve(leg.cashflows.size());
    utils::cancellation::WorkMeter meter;
    for (const auto& c : leg.cashflows) {
        if (meter.stop_after(kBondCashflowWork)) {
            utils::cancellation::release_after_stop(out.cashflows);
            return utils::cancellation::cancelled();
        }
        out.cashflows.push_back(c);
    }
    return out;
}

namespace {

// A floating coupon over an accrual that holds no business day of its index (a CDI stub from Good Friday to a
// Monday holiday) has no time under the index's day count, hence no rate: named with the trade, the coupon, its
// dates and the schedule term that joins it to its neighbour (a stub first or last), else the calendar term that
// moves the schedule's dates onto business days.
[[gnu::cold, gnu::noinline]] std::optional<MVError> empty_accrual(const MVError& error, std::string_view trade,
                                                                  const char* kind, const MarketIndex& index,
                                                                  Date start, Date end,
                                                                  const std::vector<cf::cashflowtype::CashflowType<Dual>>& cashflows) {
    auto details = index.rate_index_details();
    if (!details) return std::nullopt;
    const DayCounter day_counter = (*details)->rate_definition().day_counter;
    if (time::daycounter::year_fraction(day_counter, start, end) > 0.0) return std::nullopt;
    std::vector<std::pair<Date, Date>> periods;
    for (const auto& c : cashflows) {
        if (const auto* f = c.get_if<FixedRateCoupon<Dual>>()) periods.emplace_back(f->accrual_start_date, f->accrual_end_date);
        if (const auto* f = c.get_if<FloatingRateCoupon<Dual>>())
            periods.emplace_back(f->accrual_start_date(), f->accrual_end_date());
        if (const auto* o = c.get_if<OptionEmbeddedCoupon<Dual>>())
            periods.emplace_back(o->accrual_start_date, o->accrual_end_date);
    }
    const auto at = std::find(periods.begin(), periods.end(), std::pair<Date, Date>{start, end});
    const std::size_t k = static_cast<std::size_t>(at - periods.begin());
    const std::string calendar = (*details)->calendar().to_string();
    std::string fix;
    if (k == 0 && periods.size() > 1)
        fix = format("give first_coupon_date=\"{}\", so that its first coupon accrues from {} to {}", periods[1].second,
                     start, periods[1].second);
    else if (k + 1 == periods.size() && k > 0)
        fix = format("give next_to_last_coupon_date=\"{}\", so that its last coupon accrues from {} to {}",
                     periods[k - 1].first, periods[k - 1].first, end);
    else
        fix = format("give calendar=\"{}\" with business_day_convention=\"Following\", so that its accrual dates fall "
                     "on business days",
                     calendar);
    return MVError(error).context(format(
        "trade {}, {} accruing from {} to {}: no business day of {} ({}) lies in it, so its rate holds no time under "
        "the index's day count {}; {}",
        trade, kind, start, end, index, calendar, time::daycounter::name(day_counter), fix));
}

}  // namespace

Result<Leg<Dual>> resolve_leg(const Leg<Dual>& leg, const MarketData& data, Date evaluation_date,
                              std::string_view trade, bool anchor_fixings) {
    // A past coupon's only failure is its missing fixing: named with the trade and the coupon.
    auto resolved = [&](const char* kind, const MarketIndex& index, Date start, Date end,
                        std::optional<DayCounter> day_counter) -> Result<Dual> {
        if (!anchor_fixings && start < evaluation_date)
            return MVError::invalid_value(format(
                "trade {}: the {} accruing from {} to {} started before the curve's reference date {}, so its rate "
                "cannot be projected; store its fixings and value with anchor_fixings=True",
                trade, kind, start, end, evaluation_date));
        auto fixing = resolve_coupon_fixing(data, index, start, end, evaluation_date, day_counter, anchor_fixings);
        if (!fixing)
            if (auto empty = empty_accrual(fixing.error(), trade, kind, index, start, end, leg.cashflows))
                return std::move(*empty);
        if (fixing || !anchor_fixings || !cf::floatingratecoupon::start_fixing_published(index, start, evaluation_date))
            return fixing;
        if (cf::floatingratecoupon::is_impossible_stored_fixing(fixing.error()))
            return std::move(fixing).error().context(format("trade {}, {} accruing from {} to {}", trade, kind, start, end));
        const Date fixing_date = cf::floatingratecoupon::index_fixing_date(index, start);
        return missingfixing::named(std::move(fixing), trade, format("{} accruing from {} to {}", kind, start, end),
                                    index, fixing_date, missingfixing::accrual_start_text(start, fixing_date));
    };
    MV_TRY(Leg<Dual> out, copy_leg(leg));
    utils::cancellation::WorkMeter meter;
    for (auto& c : out.cashflows) {
        if (meter.stop_after(kBondCashflowWork)) {
            utils::cancellation::release_after_stop(out.cashflows);
            return utils::cancellation::cancelled();
        }
        // Without anchored fixings a coupon paid by the evaluation date is settled: nothing is read for it, and
        // it is listed without a fixing.
        if (!anchor_fixings && settled_unread(c, evaluation_date)) continue;
        if (auto* k = std::get_if<FloatingRateCoupon<Dual>>(&c.variant())) {
            MV_TRY(Dual fixing, resolved("floating coupon", k->market_index(), k->accrual_start_date(),
                                         k->accrual_end_date(), k->day_counter()));
            k->set_fixing(std::move(fixing));
        } else if (auto* o = std::get_if<OptionEmbeddedCoupon<Dual>>(&c.variant())) {
            auto day_counter = o->resolved_day_counter();
            MV_TRY(Dual fixing, resolved("option-embedded coupon", o->market_index, o->accrual_start_date,
                                         o->accrual_end_date,
                                         day_counter ? std::optional<DayCounter>(*day_counter) : std::nullopt));
            o->fixing = std::move(fixing);
        }
    }
    return out;
}

// The runs already in order are merged pairwise: a leg that lists its redemption before its coupons costs one
// merge, and the merging looks for a stop (a library stable sort of a million cashflows cannot).
Status sort_by_payment_date(std::vector<ResolvedCashflow<Dual>>& cashflows) {
    std::vector<std::size_t> runs{0};
    for (std::size_t k = 1; k < cashflows.size(); ++k)
        if (cashflows[k].payment_date < cashflows[k - 1].payment_date) runs.push_back(k);
    if (runs.size() == 1) return {};
    std::vector<ResolvedCashflow<Dual>> other;
    other.reserve(cashflows.size());
    utils::cancellation::WorkMeter meter;
    auto take = [&](ResolvedCashflow<Dual>& c) {
        other.push_back(std::move(c));
        return !meter.stop_after(kBondCashflowWork);
    };
    while (runs.size() > 1) {
        other.clear();
        std::vector<std::size_t> merged;
        for (std::size_t r = 0; r < runs.size(); r += 2) {
            merged.push_back(other.size());
            const std::size_t a_end = r + 1 < runs.size() ? runs[r + 1] : cashflows.size();
            const std::size_t b_end = r + 2 < runs.size() ? runs[r + 2] : cashflows.size();
            std::size_t a = runs[r], b = a_end;
            // Ties go to the earlier run: the order they came in.
            while (a < a_end || b < b_end) {
                const bool from_b = a == a_end || (b < b_end && cashflows[b].payment_date < cashflows[a].payment_date);
                if (!take(cashflows[from_b ? b++ : a++])) {
                    utils::cancellation::release_after_stop(other);
                    return utils::cancellation::cancelled();
                }
            }
        }
        cashflows.swap(other);
        runs.swap(merged);
    }
    return {};
}

Result<std::vector<ResolvedCashflow<Dual>>> remaining_cashflows(const Leg<Dual>& leg, Date settlement_date) {
    std::vector<ResolvedCashflow<Dual>> out;
    out.reserve(leg.cashflows.size());
    utils::cancellation::WorkMeter meter;
    for (const auto& c : leg.cashflows) {
        if (meter.stop_after(kBondCashflowWork)) {
            utils::cancellation::release_after_stop(out);
            return utils::cancellation::cancelled();
        }
        const auto& v = c.variant();
        if (std::holds_alternative<ConstantAmount<Dual>>(v) || std::holds_alternative<OptionEmbeddedCashflow<Dual>>(v))
            return MVError::invalid_value(kUnsupported);
        if (std::holds_alternative<Disbursement<Dual>>(v)) continue;
        const Date paid = *c.payment_date();
        if (paid <= settlement_date) continue;
        if (const auto* k = std::get_if<FixedRateCoupon<Dual>>(&v)) {
            MV_TRY(Dual amount, k->amount());
            out.push_back({std::move(amount), paid});
        } else if (const auto* k = std::get_if<FloatingRateCoupon<Dual>>(&v)) {
            MV_TRY(Dual amount, k->amount());
            out.push_back({std::move(amount), paid});
        } else if (const auto* k = std::get_if<OptionEmbeddedCoupon<Dual>>(&v)) {
            MV_TRY(Dual amount, k->accrued_amount(k->accrual_start_date, k->accrual_end_date));
            out.push_back({std::move(amount), paid});
        } else if (const auto* k = std::get_if<Redemption<Dual>>(&v)) {
            out.push_back({Dual::make(k->amount.value()), paid});
        }
    }
    if (auto sorted = sort_by_payment_date(out); !sorted) {
        utils::cancellation::release_after_stop(out);
        return std::move(sorted).error();
    }
    if (out.empty()) return MVError::invalid_value("Bond has no cashflows after settlement");
    return out;
}

Result<double> outstanding_principal(const Leg<Dual>& leg, Date settlement_date) {
    double sum = 0.0;
    bool any = false;
    utils::cancellation::WorkMeter meter;
    for (const auto& c : leg.cashflows) {
        if (meter.stop_after(kBondCashflowWork)) return utils::cancellation::cancelled();
        if (const auto* r = c.get_if<Redemption<Dual>>(); r && r->payment_date > settlement_date) {
            sum += r->amount.value();
            any = true;
        }
    }
    // Not finite fails too: every price target is scaled by it.
    if (!any || !(sum > 0.0) || !std::isfinite(sum))
        return MVError::invalid_value("Bond has no outstanding principal after settlement");
    return sum;
}

Result<CashflowsTable> handle_cashflows(const BondState& state) {
    CashflowsTable table;
    for (std::size_t i = 0; i < state.legs.size(); ++i) {
        const Leg<Dual>& leg = state.legs[i];
        const double sign = leg.side == core::trade::Side::LongReceive ? 1.0 : -1.0;
        for (const auto& c : leg.cashflows) {
            // A paid coupon valued without anchored fixings read none: listed with an unknown (NaN) rate and
            // amount, as the swap's.
            const auto* floating = c.get_if<FloatingRateCoupon<Dual>>();
            const auto* option = c.get_if<OptionEmbeddedCoupon<Dual>>();
            const bool unknown = (floating && !floating->fixing()) || (option && !option->fixing);
            MV_TRY(const bool written, cashflowrows::add_cashflow_row(table, leg, c, sign, i, unknown));
            if (!written) return MVError::invalid_value(kUnsupported);
        }
    }
    return table;
}

// ---------------------------------------------------------------------------------------------------------

namespace {

double adjoint_of(const ad::forward::Fwd2& a) { return ad::forward::primal(a); }

// Appends every pillar of the element; one without a tape node reports 0 or fails.
Status append_pillars(const core::pillars::Pillars<Dual>& element, bool unrecorded_is_zero,
                      std::vector<std::string>& keys, std::vector<double>& values) {
    auto list = element.pillars();
    if (!list) return {};
    for (const auto& [label, input] : *list) {
        if (!input->has_node()) {
            if (!unrecorded_is_zero) return MVError::node_not_indexed();
            keys.push_back(label);
            values.push_back(0.0);
            continue;
        }
        MV_TRY(auto adj, input->adjoint());
        keys.push_back(label);
        values.push_back(adjoint_of(adj));
    }
    return {};
}

}  // namespace

Result<SensitivityMap> sensitivities(BondState& state) {
    if (state.swept) return *state.swept;
    if (!state.price) return MVError::value_not_set("Bond PV");
    if (!state.price->has_node()) return MVError::node_not_indexed();
    MV_CHECK(state.price->backward_to_mark());
    const MarketData* data = state.answer();
    if (!data) return MVError::value_not_set("Bond market data");

    std::vector<std::string> keys;
    std::vector<double> values;
    for (const auto& [index, e] : data->elements.discount_curves) {
        auto curve = e.curve();
        MV_CHECK(append_pillars(*curve, true, keys, values));
    }
    for (const auto& [index, e] : data->elements.volatility_surfaces) {
        auto surface = e.surface();
        MV_CHECK(append_pillars(*surface, false, keys, values));
    }
    for (const auto& [index, e] : data->elements.volatility_cubes) {
        auto cube = e.cube();
        MV_CHECK(append_pillars(*cube, false, keys, values));
    }
    if (!state.spread) return MVError::value_not_set("Bond spread risk factor");
    if (!state.spread->has_node()) return MVError::node_not_indexed();
    MV_TRY(auto spread_adjoint, state.spread->adjoint());
    keys.push_back(state.spread_label);
    values.push_back(adjoint_of(spread_adjoint));
    MV_TRY(auto fx, state.get_fx_sensitivities());
    for (auto& [label, exposure] : fx) {
        keys.push_back(std::move(label));
        values.push_back(exposure);
    }
    SensitivityMap map = SensitivityMap().with_instrument_keys(std::move(keys)).with_exposure(std::move(values)).aggregate();
    state.swept = map;
    return map;
}

}  // namespace marivel::pricers::fixedincome::bondanalytics
