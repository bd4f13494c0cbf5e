#pragma once
// European swaptions under one-factor Hull-White in closed form: the fixed leg with a unit principal is a
// coupon bond, and Jamshidian's decomposition prices it as one zero-bond option per coupon, all struck at the
// short rate that puts the bond at par on the expiry date. A fixed rate at or below zero, a coupon bond that
// never crosses par (every coupon zero), or a discount curve other than the index's (the floating leg then enters
// coupon by coupon), is valued over the states where the exercise value is positive
// (models/hullwhite/bondcombination.hpp).
#include <optional>
#include <vector>

#include "core/pricerconfiguration.hpp"
#include "instruments/rates/europeanswaption.hpp"
#include "models/modelconfiguration.hpp"
#include "pricers/pricerframe.hpp"

namespace marivel::pricers::rates::closedformhullwhiteswaptionpricer {

using ad::dual::Dual;
using instruments::rates::europeanswaption::EuropeanSwaptionTrade;
using pricerframe::FrameState;

using HullWhiteSwaptionState = FrameState;

// What Jamshidian's decomposition needs of one fixed coupon.
struct CouponTerm {
    double c = 0.0;  // cash per unit principal (the last one carries the principal)
    double b = 0.0;  // (1 - exp(-a (Ti - Te))) / a
    Dual a;          // P(Te, Ti) = A exp(-B r)
    Dual p;          // forward-curve discount factor to payment
    time::date::Date payment_date;
};

// The short rate at expiry that prices the coupon bond at par, bracketed and bisected on plain numbers.
Result<double> find_critical_rate(const std::vector<CouponTerm>& terms);
// The same rate with the derivatives of the implicit function: one recorded Newton correction from r*.
Result<Dual> implicit_critical_rate(const std::vector<CouponTerm>& terms, double critical_rate);
// Option on a zero bond paying P at expiry discount factor Pe, strike X, bond volatility Sig.
Dual bond_option(bool call, const Dual& sigma, const Dual& strike, const Dual& expiry_df, const Dual& payment_df);

class ClosedFormHullWhiteSwaptionPricer : public pricerframe::PolicyHolder {
public:
    ClosedFormHullWhiteSwaptionPricer(models::modelconfiguration::GaussianSource sigma, double alpha)
        : sigma_(std::move(sigma)), alpha_(alpha) {}

    // From the EuropeanSwaption configuration and the HullWhite model it assigns to the swaption's index.
    static Result<ClosedFormHullWhiteSwaptionPricer> from_configuration(
        const core::pricerconfiguration::PricerConfiguration& configuration,
        const indices::marketindex::MarketIndex& market_index);

    Result<pricerframe::EvaluationResults> evaluate(const EuropeanSwaptionTrade<Dual>& trade,
                                                    const std::vector<pricerframe::Request>& requests,
                                                    const pricerframe::MarketDataProvider& provider) const;
    std::optional<pricerframe::MarketDataRequest> market_data_request(const EuropeanSwaptionTrade<Dual>& trade) const;
    Result<double> handle_value(const EuropeanSwaptionTrade<Dual>& trade, HullWhiteSwaptionState& state) const;
    Result<pricerframe::SensitivityMap> handle_sensitivities(const EuropeanSwaptionTrade<Dual>& trade,
                                                             HullWhiteSwaptionState& state) const;

private:
    Result<Dual> swaption_value(const EuropeanSwaptionTrade<Dual>& trade, HullWhiteSwaptionState& state) const;

    models::modelconfiguration::GaussianSource sigma_;
    double alpha_;
};

}  // namespace marivel::pricers::rates::closedformhullwhiteswaptionpricer
