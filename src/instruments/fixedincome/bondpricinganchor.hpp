#pragma once
// The market figure a bond trade is priced to.
#include <variant>

#include "utils/errors.hpp"

namespace marivel::instruments::fixedincome::bondpricinganchor {

class BondPricingAnchor {
public:
    enum class Kind : unsigned char { CleanPrice = 0, DirtyPrice = 1, ZSpread = 2, OAS = 3 };

    BondPricingAnchor() = default;
    static BondPricingAnchor clean_price(double v) { return BondPricingAnchor(std::in_place_index<0>, v); }
    static BondPricingAnchor dirty_price(double v) { return BondPricingAnchor(std::in_place_index<1>, v); }
    static BondPricingAnchor z_spread(double v) { return BondPricingAnchor(std::in_place_index<2>, v); }
    static BondPricingAnchor oas(double v) { return BondPricingAnchor(std::in_place_index<3>, v); }

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    // The quoted figure whatever the kind: a price per `units` of face, or a spread.
    double value() const {
        return std::visit([](double v) { return v; }, value_);
    }

    // Finite, and strictly positive for the two prices.
    Status validate() const;

    friend bool operator==(const BondPricingAnchor& a, const BondPricingAnchor& b) { return a.value_ == b.value_; }

    template <class V>
    static void describe(V& v) {
        v.tagged("BondPricingAnchor", &BondPricingAnchor::value_, {"CleanPrice", "DirtyPrice", "ZSpread", "OAS"});
    }

private:
    template <std::size_t I>
    BondPricingAnchor(std::in_place_index_t<I> i, double v) : value_(i, v) {}
    std::variant<double, double, double, double> value_{std::in_place_index<0>, 0.0};
};

}  // namespace marivel::instruments::fixedincome::bondpricinganchor
