#include "rates/bootstrapping/residualplan.hpp"

#include <algorithm>
#include <limits>

namespace marivel::rates::bootstrapping::residualplan {

namespace {

// The rate of a forward lookup pair, as a curve's forward_rate implies it.
bool implied(const Term& t, double df_start, double df_end, double& rate) {
    auto r = interestrate::InterestRate<double>::implied_rate(df_start / df_end, t.definition.day_counter,
                                                              t.definition.compounding, t.definition.frequency, t.tau);
    if (!r) return false;
    rate = r->rate;
    return true;
}

bool coupon_rate(const Term& t, std::span<const double> dfs, double& rate) {
    if (t.kind == Term::Kind::OvernightCoupon) {
        rate = (dfs[t.start] / dfs[t.end] - 1.0) / t.tau;
        return true;
    }
    return implied(t, dfs[t.start], dfs[t.end], rate);
}

}  // namespace

std::optional<std::size_t> ResidualPlan::slot_of(const MarketIndex& index) const {
    for (std::size_t s = 0; s < slots_.size(); ++s)
        if (slots_[s] == index) return s;
    return std::nullopt;
}

std::pair<std::uint32_t, std::uint32_t> ResidualPlan::lookups_between(std::size_t slot, double lo, double hi) const {
    const auto first = lookups_.begin() + slot_begin_[slot];
    const auto last = lookups_.begin() + slot_begin_[slot + 1];
    const auto a = std::upper_bound(first, last, lo, [](double v, const Lookup& l) { return v < l.time; });
    const auto b = std::lower_bound(a, last, hi, [](const Lookup& l, double v) { return l.time < v; });
    return {static_cast<std::uint32_t>(a - lookups_.begin()), static_cast<std::uint32_t>(b - lookups_.begin())};
}

bool ResidualPlan::term_value(std::uint32_t index, std::span<const double> dfs, double& out) const {
    const Term& t = terms_[index];
    switch (t.kind) {
        case Term::Kind::Amount: out = t.factor * dfs[t.pay]; return true;
        case Term::Kind::ForwardRate: return implied(t, dfs[t.start], dfs[t.end], out);
        case Term::Kind::OvernightCoupon:
        case Term::Kind::TermCoupon: {
            const double p = dfs[t.pay];
            double rate = 0.0;
            if (!coupon_rate(t, dfs, rate)) return false;
            // The coupon's amount formula, then the leg's sign, as pricing the leg computes them.
            const double amount = (rate + t.spread) * t.accrual;
            out = t.factor * amount * p;
            return true;
        }
    }
    return false;
}

bool ResidualPlan::residual(std::size_t i, std::span<const double> dfs, double& out) const {
    const Instrument& inst = instruments_[i];
    double total = 0.0;
    for (std::uint32_t l = inst.leg_begin; l < inst.leg_end; ++l) {
        double pv = 0.0;
        for (std::uint32_t k = legs_[l].begin; k < legs_[l].end; ++k) {
            double v = 0.0;
            if (!term_value(k, dfs, v)) return false;
            pv += v;
        }
        total += pv;
    }
    out = total - inst.subtracted;
    return true;
}

void ResidualPlan::record_fixings(std::span<const double> dfs) const {
    for (const Term& t : terms_) {
        if (!t.coupon) continue;
        double rate = 0.0;
        if (coupon_rate(t, dfs, rate)) t.coupon->set_fixing(rate);
    }
}

PlanBuilder::PlanBuilder(MarketIndex own_index, std::size_t instruments)
    : legs_(instruments), subtracted_(instruments, 0.0), planned_(instruments, false) {
    slots_.push_back(std::move(own_index));
    times_.emplace_back();
}

std::size_t PlanBuilder::slot(const MarketIndex& index) {
    for (std::size_t s = 0; s < slots_.size(); ++s)
        if (slots_[s] == index) return s;
    slots_.push_back(index);
    times_.emplace_back();
    return slots_.size() - 1;
}

std::uint32_t PlanBuilder::lookup(const MarketIndex& index, double time) {
    // Every call gets an id of its own, which finish() maps to the one of its distinct time; the first of
    // equal times is the one kept.
    const std::size_t s = slot(index);
    std::vector<double>& times = times_[s];
    const auto at = std::lower_bound(times.begin(), times.end(), time);
    if (at == times.end() || time < *at) times.insert(at, time);
    lookups_.push_back(Lookup{s, time});
    return static_cast<std::uint32_t>(lookups_.size() - 1);
}

void PlanBuilder::add(std::size_t i, std::vector<std::vector<Term>> legs, double subtracted) {
    legs_[i] = std::move(legs);
    subtracted_[i] = subtracted;
    planned_[i] = true;
}

ResidualPlan PlanBuilder::finish() && {
    ResidualPlan plan;
    // Ids by slot, then time, so that a slot's lookups between two times are one range; equal lookups share
    // one id.
    plan.slot_begin_.assign(slots_.size() + 1, 0);
    for (std::size_t s = 0; s < slots_.size(); ++s)
        plan.slot_begin_[s + 1] = plan.slot_begin_[s] + static_cast<std::uint32_t>(times_[s].size());
    plan.lookups_.reserve(plan.slot_begin_.back());
    for (std::size_t s = 0; s < slots_.size(); ++s)
        for (double t : times_[s]) plan.lookups_.push_back(Lookup{s, t});
    std::vector<std::uint32_t> id(lookups_.size());
    for (std::size_t k = 0; k < lookups_.size(); ++k) {
        const std::vector<double>& times = times_[lookups_[k].slot];
        const auto at = std::lower_bound(times.begin(), times.end(), lookups_[k].time);
        id[k] = plan.slot_begin_[lookups_[k].slot] + static_cast<std::uint32_t>(at - times.begin());
    }
    plan.slots_ = std::move(slots_);
    std::size_t terms = 0, legs = 0;
    for (const auto& inst : legs_) {
        legs += inst.size();
        for (const auto& leg : inst) terms += leg.size();
    }
    plan.terms_.reserve(terms);
    plan.term_instrument_.reserve(terms);
    plan.legs_.reserve(legs);

    plan.instruments_.resize(legs_.size());
    plan.all_planned_ = true;
    for (std::size_t i = 0; i < legs_.size(); ++i) {
        auto& inst = plan.instruments_[i];
        inst.planned = planned_[i];
        plan.all_planned_ = plan.all_planned_ && inst.planned;
        plan.any_planned_ = plan.any_planned_ || inst.planned;
        inst.subtracted = subtracted_[i];
        inst.leg_begin = static_cast<std::uint32_t>(plan.legs_.size());
        for (std::vector<Term>& leg : legs_[i]) {
            ResidualPlan::LegRange range;
            range.begin = static_cast<std::uint32_t>(plan.terms_.size());
            for (Term& t : leg) {
                t.pay = t.kind == Term::Kind::ForwardRate ? 0 : id[t.pay];
                if (t.kind != Term::Kind::Amount) {
                    t.start = id[t.start];
                    t.end = id[t.end];
                }
                plan.terms_.push_back(t);
                plan.term_instrument_.push_back(static_cast<std::uint32_t>(i));
            }
            range.end = static_cast<std::uint32_t>(plan.terms_.size());
            plan.legs_.push_back(range);
        }
        inst.leg_end = static_cast<std::uint32_t>(plan.legs_.size());
    }

    // Readers of each lookup, each term once per lookup it reads, in term order: counted, then placed.
    const std::size_t n = plan.lookups_.size();
    auto read_ids = [](const Term& t, std::uint32_t (&ids)[3]) {
        std::size_t count = 0;
        if (t.kind != Term::Kind::ForwardRate) ids[count++] = t.pay;
        if (t.kind != Term::Kind::Amount) {
            ids[count++] = t.start;
            ids[count++] = t.end;
        }
        std::size_t distinct = 0;
        for (std::size_t a = 0; a < count; ++a)
            if (std::find(ids, ids + distinct, ids[a]) == ids + distinct) ids[distinct++] = ids[a];
        return distinct;
    };
    plan.reader_begin_.assign(n + 1, 0);
    std::uint32_t ids[3];
    for (const Term& t : plan.terms_) {
        const std::size_t count = read_ids(t, ids);
        for (std::size_t a = 0; a < count; ++a) ++plan.reader_begin_[ids[a] + 1];
    }
    for (std::size_t k = 0; k < n; ++k) plan.reader_begin_[k + 1] += plan.reader_begin_[k];
    plan.reader_terms_.resize(plan.reader_begin_[n]);
    std::vector<std::uint32_t> next(plan.reader_begin_.begin(), plan.reader_begin_.end() - 1);
    for (std::uint32_t k = 0; k < plan.terms_.size(); ++k) {
        const std::size_t count = read_ids(plan.terms_[k], ids);
        for (std::size_t a = 0; a < count; ++a) plan.reader_terms_[next[ids[a]]++] = k;
    }
    return plan;
}

}  // namespace marivel::rates::bootstrapping::residualplan
