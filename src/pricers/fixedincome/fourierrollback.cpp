/*
 * Values a callable bond by stepping its price back through time on a grid of the state: each step
 * convolves the node values with that step's kernel, discounts them, caps them at the call price
 * where a call falls and adds the cashflow. plan_on builds the state grid, discount table and
 * buffers with no spread in them, so roll_back can run on one plan at different spreads,
 * overwriting the buffers as it goes. kink_error goes the other way, carrying state prices forward
 * to the steps where a call starts to bind. expected_worth needs no rollback and only discounts
 * amounts already averaged over the state.
 */
#include "pricers/fixedincome/fourierrollback.hpp"

#include <numbers>



namespace marivel::pricers::fixedincome::backwardfourierevolutionbondpricer::detail {

Result<std::unique_ptr<FourierPlan>> plan_on(const bondevents::BondEventGrid<double>& grid,
                                             const GridInputs<double>& in, double alpha, double sigma, std::size_t N,
                                             double half_width, bool keep_prices) {
    auto plan = std::make_unique<FourierPlan>();
    FourierPlan& p = *plan;
    p.grid = grid;
    p.sigma = sigma;
    p.alpha = alpha;
    MV_TRY(p.g, state_grid<double>(in, grid.times, alpha, N, half_width, p.meter, keep_prices, refinement(grid)));
    const std::size_t n = p.g.n;
    p.discounts.resize(n * N);
    for (std::size_t r = 0; r < n; ++r) {
        double* row = p.discounts.data() + r * N;
        if (!p.meter.each(N, [&](std::size_t k) { row[k] = p.g.discount(r, k); })) return utils::cancellation::cancelled();
    }
    p.values.resize(N);
    p.w.resize(N);
    p.owed.resize(grid.owed.size());
    return plan;
}

// Brings each owed coupon back one step under the same kernel, discount and spread as the bond, so
// that roll_back can add its worth to the strike. `w` is overwritten for each coupon, so the
// caller convolves its own values into it only afterwards.
Result<bool> roll_owed(FourierPlan& p, std::size_t r, double spread_discount, std::vector<double>& w) {
    bool owing = false;
    const double* discounts = p.discounts.data() + r * p.g.N;
    for (std::size_t c = 0; c < p.owed.size(); ++c) {
        if (!owes(p.grid, c, r)) continue;
        owing = true;
        auto& rolled = p.owed[c];
        // A coupon enters on the step that ends at its payment, as the same amount on every node:
        // with payment_step 5 it enters at r = 4. The assignment also drops what an earlier
        // rollback left.
        if (p.grid.owed[c].payment_step == r + 1) rolled.assign(p.g.N, p.grid.owed[c].amount);
        MV_CHECK(p.g.convolve(r, rolled, w));
        for (std::size_t k = 0; k < p.g.N; ++k) rolled[k] = w[k] * (discounts[k] * spread_discount);
    }
    return owing;
}

namespace {

// A call's price taken on node k where it binds, the two nodes about a kink each taking their share of it.
void take_call(FourierPlan& p, std::size_t r, std::size_t k, double& before, double& v, double price,
               std::vector<KinkAt<double>>& met) {
    // Taken before the cap, which would flatten the difference to zero and hide the change of sign
    // between neighbouring nodes.
    const double here = v - price;
    note_kink(p.kinks, r, k, before, here);
    if (price < v || std::isnan(v)) v = price;
    if (crosses(before, here)) met.push_back({k, before, here});
    before = here;
}

}  // namespace

Result<double> roll_back(FourierPlan& p, double spread) {
    const std::size_t n = p.g.n, N = p.g.N;
    std::fill(p.values.begin(), p.values.end(), p.grid.cashflows[n]);
    std::vector<KinkAt<double>> met;
    const auto weights = kink_weights(p.g, p.grid.exercise);
    for (std::size_t r = n; r-- > 0;) {
        if (p.meter.stop_after(N * (p.g.kernel(r).h() + 1))) return utils::cancellation::cancelled();
        const double spread_discount = std::exp(-spread * p.g.dts[r]);
        MV_TRY(const bool owing, roll_owed(p, r, spread_discount, p.w));
        MV_CHECK(p.g.convolve(r, p.values, p.w));
        const auto& call = p.grid.exercise[r];
        const double* discounts = p.discounts.data() + r * N;
        const double cashflow = p.grid.cashflows[r];
        // The first node has no neighbour below it; NaN also keeps the last node of one step from
        // being compared with the first of the next.
        double before = std::numeric_limits<double>::quiet_NaN();
        for (std::size_t k = 0; k < N; ++k) {
            double v = p.w[k] * (discounts[k] * spread_discount);
            if (owing) {
                // A call here pays the strike and what the coupons owed by it are worth on the state.
                double price = call ? *call : 0.0;
                for (std::size_t c = 0; c < p.owed.size(); ++c)
                    if (owes(p.grid, c, r)) price += p.owed[c][k];
                if (call) take_call(p, r, k, before, v, price, met);
            } else if (call) {
                take_call(p, r, k, before, v, *call, met);
            }
            // Added after the cap, so it is paid whether or not the bond is called: a continuation
            // of 103, a strike of 100 and a cashflow of 2 leave 102.
            p.values[k] = v + cashflow;
        }
        // Waits for the whole row, since a kink is found only at its upper node, when the lower
        // one is already written.
        settle_kinks(p.values, met, weights[r]);
        met.clear();
    }
    const double value = p.values[p.g.centre];
    MV_CHECK(check_bounded(value, p.grid, p.g.factors, spread, N, p.g.half_width, p.sigma, p.alpha));
    return value;
}

// Prices each kink as an option on the state twice, by the grid's own sum and by a normal
// distribution of the same mass, mean and deviation, and returns the signed difference.
Result<double> kink_error(detail::StateGrid<double>& g, const std::vector<std::optional<double>>& exercise,
                          const Boundaries& met, WorkMeter& meter) {
    const auto& kinks = met.kinks;
    std::size_t at = kinks.size();  // the kinks were recorded from the last step back
    if (at == 0) return 0.0;
    const std::size_t N = g.N;
    GridSteps<double> steps(g, meter);
    const auto weights = kink_weights(g, exercise);
    std::vector<double> q(N, 0.0);
    steps.root(q);
    double worst = 0.0;
    // `at` falls as r rises, so the kinks must stay ordered from last step to first: the loop ends
    // only when all are consumed.
    for (std::size_t r = 0; at > 0; ++r) {
        if (r > 0) MV_CHECK(steps.forward(r - 1, q, q));
        if (kinks[at - 1].step != r) continue;
        double mass = 0.0, first = 0.0;
        for (std::size_t k = 0; k < N; ++k) mass += q[k], first += q[k] * g.offset(k);
        if (!(mass > 0.0)) return std::numeric_limits<double>::infinity();
        const double mean = first / mass;
        double second = 0.0;
        for (std::size_t k = 0; k < N; ++k) second += q[k] * (g.offset(k) - mean) * (g.offset(k) - mean);
        const double sd = std::sqrt(second / mass);
        double total = 0.0;
        for (; at > 0 && kinks[at - 1].step == r; --at) {
            const Kink& kn = kinks[at - 1];
            // The boundary between the nodes, the continuation less the price taken as linear there: the grid
            // values min(0, that) as a call on the state struck at the boundary, its slope the amount.
            const double boundary = g.offset(kn.node) + kn.below / (kn.below - kn.above);
            double on_grid = 0.0;
            for (std::size_t k = kn.node + 1; k < N; ++k) on_grid += q[k] * (g.offset(k) - boundary);
            // with the shares the two nodes about it give up
            const double lower = boundary - g.offset(kn.node);
            // Offsets count node spacings. With below -1 and above 3 the boundary lies 0.25 past
            // the lower node, so the shares are taken at -0.25 and 0.75.
            const auto [below, above] = kink_shares(-lower, 1.0 - lower);
            on_grid += weights[r] * (q[kn.node] * below + q[kn.node + 1] * above);
            double gaussian = std::fmax(mean - boundary, 0.0);
            if (sd > 0.0) {
                const double d = (mean - boundary) / sd;
                gaussian = sd * std::exp(-0.5 * d * d) / std::sqrt(2.0 * std::numbers::pi) +
                           (mean - boundary) * 0.5 * std::erfc(-d / std::sqrt(2.0));
            }
            // Only the option part is compared: the linear part of min(0, x) depends on mass and
            // mean alone, which both sides share.
            total -= std::fabs(kn.above - kn.below) * (on_grid - mass * gaussian);
        }
        // Kinks on one step add up, but across steps only the largest total by size is kept, with
        // its sign.
        if (!(std::fabs(total) <= std::fabs(worst))) worst = total;
    }
    return std::isfinite(worst) ? worst : std::numeric_limits<double>::infinity();
}

// factors[s - 1] discounts to the end of step s, so a payment_step of 3 reads factors[2] and one
// of 0 is not discounted. Amounts must follow the order of grid.index_coupons.
double expected_worth(const bondevents::BondEventGrid<double>& grid, const std::vector<double>& amounts,
                      const std::vector<double>& factors) {
    double worth = 0.0;
    for (std::size_t c = 0; c < amounts.size(); ++c) {
        const auto step = grid.index_coupons[c].payment_step;
        worth += amounts[c] * (step == 0 ? 1.0 : factors[step - 1]);
    }
    return worth;
}

}  // namespace marivel::pricers::fixedincome::backwardfourierevolutionbondpricer::detail
