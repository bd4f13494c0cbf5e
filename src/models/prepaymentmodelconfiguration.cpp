/*
 * Turns the configured annual prepayment rate into a probability for one interval. The parameters
 * and the interval are checked first, then the kind selects an annual rate c, and c is compounded
 * down to the interval's year fraction. Only the refinancing kind can carry derivatives into the
 * result; the others start from constants.
 */
#include "models/prepaymentmodelconfiguration.hpp"

#include <cmath>

#include "ad/scalar.hpp"
#include "utils/serialization/codec.hpp"

namespace marivel::models::prepaymentmodelconfiguration {

using ad::dual::Dual;

namespace {
bool unit_rate(double c) { return std::isfinite(c) && c >= 0.0 && c <= 1.0; }
MVError invalid_parameters() { return MVError::invalid_value("Invalid CPR parameters or curve dates"); }
}  // namespace

Status PrepaymentModelConfiguration::validate_parameters() const {
    switch (kind()) {
        case Kind::None: return {};
        case Kind::Cpr:
            if (!unit_rate(std::get<1>(value_))) return invalid_parameters();
            return {};
        case Kind::CprCurve: {
            const auto& points = std::get<2>(value_);
            for (const auto& p : points)
                if (!unit_rate(p.second)) return invalid_parameters();
            // Strictly increasing dates refuse duplicates and let the lookup below stop at its
            // first match from the back. Empty and one-point curves pass.
            for (std::size_t i = 1; i < points.size(); ++i)
                if (!(points[i - 1].first < points[i].first)) return invalid_parameters();
            return {};
        }
        case Kind::Refinancing: {
            const auto& r = std::get<3>(value_);
            // Requiring base_cpr <= maximum_cpr keeps the cap from cutting below the base. The
            // multiplier needs no upper limit because the cap bounds the rate.
            if (!unit_rate(r.base_cpr) || !unit_rate(r.maximum_cpr) || r.base_cpr > r.maximum_cpr ||
                !std::isfinite(r.incentive_multiplier) || r.incentive_multiplier < 0.0)
                return invalid_parameters();
            return {};
        }
    }
    return {};
}

Result<Dual> PrepaymentModelConfiguration::conditional_prepayment_probability(
    const prepaymentmodel::PrepaymentInterval<Dual>& interval) const {
    MV_CHECK(validate_parameters());
    if (!std::isfinite(interval.year_fraction) || interval.year_fraction < 0.0 ||
        !(interval.start_date < interval.end_date))
        return MVError::invalid_value("Invalid prepayment interval");

    Dual c;
    switch (kind()) {
        case Kind::None: c = Dual::constant(0.0); break;
        case Kind::Cpr: c = Dual::constant(std::get<1>(value_)); break;
        case Kind::CprCurve: {
            const auto& points = std::get<2>(value_);
            double rate = 0.0;
            // Takes the latest point dated on or before the interval's start and holds it for the
            // whole interval. With 0.05 from day 10 and 0.08 from day 20, a start on day 15 gives
            // 0.05, on day 20 gives 0.08 and on day 5 gives 0.
            for (auto it = points.rbegin(); it != points.rend(); ++it)
                if (it->first <= interval.start_date) {
                    rate = it->second;
                    break;
                }
            c = Dual::constant(rate);
            break;
        }
        case Kind::Refinancing: {
            const auto& r = std::get<3>(value_);
            const Dual incentive = interval.contractual_coupon_rate - interval.refinancing_benchmark_rate;
            // At exactly zero the incentive keeps its derivatives; a negative or NaN incentive is a constant 0.
            const Dual positive = ad::scalar::value(incentive) >= 0.0 ? incentive : Dual::constant(0.0);
            const Dual s = r.base_cpr + r.incentive_multiplier * positive;
            // With base 0.05, multiplier 2 and maximum 0.2, an incentive of 0.02 gives 0.09, while
            // 0.1 gives 0.25 and is capped. A capped rate is a constant, so its derivatives are
            // zero.
            c = ad::scalar::value(s) <= r.maximum_cpr ? s : Dual::constant(r.maximum_cpr);
            break;
        }
    }

    Dual p;
    // Must precede the c >= 1 test, or a zero-length interval at a rate of 1 would prepay
    // everything.
    if (interval.year_fraction == 0.0) {
        p = Dual::constant(0.0);
    } else if (ad::scalar::value(c) >= 1.0) {
        // Survival would be 0 here, where the power's derivative is infinite for year fractions
        // below 1.
        p = Dual::constant(1.0);
    } else {
        const Dual survival = 1.0 - c;
        // For c = 0.19 over half a year this is 1 - 0.81^0.5 = 0.1.
        p = 1.0 - ad::scalar::powf(survival, interval.year_fraction);
    }
    if (!std::isfinite(ad::scalar::value(p))) return MVError::invalid_value("Nonfinite prepayment probability");
    return p;
}

}  // namespace marivel::models::prepaymentmodelconfiguration

MV_SERIAL_INSTANTIATE(marivel::models::prepaymentmodelconfiguration::Refinancing);
MV_SERIAL_INSTANTIATE(marivel::models::prepaymentmodelconfiguration::PrepaymentModelConfiguration);
