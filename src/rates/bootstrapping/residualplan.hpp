#pragma once
// A curve's calibration instruments compiled once per bootstrap for the Newton solve: the discount factors
// each residual reads (a curve and a time, both fixed by the instruments' dates) and the fixed numbers it
// combines them with. A residual from the plan runs the very operations of pricing the instrument anew, in
// the same order, so both agree to the last bit; a Jacobian column re-evaluates only the cashflows that read
// the moved part of a curve. Instruments or cashflows of other kinds stay unplanned and are priced as usual.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "indices/marketindex.hpp"
#include "instruments/cashflows/floatingratecoupon.hpp"
#include "rates/interestrate.hpp"
#include "utils/workmeter.hpp"

namespace marivel::rates::bootstrapping::residualplan {

using indices::marketindex::MarketIndex;
using instruments::cashflows::floatingratecoupon::FloatingRateCoupon;

// A discount factor the plan reads: curve `slot` at `time` (a year fraction under that curve's day counter).
struct Lookup {
    std::size_t slot = 0;
    double time = 0.0;
};

// One summand of a leg's value, or the forward rate of a deposit or futures.
struct Term {
    enum class Kind : std::uint8_t {
        Amount,           // factor x P(pay)
        OvernightCoupon,  // factor x ((rate + spread) x accrual) x P(pay), rate = (F(start) / F(end) - 1) / tau
        TermCoupon,       // the same with the rate implied by F(start) / F(end) over tau under `definition`
        ForwardRate,      // the rate implied by F(start) / F(end) over tau under `definition`
    };
    Kind kind = Kind::Amount;
    std::uint32_t pay = 0, start = 0, end = 0;  // lookup ids
    double factor = 0.0;                        // Amount: the signed amount; coupons: the leg's sign
    double tau = 0.0;                           // the rate's year fraction
    double spread = 0.0;
    double accrual = 0.0;  // coupons: year fraction x notional
    interestrate::RateDefinition definition{};
    // Floating coupons: the coupon whose fixing is recorded once the curve is solved.
    const FloatingRateCoupon<double>* coupon = nullptr;
};

// Counts the planned work of one bootstrap (a term evaluated, a discount factor looked up) and keeps a stop once
// seen, so that an evaluation ended by it is told apart from one that cannot be planned.
struct StopMeter {
    utils::cancellation::WorkMeter meter;
    bool stopped = false;
    bool stop_after(std::uint64_t units) {
        if (!stopped && meter.stop_after(units)) stopped = true;
        return stopped;
    }
    // body(i) for i = 0 .. count - 1, counted a block at a time (WorkMeter::each); false once stopped.
    template <class F>
    bool each(std::size_t count, F&& body) {
        if (!stopped && !meter.each(count, body)) stopped = true;
        return !stopped;
    }
};

class ResidualPlan {
public:
    std::size_t size() const { return instruments_.size(); }
    bool planned(std::size_t i) const { return instruments_[i].planned; }
    bool all_planned() const { return all_planned_; }
    bool any_planned() const { return any_planned_; }

    std::size_t slot_count() const { return slots_.size(); }
    // Slot 0 is the curve being solved.
    const MarketIndex& slot_index(std::size_t slot) const { return slots_[slot]; }
    std::optional<std::size_t> slot_of(const MarketIndex& index) const;

    const std::vector<Lookup>& lookups() const { return lookups_; }
    // Ids of the lookups of `slot` strictly between lo and hi; ids of one slot are contiguous, by time.
    std::pair<std::uint32_t, std::uint32_t> lookups_between(std::size_t slot, double lo, double hi) const;
    // The terms reading lookup k.
    std::span<const std::uint32_t> readers(std::uint32_t k) const {
        return {reader_terms_.data() + reader_begin_[k], reader_begin_[k + 1] - reader_begin_[k]};
    }
    std::size_t term_count() const { return terms_.size(); }
    std::size_t instrument_of(std::uint32_t term) const { return term_instrument_[term]; }

    // Over discount factors by lookup id; false when a rate cannot be implied (pricing anew reports why).
    bool term_value(std::uint32_t term, std::span<const double> dfs, double& out) const;
    // False as well when the meter sees a stop (meter.stopped then tells).
    bool residual(std::size_t i, std::span<const double> dfs, double& out, StopMeter& meter) const;
    // Sets every planned floating coupon's fixing to its rate over dfs; false when the meter sees a stop.
    bool record_fixings(std::span<const double> dfs, StopMeter& meter) const;
    // The terms an instrument list of this many cashflows compiles to at most, in bytes, with the lookups and
    // working storage of the solve over them.
    static double bytes_for(double cashflows);

private:
    friend class PlanBuilder;
    struct Instrument {
        bool planned = false;
        std::uint32_t leg_begin = 0, leg_end = 0;  // into legs_
        double subtracted = 0.0;                   // the quote side of a rate residual
    };
    struct LegRange {
        std::uint32_t begin = 0, end = 0;  // into terms_
    };
    std::vector<MarketIndex> slots_;
    std::vector<Lookup> lookups_;
    std::vector<std::uint32_t> slot_begin_;  // slot s: ids [slot_begin_[s], slot_begin_[s + 1])
    std::vector<Term> terms_;
    std::vector<std::uint32_t> term_instrument_;
    std::vector<LegRange> legs_;
    std::vector<Instrument> instruments_;
    std::vector<std::uint32_t> reader_begin_, reader_terms_;
    bool all_planned_ = false;
    bool any_planned_ = false;
};

// Collects the instruments that can be planned. Lookups are named by curve index and time while building.
class PlanBuilder {
public:
    PlanBuilder(MarketIndex own_index, std::size_t instruments);

    // Room for the lookups of this many cashflows (at most three each), so that collecting them never moves
    // what is collected.
    void reserve(std::size_t cashflows);

    // A lookup of `index`'s curve at `time`; equal lookups are shared.
    std::uint32_t lookup(const MarketIndex& index, double time);
    // Instrument i: its legs' terms (lookup ids from `lookup`), summed leg by leg, less `subtracted`.
    void add(std::size_t i, std::vector<std::vector<Term>> legs, double subtracted);

    // Empty when the meter sees a stop.
    std::optional<ResidualPlan> finish(StopMeter& meter) &&;

private:
    std::size_t slot(const MarketIndex& index);
    std::vector<MarketIndex> slots_;
    // By slot: the times asked for, each once, the first ordered_[slot] of them increasing (those that came in
    // order, as a leg's do); finish() sorts the rest in.
    std::vector<std::vector<double>> times_;
    std::vector<std::size_t> ordered_;
    std::vector<Lookup> lookups_;  // every call, in call order
    std::vector<std::vector<std::vector<Term>>> legs_;
    std::vector<double> subtracted_;
    std::vector<bool> planned_;
};

}  // namespace marivel::rates::bootstrapping::residualplan
