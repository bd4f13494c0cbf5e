#include "rates/bootstrapping/residualplan.hpp"

#include <algorithm>
#include <limits>

#include "utils/backgroundrelease.hpp"

namespace marivel::rates::bootstrapping::residualplan {

namespace {

// Terms evaluated between two looks for a stop in one instrument's residual.
constexpr std::uint64_t kTermsPerLook = 1024;
// Temporaries of this many elements and more are freed on a thread of their own.
constexpr std::size_t kLargeTemporary = std::size_t{1} << 20;

// Sorts `times` and keeps each value once, looking for a stop as it goes (a slot may hold millions): runs
// sorted apart, then merged pairwise. False when the meter sees a stop.
bool sort_distinct(std::vector<double>& times, StopMeter& meter) {
    constexpr std::size_t kRun = 4096;
    // A run's sort costs about a dozen comparisons a value.
    constexpr std::uint64_t kUnitsPerSorted = 16;
    const std::size_t n = times.size();
    for (std::size_t from = 0; from < n; from += kRun) {
        const std::size_t to = std::min(n, from + kRun);
        std::sort(times.begin() + static_cast<std::ptrdiff_t>(from), times.begin() + static_cast<std::ptrdiff_t>(to));
        if (meter.stop_after(kUnitsPerSorted * (to - from))) return false;
    }
    if (n > kRun) {
        std::vector<double> merged(n);
        for (std::size_t width = kRun; width < n; width *= 2) {
            for (std::size_t lo = 0; lo < n; lo += 2 * width) {
                const auto at = [&](std::size_t k) { return times.begin() + static_cast<std::ptrdiff_t>(k); };
                const std::size_t mid = std::min(n, lo + width), hi = std::min(n, lo + 2 * width);
                std::merge(at(lo), at(mid), at(mid), at(hi), merged.begin() + static_cast<std::ptrdiff_t>(lo));
                if (meter.stop_after(hi - lo)) return false;
            }
            times.swap(merged);
        }
    }
    times.erase(std::unique(times.begin(), times.end()), times.end());
    return true;
}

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

bool ResidualPlan::residual(std::size_t i, std::span<const double> dfs, double& out, StopMeter& meter) const {
    const Instrument& inst = instruments_[i];
    double total = 0.0;
    for (std::uint32_t l = inst.leg_begin; l < inst.leg_end; ++l) {
        double pv = 0.0;
        // In blocks, so a leg of millions of terms is stopped within one; the sum keeps its order.
        for (std::uint64_t from = legs_[l].begin; from < legs_[l].end; from += kTermsPerLook) {
            const std::uint64_t to = std::min<std::uint64_t>(legs_[l].end, from + kTermsPerLook);
            for (std::uint64_t k = from; k < to; ++k) {
                double v = 0.0;
                if (!term_value(static_cast<std::uint32_t>(k), dfs, v)) return false;
                pv += v;
            }
            if (meter.stop_after(to - from)) return false;
        }
        total += pv;
    }
    out = total - inst.subtracted;
    return true;
}

bool ResidualPlan::record_fixings(std::span<const double> dfs, StopMeter& meter) const {
    for (const Term& t : terms_) {
        if (meter.stop_after(1)) return false;
        if (!t.coupon) continue;
        double rate = 0.0;
        if (coupon_rate(t, dfs, rate)) t.coupon->set_fixing(rate);
    }
    return true;
}

double ResidualPlan::bytes_for(double cashflows) {
    // A term is built, then copied into the plan; each reads up to three lookups, each of which is kept while
    // building (with its id and time), in the plan (with its readers) and in four vectors of the solve.
    constexpr double kPerLookup = sizeof(Lookup) + sizeof(std::uint32_t) + sizeof(double) + sizeof(Lookup) +
                                  2 * sizeof(std::uint32_t) + 4 * sizeof(double);
    constexpr double kPerTerm = 2 * sizeof(Term) + 2 * sizeof(std::uint32_t) + 3 * kPerLookup;
    return cashflows * kPerTerm;
}

PlanBuilder::PlanBuilder(MarketIndex own_index, std::size_t instruments)
    : legs_(instruments), subtracted_(instruments, 0.0), planned_(instruments, false) {
    slots_.push_back(std::move(own_index));
    times_.emplace_back();
    ordered_.push_back(0);
}

void PlanBuilder::reserve(std::size_t cashflows) { lookups_.reserve(3 * cashflows); }

std::size_t PlanBuilder::slot(const MarketIndex& index) {
    for (std::size_t s = 0; s < slots_.size(); ++s)
        if (slots_[s] == index) return s;
    slots_.push_back(index);
    times_.emplace_back();
    ordered_.push_back(0);
    return slots_.size() - 1;
}

std::uint32_t PlanBuilder::lookup(const MarketIndex& index, double time) {
    // Every call gets an id of its own, which finish() maps to the one of its distinct time.
    const std::size_t s = slot(index);
    std::vector<double>& times = times_[s];
    std::size_t& ordered = ordered_[s];
    if (ordered == times.size() && (times.empty() || times.back() < time)) {
        times.push_back(time);
        ++ordered;
    } else if (!std::binary_search(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(ordered), time)) {
        // Out of order and new (another leg's dates on the same curve): placed by finish().
        times.push_back(time);
    }
    lookups_.push_back(Lookup{s, time});
    return static_cast<std::uint32_t>(lookups_.size() - 1);
}

void PlanBuilder::add(std::size_t i, std::vector<std::vector<Term>> legs, double subtracted) {
    legs_[i] = std::move(legs);
    subtracted_[i] = subtracted;
    planned_[i] = true;
}

std::optional<ResidualPlan> PlanBuilder::finish(StopMeter& meter) && {
    ResidualPlan plan;
    std::vector<std::uint32_t> id;
    // A stop leaves a plan of millions of terms half built: it is freed elsewhere.
    auto stopped = [&] {
        utils::cancellation::release_after_stop(plan);
        utils::cancellation::release_after_stop(id);
        return std::nullopt;
    };
    // Ids by slot, then time, so that a slot's lookups between two times are one range; equal lookups share
    // one id.
    for (std::size_t s = 0; s < slots_.size(); ++s)
        if (ordered_[s] != times_[s].size() && !sort_distinct(times_[s], meter)) return stopped();
    plan.slot_begin_.assign(slots_.size() + 1, 0);
    for (std::size_t s = 0; s < slots_.size(); ++s)
        plan.slot_begin_[s + 1] = plan.slot_begin_[s] + static_cast<std::uint32_t>(times_[s].size());
    plan.lookups_.reserve(plan.slot_begin_.back());
    for (std::size_t s = 0; s < slots_.size(); ++s)
        if (!meter.each(times_[s].size(), [&](std::size_t k) { plan.lookups_.push_back(Lookup{s, times_[s][k]}); }))
            return stopped();
    id.reserve(lookups_.size());
    if (!meter.each(lookups_.size(), [&](std::size_t k) {
            const std::vector<double>& times = times_[lookups_[k].slot];
            const auto at = std::lower_bound(times.begin(), times.end(), lookups_[k].time);
            id.push_back(plan.slot_begin_[lookups_[k].slot] + static_cast<std::uint32_t>(at - times.begin()));
        }))
        return stopped();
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
            if (!meter.each(leg.size(), [&](std::size_t k) {
                    Term& t = leg[k];
                    t.pay = t.kind == Term::Kind::ForwardRate ? 0 : id[t.pay];
                    if (t.kind != Term::Kind::Amount) {
                        t.start = id[t.start];
                        t.end = id[t.end];
                    }
                    plan.terms_.push_back(t);
                    plan.term_instrument_.push_back(static_cast<std::uint32_t>(i));
                }))
                return stopped();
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
    if (!meter.each(plan.terms_.size(), [&](std::size_t k) {
            const std::size_t count = read_ids(plan.terms_[k], ids);
            for (std::size_t a = 0; a < count; ++a) ++plan.reader_begin_[ids[a] + 1];
        }))
        return stopped();
    if (meter.stop_after(n)) return stopped();
    for (std::size_t k = 0; k < n; ++k) plan.reader_begin_[k + 1] += plan.reader_begin_[k];
    if (meter.stop_after(n)) return stopped();
    plan.reader_terms_.resize(plan.reader_begin_[n]);
    if (meter.stop_after(plan.reader_terms_.size())) return stopped();
    std::vector<std::uint32_t> next(plan.reader_begin_.begin(), plan.reader_begin_.end() - 1);
    if (meter.stop_after(n)) return stopped();
    if (!meter.each(plan.terms_.size(), [&](std::size_t k) {
            const std::size_t count = read_ids(plan.terms_[k], ids);
            for (std::size_t a = 0; a < count; ++a) plan.reader_terms_[next[ids[a]]++] = static_cast<std::uint32_t>(k);
        }))
        return stopped();
    // Temporaries as large as the plan are freed elsewhere, so the solve starts at once.
    if (id.size() >= kLargeTemporary) {
        utils::cancellation::release_elsewhere(id);
        utils::cancellation::release_elsewhere(next);
    }
    return plan;
}

}  // namespace marivel::rates::bootstrapping::residualplan
