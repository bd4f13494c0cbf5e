#pragma once
// Constructed curves as the pricing layer holds them: the differentiable curve element, the owned
// forwarding handle, and the discount, dividend and credit curve records with their borrow rule.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ad/dual.hpp"
#include "core/elements/sharedcell.hpp"
#include "core/pillars.hpp"
#include "indices/marketindex.hpp"
#include "rates/yieldtermstructure/interestratestermstructure.hpp"
#include "utils/errors.hpp"

namespace marivel::rates::yieldtermstructure::discounttermstructure {
template <class T>
class DiscountTermStructure;
}

namespace marivel::core::elements::curveelement {

using ad::dual::Dual;
using indices::marketindex::MarketIndex;
using rates::yieldtermstructure::interestratestermstructure::Compounding;
using rates::yieldtermstructure::interestratestermstructure::Date;
using rates::yieldtermstructure::interestratestermstructure::DayCounter;
using rates::yieldtermstructure::interestratestermstructure::Frequency;
using rates::yieldtermstructure::interestratestermstructure::InterestRatesTermStructure;
using rates::yieldtermstructure::interestratestermstructure::NodeList;
using rates::yieldtermstructure::interestratestermstructure::RateDefinition;

// Rows of sensitivities of a curve's discount factors (after the first) to its pillar values.
using IftMatrix = std::vector<std::vector<double>>;

// A differentiable curve that can be copied off every tape and can report its inputs.
class ADCurveElement : public InterestRatesTermStructure<Dual>, public pillars::Pillars<Dual> {
public:
    // A deep copy, detached from every tape, separately owned.
    virtual Result<std::unique_ptr<ADCurveElement>> clone_curve() const = 0;
    // The shared sensitivity matrix, or null when the curve has none.
    virtual const IftMatrix* ift_sensitivities() const = 0;
};

// An owned curve that answers every operation by forwarding to the curve it holds; composites hold
// their components through it.
class OwnedCurveElement final : public ADCurveElement {
public:
    explicit OwnedCurveElement(std::unique_ptr<ADCurveElement> curve) : curve_(std::move(curve)) {}

    Date reference_date() const override { return curve_->reference_date(); }
    Result<Dual> discount_factor(Date d) const override { return curve_->discount_factor(d); }
    Result<Dual> forward_rate(Date s, Date e, Compounding c, Frequency f) const override {
        return curve_->forward_rate(s, e, c, f);
    }
    Result<Dual> forward_rate(Date s, Date e, const RateDefinition& d) const override {
        return curve_->forward_rate(s, e, d);
    }
    std::optional<NodeList<Dual>> nodes() const override { return curve_->nodes(); }
    DayCounter day_counter() const override { return curve_->day_counter(); }
    Result<Dual> discount_factor_from_time(double t) const override { return curve_->discount_factor_from_time(t); }
    Result<Dual> forward_rate_from_time(double t1, double t2) const override {
        return curve_->forward_rate_from_time(t1, t2);
    }
    std::optional<pillars::PillarList<Dual>> pillars() const override { return curve_->pillars(); }
    std::optional<std::vector<std::string>> pillar_labels() const override { return curve_->pillar_labels(); }
    void put_pillars_on_tape() override { curve_->put_pillars_on_tape(); }
    Result<std::unique_ptr<ADCurveElement>> clone_curve() const override { return curve_->clone_curve(); }
    const IftMatrix* ift_sensitivities() const override { return curve_->ift_sensitivities(); }

    ADCurveElement& get() { return *curve_; }
    const ADCurveElement& get() const { return *curve_; }

private:
    std::unique_ptr<ADCurveElement> curve_;
};

// Curve records share the generic cell; breaking the borrow rule stops the process with these texts.
struct CurveBorrowWords {
    static constexpr const char* reading = "curve element borrowed for reading while borrowed for writing";
    static constexpr const char* writing = "curve element borrowed for writing while already borrowed";
    static constexpr const char* empty = nullptr;
};

// A shared borrow: read access while it lives.
using CurveRef = sharedcell::Ref<ADCurveElement, CurveBorrowWords>;
// An exclusive borrow: write access (putting pillars on the tape) while it lives.
using CurveRefMut = sharedcell::RefMut<ADCurveElement, CurveBorrowWords>;

// What the three curve records share: an index and a handle on one curve; copies share the curve.
class CurveHandle {
public:
    CurveHandle(MarketIndex market_index, std::unique_ptr<ADCurveElement> curve)
        : market_index(std::move(market_index)), cell_(std::move(curve)) {}

    MarketIndex market_index;

    CurveRef curve() const { return cell_.borrow(); }
    CurveRefMut curve_mut() const { return cell_.borrow_mut(); }
    // Whether two records hold the very same curve.
    bool shares_curve_with(const CurveHandle& other) const { return cell_.same_object(other.cell_); }

private:
    sharedcell::SharedCell<ADCurveElement, CurveBorrowWords> cell_;
};

struct DiscountCurveElement : CurveHandle {
    using CurveHandle::CurveHandle;

    // A plain-number copy built from the curve's nodes: log-linear, extrapolating, with the given day
    // counter. A curve without nodes is refused.
    Result<rates::yieldtermstructure::discounttermstructure::DiscountTermStructure<double>> to_f64_term_structure(
        DayCounter day_counter) const;
};

struct DividendCurveElement : CurveHandle {
    using CurveHandle::CurveHandle;
};

// A survival curve with the recovery rate it was stripped with.
struct CreditCurveElement : CurveHandle {
    CreditCurveElement(MarketIndex market_index, std::unique_ptr<ADCurveElement> curve, double recovery)
        : CurveHandle(std::move(market_index), std::move(curve)), recovery(recovery) {}
    double recovery;
};

}  // namespace marivel::core::elements::curveelement
