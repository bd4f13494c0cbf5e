/*
 * Stores one of four prepayment settings in a variant and serves it through the PrepaymentModel
 * interface on Dual numbers. The factories store what they are given without checking it;
 * conditional_prepayment_probability runs validate_parameters on each call, and callers can run it
 * earlier to reject a bad configuration. A caller asks requires_refinancing_benchmark first, to
 * know whether the interval must carry a benchmark rate.
 */
#pragma once
// The configured prepayment models: none, a constant annual CPR, dated annual CPRs, or a CPR driven by
// the refinancing incentive.
#include <utility>
#include <variant>
#include <vector>

#include "ad/dual.hpp"
#include "models/prepaymentmodel.hpp"
#include "time/date.hpp"
#include "utils/errors.hpp"
#include "utils/serialization/codecfwd.hpp"

namespace marivel::models::prepaymentmodelconfiguration {

using time::date::Date;

// The annual rate is base_cpr plus incentive_multiplier times the coupon's excess over the
// benchmark, limited to maximum_cpr. A multiplier of 2 turns an excess of 0.01 into 0.02 of extra
// CPR.
struct Refinancing {
    double base_cpr = 0.0;
    double incentive_multiplier = 0.0;
    double maximum_cpr = 0.0;
    friend bool operator==(const Refinancing&, const Refinancing&) = default;
    template <class V>
    static void describe(V& v) {
        v.record("Refinancing");
        v.field("base_cpr", &Refinancing::base_cpr);
        v.field("incentive_multiplier", &Refinancing::incentive_multiplier);
        v.field("maximum_cpr", &Refinancing::maximum_cpr);
    }
};

using CprPoint = std::pair<Date, double>;

class PrepaymentModelConfiguration final : public prepaymentmodel::PrepaymentModel<ad::dual::Dual> {
public:
    // The values equal the indices of value_, because kind() casts one to the other; reorder both
    // together, along with the factories, the std::get calls and the names in describe.
    enum class Kind : unsigned char { None = 0, Cpr = 1, CprCurve = 2, Refinancing = 3 };

    PrepaymentModelConfiguration() = default;  // None
    static PrepaymentModelConfiguration none() { return {}; }
    static PrepaymentModelConfiguration cpr(double rate) {
        return PrepaymentModelConfiguration(std::in_place_index<1>, rate);
    }
    // Points must already be in strictly increasing date order; they are not sorted here.
    static PrepaymentModelConfiguration cpr_curve(std::vector<CprPoint> points) {
        return PrepaymentModelConfiguration(std::in_place_index<2>, std::move(points));
    }
    static PrepaymentModelConfiguration refinancing(double base_cpr, double incentive_multiplier, double maximum_cpr) {
        return PrepaymentModelConfiguration(std::in_place_index<3>, Refinancing{base_cpr, incentive_multiplier, maximum_cpr});
    }

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    // Null for the other kinds. The pointer refers into this object and must not outlive it or an
    // assignment to it.
    const std::vector<CprPoint>* curve_points() const { return std::get_if<2>(&value_); }

    Status validate_parameters() const;
    bool requires_refinancing_benchmark() const override { return kind() == Kind::Refinancing; }
    Result<ad::dual::Dual> conditional_prepayment_probability(
        const prepaymentmodel::PrepaymentInterval<ad::dual::Dual>& interval) const override;

    friend bool operator==(const PrepaymentModelConfiguration& a, const PrepaymentModelConfiguration& b) {
        return a.value_ == b.value_;
    }

    template <class V>
    static void describe(V& v) {
        // Names pair with the variant's alternatives by position.
        v.tagged("PrepaymentModelConfiguration", &PrepaymentModelConfiguration::value_,
                 {"None", "Cpr", "CprCurve", "Refinancing"});
    }

private:
    template <std::size_t I, class... A>
    explicit PrepaymentModelConfiguration(std::in_place_index_t<I> i, A&&... a) : value_(i, std::forward<A>(a)...) {}
    // The bare double is the constant annual rate of Kind::Cpr, as a fraction from 0 to 1.
    std::variant<std::monostate, double, std::vector<CprPoint>, Refinancing> value_;
};

}  // namespace marivel::models::prepaymentmodelconfiguration

// Dict-form codecs, compiled once in prepaymentmodelconfiguration.cpp.
MV_SERIAL_EXTERN(marivel::models::prepaymentmodelconfiguration::Refinancing);
MV_SERIAL_EXTERN(marivel::models::prepaymentmodelconfiguration::PrepaymentModelConfiguration);
