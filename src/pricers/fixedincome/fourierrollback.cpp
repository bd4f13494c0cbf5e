#include "pricers/fixedincome/fourierrollback.hpp"



namespace marivel::pricers::fixedincome::backwardfourierevolutionbondpricer::detail {

Result<std::unique_ptr<FourierPlan>> plan_on(const bondevents::BondEventGrid<double>& grid,
                                             const GridInputs<double>& in, double alpha, double sigma, std::size_t N,
                                             double half_width, bool keep_prices) {
    auto plan = std::make_unique<FourierPlan>();
    FourierPlan& p = *plan;
    p.grid = grid;
    p.sigma = sigma;
    p.alpha = alpha;
    MV_TRY(p.g, state_grid<double>(in, grid.times, alpha, N, half_width, p.meter, keep_prices));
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

Result<bool> roll_owed(FourierPlan& p, std::size_t r, double spread_discount, std::vector<double>& w) {
    bool owing = false;
    const double* discounts = p.discounts.data() + r * p.g.N;
    for (std::size_t c = 0; c < p.owed.size(); ++c) {
        if (!owes(p.grid, c, r)) continue;
        owing = true;
        auto& rolled = p.owed[c];
        if (p.grid.owed[c].payment_step == r + 1) rolled.assign(p.g.N, p.grid.owed[c].amount);
        MV_CHECK(p.g.convolve(r, rolled, w));
        for (std::size_t k = 0; k < p.g.N; ++k) rolled[k] = w[k] * (discounts[k] * spread_discount);
    }
    return owing;
}

Result<double> roll_back(FourierPlan& p, double spread) {
    const std::size_t n = p.g.n, N = p.g.N;
    std::fill(p.values.begin(), p.values.end(), p.grid.cashflows[n]);
    for (std::size_t r = n; r-- > 0;) {
        if (p.meter.stop_after(N * (p.g.kernel(r).h() + 1))) return utils::cancellation::cancelled();
        const double spread_discount = std::exp(-spread * p.g.dts[r]);
        MV_TRY(const bool owing, roll_owed(p, r, spread_discount, p.w));
        MV_CHECK(p.g.convolve(r, p.values, p.w));
        const auto& call = p.grid.exercise[r];
        const double* discounts = p.discounts.data() + r * N;
        const double cashflow = p.grid.cashflows[r];
        for (std::size_t k = 0; k < N; ++k) {
            double v = p.w[k] * (discounts[k] * spread_discount);
            if (owing) {
                // A call here pays the strike and what the coupons owed by it are worth on the state.
                double price = call ? *call : 0.0;
                for (std::size_t c = 0; c < p.owed.size(); ++c)
                    if (owes(p.grid, c, r)) price += p.owed[c][k];
                if (call && (price < v || std::isnan(v))) v = price;
            } else if (call && (*call < v || std::isnan(v))) {
                v = *call;
            }
            p.values[k] = v + cashflow;
        }
    }
    const double value = p.values[p.g.centre];
    MV_CHECK(check_bounded(value, p.grid, p.g.factors, spread, N, p.g.half_width, p.sigma, p.alpha));
    return value;
}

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
