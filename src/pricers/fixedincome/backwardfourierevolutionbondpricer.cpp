#include "pricers/fixedincome/backwardfourierevolutionbondpricer.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include "ad/scalar.hpp"
#include "math/fft.hpp"
#include "math/ifft.hpp"
#include "pricers/fixedincome/bondevents.hpp"

namespace marivel::pricers::fixedincome::backwardfourierevolutionbondpricer {

namespace scalar = ad::scalar;
using math::fft::Complex;

namespace {

template <class T>
T constant(double x);
template <>
double constant<double>(double x) { return x; }
template <>
Dual constant<Dual>(double x) { return Dual::constant(x); }

}  // namespace

template <class T>
T interpolate_uniform(const std::vector<T>& values, const T& x0, const T& spacing, const T& x) {
    const T u = (x - x0) / spacing;
    const double uv = scalar::value(u);
    if (uv <= 0.0) return values.front();
    if (uv >= static_cast<double>(values.size() - 1)) return values.back();
    const auto m = static_cast<std::size_t>(std::floor(uv));
    const T w = u - static_cast<double>(m);
    return T((1.0 - w) * values[m] + w * values[m + 1]);
}

template <class T>
T fourier_half_width(const std::vector<T>& variances, double decay, double standard_deviations) {
    // The widest spread of the state, or of one step's move, or a floor.
    T x_var{}, max_x{}, max_v{};
    for (const T& v : variances) {
        x_var = decay * decay * x_var + v;
        if (scalar::value(x_var) > scalar::value(max_x)) max_x = x_var;
        if (scalar::value(v) > scalar::value(max_v)) max_v = v;
    }
    T half_width = constant<T>(1e-4);
    if (scalar::value(max_x) > 0.0) {
        T wide = standard_deviations * scalar::sqrt(max_x);
        if (scalar::value(wide) > scalar::value(half_width)) half_width = wide;
    }
    if (scalar::value(max_v) > 0.0) {
        T step = 6.0 * scalar::sqrt(max_v);
        if (scalar::value(step) > scalar::value(half_width)) half_width = step;
    }
    return half_width;
}

template <class T>
Result<T> backward_fourier_value(const CallableBondModel<T>& model, const FourierGridConfiguration& fourier,
                                 const BondValuationContext<T>& context, const T& spread) {
    MV_TRY(auto extent, bondevents::event_grid_extent(context.cashflows, context.settlement_date, model.time_grid));
    MV_CHECK(fourier.validate());
    if (extent.second > std::numeric_limits<std::uint32_t>::max())
        return MVError::invalid_value("Fourier time-step count exceeds u32");
    MV_TRY(auto grid, bondevents::bond_event_grid(context.leg, context.call_schedule, context.cashflows,
                                                  context.settlement_date, model.time_grid, context.units));
    const std::size_t n = grid.steps, N = fourier.points;
    const double dt = grid.maturity / static_cast<double>(n);
    const double a = model.parameters.alpha, decay = std::exp(-a * dt);
    if (model.parameters.pieces.empty()) return MVError::value_not_set("Resolved Hull-White sigma schedule");
    MV_TRY(auto variances, models::hullwhite::parameters::transition_variances(model.parameters.pieces, a, dt, n));

    const T half_width = fourier_half_width(variances, decay, fourier.standard_deviations);
    const T dx = 2.0 * half_width / static_cast<double>(N);
    const T x0 = -half_width;

    // Shifts that reprice the curve at every step end, from the moments of the state and its integral.
    std::vector<T> shifts(n);
    {
        T q{}, c{}, x{}, phi_prev{};
        for (std::size_t i = 0; i < n; ++i) {
            MV_TRY(T p, context.discount_curve.discount_factor_from_time(static_cast<double>(i + 1) * dt));
            if (!(scalar::value(p) > 0.0))
                return MVError::invalid_value("Backward Fourier evolution requires positive discount factors");
            T q_next = q + 2.0 * dt * c + dt * dt * x;
            T c_next = decay * (c + dt * x);
            T x_next = decay * decay * x + variances[i];
            q = q_next;
            c = c_next;
            x = x_next;
            T phi = 0.5 * q - scalar::ln(p);
            shifts[i] = (phi - phi_prev) / dt;
            phi_prev = phi;
        }
    }

    std::vector<T> nodes(N);
    for (std::size_t k = 0; k < N; ++k) nodes[k] = x0 + static_cast<double>(k) * dx;
    std::vector<T> values(N, grid.cashflows[n]), w(N);
    std::vector<Complex<T>> buffer(N);
    const T omega_unit = 2.0 * std::numbers::pi / (static_cast<double>(N) * dx);
    for (std::size_t r = n; r-- > 0;) {
        for (std::size_t k = 0; k < N; ++k) buffer[k] = {values[k], T{}};
        MV_CHECK(math::fft::fft_core<T>(buffer, true));
        for (std::size_t m = 0; m < N; ++m) {
            const double mm = m <= N / 2 ? static_cast<double>(m) : static_cast<double>(m) - static_cast<double>(N);
            const T omega = mm * omega_unit;
            const T g = scalar::exp(T(-0.5 * variances[r] * omega * omega));
            buffer[m].re = buffer[m].re * g;
            buffer[m].im = buffer[m].im * g;
        }
        MV_CHECK(math::ifft::ifft<T>(buffer));
        for (std::size_t k = 0; k < N; ++k) w[k] = buffer[k].re;
        for (std::size_t k = 0; k < N; ++k) {
            const T continuation = interpolate_uniform(w, x0, dx, T(decay * nodes[k]));
            T v = continuation * scalar::exp(T(-(shifts[r] + nodes[k] + spread) * dt));
            if (const auto& c = grid.exercise[r]; c && (*c < scalar::value(v) || std::isnan(scalar::value(v))))
                v = constant<T>(*c);
            values[k] = v + grid.cashflows[r];
        }
    }
    return interpolate_uniform(values, x0, dx, T{});
}

Result<std::pair<MarketData, BackwardFourierEvolutionBondPricer::Model>> BackwardFourierEvolutionBondPricer::prepare(
    const bondanalytics::SteppedCouponBondTrade& trade, const indices::marketindex::MarketIndex& discount_index,
    const MarketDataProvider& view) const {
    if (trade.bond.call_schedule().empty()) {
        auto request = bondanalytics::contractual_market_request(trade.bond.leg(), trade.bond.currency(),
                                                                 discount_index, view.evaluation_date());
        MV_TRY(MarketData data, view.handle_request(request));
        return std::pair<MarketData, Model>(std::move(data), Model{std::nullopt, FourierGridConfiguration{}});
    }
    MV_TRY(auto configuration, callablebond::pricer_configuration(trade, view));
    const auto* settings =
        std::get_if<core::pricerconfiguration::PricerImplementation::BackwardFourierEvolution>(&configuration.pricer.value);
    if (!settings)
        return MVError::invalid_value(
            format("BackwardFourierEvolutionBondPricer requires a BackwardFourierEvolution context configuration, got {}",
                   configuration.pricer.debug_string()));
    MV_TRY(auto prepared,
           callablebond::prepare_callable_bond(trade, discount_index, view, configuration, settings->time_grid));
    return std::pair<MarketData, Model>(std::move(prepared.first),
                                        Model{std::move(prepared.second), settings->fourier_grid});
}

Result<double> BackwardFourierEvolutionBondPricer::value(const Model& model, const BondValuationContext<double>& context,
                                                         double spread) const {
    if (!model.first) return bondanalytics::discounted_value(context, spread);
    return backward_fourier_value(*model.first, model.second, context, spread);
}

Result<Dual> BackwardFourierEvolutionBondPricer::value(const Model& model, const BondValuationContext<Dual>& context,
                                                       const Dual& spread) const {
    if (!model.first) return bondanalytics::discounted_value(context, spread);
    const auto& p = model.first->parameters;
    CallableBondModel<Dual> constant_model{{p.configuration, {}, p.calibration, p.alpha, p.day_counter},
                                           model.first->time_grid};
    for (const auto& [t, sigma] : p.pieces) constant_model.parameters.pieces.emplace_back(t, Dual::constant(sigma));
    return backward_fourier_value(constant_model, model.second, context, spread);
}

Result<Dual> BackwardFourierEvolutionBondPricer::value_recorded(const std::optional<AdModel>& model,
                                                                const BondValuationContext<Dual>& context,
                                                                const Dual& spread) const {
    if (!model || !model->first) return bondanalytics::discounted_value(context, spread);
    return backward_fourier_value(*model->first, model->second, context, spread);
}

Result<std::optional<BackwardFourierEvolutionBondPricer::AdModel>> BackwardFourierEvolutionBondPricer::ad_model(
    const Model& model, const MarketData& data) const {
    if (!model.first) return std::optional<AdModel>(AdModel{std::nullopt, model.second});
    MV_TRY(auto parameters, model.first->parameters.ad_parameters(data.elements));
    return std::optional<AdModel>(
        AdModel{CallableBondModel<Dual>{std::move(parameters), model.first->time_grid}, model.second});
}

template double fourier_half_width(const std::vector<double>&, double, double);
template Dual fourier_half_width(const std::vector<Dual>&, double, double);
template double interpolate_uniform(const std::vector<double>&, const double&, const double&, const double&);
template Dual interpolate_uniform(const std::vector<Dual>&, const Dual&, const Dual&, const Dual&);
template Result<double> backward_fourier_value(const CallableBondModel<double>&, const FourierGridConfiguration&,
                                               const BondValuationContext<double>&, const double&);
template Result<Dual> backward_fourier_value(const CallableBondModel<Dual>&, const FourierGridConfiguration&,
                                             const BondValuationContext<Dual>&, const Dual&);

}  // namespace marivel::pricers::fixedincome::backwardfourierevolutionbondpricer
