#include <algorithm>
#include <cmath>
#include <type_traits>

#include "indices/rateindex.hpp"
#include "instruments/cashflows/floatingratecoupon.hpp"
#include "pricers/missingfixing.hpp"
#include "rates/interestrate.hpp"
#include "time/calendar.hpp"
#include "utils/format.hpp"
#include "xva/nettingset.hpp"
#include "xva/visitors/claimcompressionpreprocessor.hpp"
#include "xva/visitors/claimpreprocessor.hpp"
#include "xva/visitors/fixingpreprocessor.hpp"
#include "xva/visitors/preprocessorexecutor.hpp"

namespace marivel::xva::visitors {

namespace cs = claimevaluationstrategy;
using contigentclaim::ContingentClaim;

namespace fixingpreprocessor {

std::optional<double> FixingPreprocessor::compound_daily_fixings(const MarketIndex& index, Date a, Date b) const {
    return compound(index, a, b, b);
}

std::optional<double> FixingPreprocessor::compound(const MarketIndex& index, Date a, Date b, Date last_to) const {
    auto series = fixings_.fixings(index);
    if (!series) return std::nullopt;
    const auto& s = series->get();
    // Each fixing grows as the index quotes it, over its own day count, as the coupon pricers compound it; the
    // preprocessor's day counter serves only an index without rate conventions.
    std::optional<rates::interestrate::RateDefinition> quoting;
    std::optional<time::calendar::Calendar> fixes_on;
    if (auto details = index.rate_index_details()) {
        quoting = (*details)->rate_definition();
        fixes_on = (*details)->calendar();
    }
    // Only the days the index fixes are read, as the pricers read them: a value stored for another day (a holiday
    // of the index's calendar) is passed over and the fixing before it runs on.
    const auto end = s.lower_bound(b);
    const auto fixing_day = [&](auto from) {
        while (from != end && fixes_on && !fixes_on->is_business_day(from->first)) ++from;
        return from;
    };
    // A period starting on a day the index does not fix observes the fixing of its business day before, from the
    // period's start on, as the pricers accrue it.
    using time::enums::BusinessDayConvention;
    const Date first = fixes_on && !fixes_on->is_business_day(a) ? fixes_on->adjust(a, BusinessDayConvention::Preceding)
                                                                 : a;
    if (!(first < b)) return std::nullopt;
    auto it = fixing_day(s.lower_bound(first));
    if (it == end) return std::nullopt;
    double factor = 1.0;
    for (; it != end; it = fixing_day(std::next(it))) {
        const auto next = fixing_day(std::next(it));
        const Date from = it->first < a ? a : it->first;
        const Date to = next == end ? last_to : next->first;
        if (quoting) {
            const rates::interestrate::InterestRate<double> quoted{it->second, *quoting};
            factor *= quoted.compound_factor(from, to);
        } else {
            factor *= 1.0 + it->second * time::daycounter::year_fraction(day_counter_, from, to);
        }
    }
    return factor;
}

namespace {
// The day count a coupon claim accrues on, which its compounded rate is quoted on.
DayCounter claim_day_counter(const ContingentClaim& claim, DayCounter otherwise) {
    if (const auto* c = std::get_if<cs::FloatingCoupon>(&claim.evaluation_strategy)) return c->day_counter;
    if (const auto* c = std::get_if<cs::PayoffCoupon>(&claim.evaluation_strategy)) return c->day_counter;
    return otherwise;
}
// The date a term index's fixing is stored under: the claim's fixing date, or, observed on its accrual start, the
// index's business day on or before that start, as the pricers read it.
Date stored_under(const ContingentClaim& claim, const MarketIndex& index, Date observed) {
    if (claim.fixing_date != Date{}) return observed;
    return instruments::cashflows::floatingratecoupon::index_fixing_date(index, observed);
}
// Whether a claim reads its stored fixings: its (first) rate was published before the evaluation date, as for the
// pricers. A coupon starting on a weekend or holiday has fixed on the index's business day before it: a term
// index's rate is then known, an overnight index's first daily observation is.
bool fixing_published(const ContingentClaim& claim, const MarketIndex& index, Date observed, Date evaluation) {
    return instruments::cashflows::floatingratecoupon::rate_published(stored_under(claim, index, observed), evaluation);
}
}  // namespace

void FixingPreprocessor::process(ContingentClaim& claim) const {
    const bool coupon = std::holds_alternative<cs::FloatingCoupon>(claim.evaluation_strategy) ||
                        std::holds_alternative<cs::PayoffCoupon>(claim.evaluation_strategy);
    // A coupon converted without a fixing date is observed at its accrual start, as the pricers read it.
    const Date observed = claim.fixing_date != Date{} ? claim.fixing_date : claim.accrual_start;
    if (!coupon || observed == Date{} || !claim.market_index) return;
    const MarketIndex& index = *claim.market_index;
    auto details = index.rate_index_details();
    const bool daily = !details || (*details)->is_in_arrears();
    const bool published =
        observed < evaluation_date_ || (anchor_fixings_ && fixing_published(claim, index, observed, evaluation_date_));
    if (!published) return;
    const Date a = claim.accrual_start != Date{} ? claim.accrual_start : observed;
    const Date b = claim.accrual_end != Date{} ? claim.accrual_end : claim.payment_date;
    if (daily) {
        // On a day the index does not fix, the last fixing before it runs on to the next day it does, as the
        // pricers accrue it; the rest of the period is projected from there.
        using time::enums::BusinessDayConvention;
        const Date known = details ? (*details)->calendar().adjust(evaluation_date_, BusinessDayConvention::Following)
                                   : evaluation_date_;
        if (b <= known) {
            const auto f = compound(index, a, std::min(b, evaluation_date_), b);
            // The rate the claim accrues over its own period: on its own day count when the index quotes one.
            const DayCounter basis = details ? claim_day_counter(claim, day_counter_) : day_counter_;
            const double t = time::daycounter::year_fraction(basis, a, b);
            if (f && std::fabs(t) > 1e-14) claim.fixing = (*f - 1.0) / t;
        } else if (instruments::cashflows::floatingratecoupon::start_fixing_published(index, a, evaluation_date_)) {
            // Started to fix: its first daily observation (the index's business day on or before its start) is past.
            const auto f = compound(index, a, evaluation_date_, known);
            if (f) {
                claim.compounded_factor = *f;
                claim.compounding_start = a;
                claim.accrual_start = known;
            }
        }
        return;
    }
    auto series = fixings_.fixings(index);
    if (!series) return;
    const auto found = series->get().find(stored_under(claim, index, observed));
    if (found != series->get().end()) claim.fixing = found->second;
}

Status check_fixings(const ContingentClaim& claim, const quotes::fixingstore::FixingStore& fixings,
                     Date evaluation_date, bool anchor_fixings) {
    using ::marivel::pricers::missingfixing::named;
    const bool floating = std::holds_alternative<cs::FloatingCoupon>(claim.evaluation_strategy);
    if (!floating && !std::holds_alternative<cs::PayoffCoupon>(claim.evaluation_strategy)) return {};
    const bool fixing_date = claim.fixing_date != Date{};
    const Date observed = fixing_date ? claim.fixing_date : claim.accrual_start;
    if (observed == Date{} || !claim.market_index) return {};
    const MarketIndex& index = *claim.market_index;
    auto details = index.rate_index_details();
    const bool daily = !details || (*details)->is_in_arrears();
    const bool published =
        observed < evaluation_date || (anchor_fixings && fixing_published(claim, index, observed, evaluation_date));
    if (!published) return {};
    const Date a = claim.accrual_start != Date{} ? claim.accrual_start : observed;
    const Date b = claim.accrual_end != Date{} ? claim.accrual_end : claim.payment_date;
    const char* kind = floating ? "floating coupon" : "option-embedded coupon";
    // The pricers' wording, so a trade's error reads the same from evaluate and from run_xva.
    if (!anchor_fixings)
        return MVError::invalid_value(format(
            "trade {}, leg {}: the {} accruing from {} to {} {} before the curve's reference date {}, so its rate "
            "cannot be projected; store its fixings and value with anchor_fixings=True",
            claim.trade_id, claim.leg_id, kind, a, b,
            fixing_date ? format("fixed on {}", observed) : std::string("started"), evaluation_date));
    const std::string coupon = format("leg {}, {} accruing from {} to {}", claim.leg_id, kind, a, b);
    // A stored fixing no rate can be is refused before any path, as valuing the trade refuses it.
    auto possible = [&](Date d, double value) -> Status {
        if (auto checked = instruments::cashflows::floatingratecoupon::check_stored_fixing(index, d, value); !checked)
            return std::move(checked).error().context(format("trade {}, {}", claim.trade_id, coupon));
        return {};
    };
    if (!daily) {
        const Date stored = stored_under(claim, index, observed);
        if (auto value = fixings.fixing(index, stored)) return possible(stored, *value);
        return named(
            MVError::not_found(format("Fixing for index {} on date {} not found.", index, stored)), claim.trade_id,
            coupon, index, stored,
            fixing_date ? std::string_view("the coupon's fixing date")
                        : ::marivel::pricers::missingfixing::accrual_start_text(observed, stored));
    }
    const std::string_view daily_dates = "each daily observation date of the coupon";
    // The observation dates a pricer reads: the index's business days from the accrual start (a holiday start
    // observes the business day before it) up to the evaluation date.
    std::optional<std::vector<Date>> dates;
    if (details) {
        instruments::cashflows::floatingratecoupon::FloatingRateCoupon<double> standard(index, a, b, claim.payment_date,
                                                                                     claim.notional, 0.0);
        if (standard.set_overnight_conventions({})) {
            if (auto d = standard.overnight_fixing_dates(evaluation_date)) dates = std::move(*d);
        }
    }
    if (!dates) {
        // No business days to go by: at least one stored fixing in the observed part of the period.
        const Date to = std::min(b, evaluation_date);
        if (!(a < to)) return {};
        auto series = fixings.fixings(index);
        if (series && series->get().lower_bound(a) != series->get().lower_bound(to)) return {};
        return named(MVError::not_found(format("No {} fixing stored from {} to {}", index, a, to)), claim.trade_id,
                     coupon, index, a, daily_dates);
    }
    for (const Date d : *dates) {
        auto value = fixings.fixing(index, d);
        if (!value)
            return named(MVError::not_found(format("Missing {} overnight fixing for {}", index, d)), claim.trade_id,
                         coupon, index, d, daily_dates);
        MV_CHECK(possible(d, *value));
    }
    return {};
}

}  // namespace fixingpreprocessor

namespace claimcompressionpreprocessor {

void ClaimCompressionPreprocessor::compress(std::vector<ContingentClaim>& claims) {
    struct Group {
        std::vector<ContingentClaim> members;
    };
    std::vector<Group> groups;  // in the order of their first claim, so runs repeat
    std::vector<ContingentClaim> others;
    for (auto& c : claims) {
        // A claim discounted beyond its curve is not merged with the others of its date.
        if (!std::holds_alternative<cs::FixedAmount>(c.evaluation_strategy) || c.discount_spread) {
            others.push_back(std::move(c));
            continue;
        }
        Group* g = nullptr;
        for (auto& existing : groups) {
            const ContingentClaim& k = existing.members.front();
            if (k.payment_date == c.payment_date && k.currency_ == c.currency_ &&
                k.secondary_currency == c.secondary_currency) {
                g = &existing;
                break;
            }
        }
        if (!g) g = &groups.emplace_back();
        g->members.push_back(std::move(c));
    }
    std::vector<ContingentClaim> out;
    out.reserve(groups.size() + others.size());
    for (auto& g : groups) {
        if (g.members.size() == 1) {
            out.push_back(std::move(g.members.front()));
            continue;
        }
        double amount = 0.0;
        for (const auto& m : g.members)
            amount += std::get<cs::FixedAmount>(m.evaluation_strategy).amount * m.signed_notional();
        const ContingentClaim& k = g.members.front();
        ContingentClaim merged;
        merged.evaluation_strategy = cs::FixedAmount{amount};
        merged.trade_id = "compressed";
        merged.notional = 1.0;
        merged.side = core::trade::Side::LongReceive;
        merged.leg_id = 0;
        merged.payment_date = k.payment_date;
        merged.currency_ = k.currency_;
        merged.secondary_currency = k.secondary_currency;
        out.push_back(std::move(merged));
    }
    for (auto& c : others) out.push_back(std::move(c));
    claims = std::move(out);
}

}  // namespace claimcompressionpreprocessor

namespace preprocessorexecutor {

PreprocessorExecutor::PreprocessorExecutor(std::vector<std::unique_ptr<claimpreprocessor::ClaimPreprocessor>> preprocessors,
                                           bool compress)
    : preprocessors_(std::move(preprocessors)), compress_(compress) {}
PreprocessorExecutor::~PreprocessorExecutor() = default;
PreprocessorExecutor::PreprocessorExecutor(PreprocessorExecutor&&) noexcept = default;
PreprocessorExecutor& PreprocessorExecutor::operator=(PreprocessorExecutor&&) noexcept = default;

void PreprocessorExecutor::visit(std::map<std::string, nettingset::NettingSet>& sets) {
    requests_.clear();
    std::size_t n = 0;
    for (auto& [name, set] : sets) {
        for (auto& claim : set.claims)
            for (const auto& pre : preprocessors_) pre->process(claim);
        if (compress_) claimcompressionpreprocessor::ClaimCompressionPreprocessor::compress(set.claims);
        for (const auto& claim : set.claims) {
            ++n;
            if (const auto* scripted = std::get_if<cs::Scripted>(&claim.evaluation_strategy); scripted && scripted->engine())
                n += scripted->engine()->simulation_requests().size();
        }
    }
    // Laid out in place: a growing list would copy and touch several times its final memory.
    requests_.reserve(n);
    std::size_t p = 0;
    for (auto& [name, set] : sets) {
        for (auto& claim : set.claims) {
            const std::size_t first = requests_.size();
            requests_.push_back(claim.simulation_request());
            if (const auto* scripted = std::get_if<cs::Scripted>(&claim.evaluation_strategy); scripted && scripted->engine())
                for (const auto& r : scripted->engine()->simulation_requests()) requests_.push_back(r.clone());
            for (std::size_t i = first; i < requests_.size(); ++i) requests_[i].payment_date = claim.payment_date;
            if (set.discount_policy) {
                // A policy that rejects the claim leaves it undiscounted rather than failing the run.
                if (auto index = set.discount_policy->accept(claim))
                    requests_[first].discount = DiscountRequest{std::move(*index), claim.payment_date};
            }
            claim.request_index = p;
            p += requests_.size() - first;
        }
    }
}

}  // namespace preprocessorexecutor

}  // namespace marivel::xva::visitors
