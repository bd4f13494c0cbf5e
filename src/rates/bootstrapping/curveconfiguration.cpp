#include "rates/bootstrapping/curveconfiguration.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "quotes/calibrationinstrumenttype.hpp"
#include "utils/format.hpp"
#include "utils/memorybudget.hpp"
#include "utils/backgroundrelease.hpp"
#include "utils/watchedwork.hpp"
#include "utils/workmeter.hpp"
#include "utils/serialization/codec.hpp"

namespace marivel::rates::bootstrapping::curveconfiguration {

namespace {

// Edits between two names without regard to ASCII case.
std::size_t index_name_distance(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// A quote identifier naming an index the library does not know (OIS_EUR_ESTER_5Y) reads it as Other, which the
// instrument then refuses as no rate index: name the index read and the nearest rate index.
// A quote level as the quote's dict form spells it.
std::string level_word(quotes::quote::Level level) {
    std::string word(quotes::quote::name(level));
    for (char& c : word) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return word;
}

std::string unknown_index_hint(const std::string& id, const indices::marketindex::MarketIndex& index) {
    using indices::marketindex::MarketIndex;
    std::string_view nearest;
    std::size_t best = std::string::npos;
    for (std::size_t k = 0; k < MarketIndex::rate_index_count; ++k) {
        const std::string_view name = MarketIndex::kind_name(static_cast<MarketIndex::Kind>(k));
        const std::size_t d = index_name_distance(index.text(), name);
        if (d < best) best = d, nearest = name;
    }
    std::string corrected = id;
    if (const auto at = corrected.find(index.text()); at != std::string::npos && !index.text().empty())
        corrected.replace(at, index.text().size(), nearest);
    return format("quote '{}' names the index {}, which is no rate index the library knows; the nearest rate index "
                  "is {} (quote '{}')",
                  id, index.text(), nearest, corrected);
}

// Appends unless already present: dependency lists stay small, and their order is the order of need.
void add(std::vector<MarketIndex>& out, const MarketIndex& index) {
    if (std::find(out.begin(), out.end(), index) == out.end()) out.push_back(index);
}

// The structure's entry for a quote with these details, whose instrument takes the value in place of its own;
// none when the structure holds no such quote or the instrument must be built anew.
const CalibrationStructure::Entry* reusable(const CalibrationStructure* structure,
                                            const quotes::quote::QuoteDetails& details) {
    if (!structure) return nullptr;
    for (const auto& entry : structure->entries)
        if (entry.details == details) return &entry;
    return nullptr;
}

// Building a cashflow (its dates, day counts and coupon) costs some tens of the stop meter's units.
constexpr std::uint64_t kUnitsPerCashflow = 16;
// Instruments of this many cashflows and more are copied watched for a stop.
constexpr std::size_t kWatchedCashflows = std::size_t{1} << 16;

// The cashflows of an instrument's legs (none for instruments without legs).
std::size_t instrument_cashflows(const quotes::quote::CalibrationInstrumentType& t) {
    using Kind = quotes::quote::CalibrationInstrumentType::Kind;
    auto two = [](const auto& legs) { return legs[0].cashflows.size() + legs[1].cashflows.size(); };
    switch (t.kind()) {
        case Kind::FixedRateDeposit: return t.get_if<Kind::FixedRateDeposit>()->leg.cashflows.size();
        case Kind::FixedRateBond: return t.get_if<Kind::FixedRateBond>()->bond.leg.cashflows.size();
        case Kind::OIS: return two(t.get_if<Kind::OIS>()->legs());
        case Kind::Swap: return two(t.get_if<Kind::Swap>()->legs);
        case Kind::BasisSwap: return two(t.get_if<Kind::BasisSwap>()->legs);
        case Kind::FixFloatCrossCurrencySwap: return two(t.get_if<Kind::FixFloatCrossCurrencySwap>()->legs);
        case Kind::FloatFloatCrossCurrencySwap: return two(t.get_if<Kind::FloatFloatCrossCurrencySwap>()->legs);
        default: return 0;
    }
}

}  // namespace

CurveConfiguration CurveConfiguration::composite(MarketIndex market_index, MarketIndex base_index,
                                                 MarketIndex spread_index) {
    CurveConfiguration c;
    c.market_index = std::move(market_index);
    c.base_index = std::move(base_index);
    c.spread_index = std::move(spread_index);
    return c;
}

Status CurveConfiguration::validate_definition() const {
    if (!base_index && !spread_index) return {};
    if (!base_index || !spread_index)
        return MVError::invalid_value("Composite curves require both base_index and spread_index");
    if (!quotes.empty()) return MVError::invalid_value("Composite curves cannot supply quote identifiers");
    if (*base_index == market_index || *spread_index == market_index)
        return MVError::invalid_value(format("Circular dependency: composite curve {} references itself", market_index));
    return {};
}

Status CurveConfiguration::resolve(const QuoteSelector& selector, Level level, std::optional<double> fx_spot,
                                   const CalibrationStructure* structure) {
    calibration_instruments.reset();
    quoted_curve.reset();
    reference_date = selector.reference_date();
    this->fx_spot = fx_spot;
    // Reusable only when built from the same reference date, level and spot; each quote is matched by details.
    if (structure && (structure->reference_date != *reference_date || structure->level != level ||
                      structure->fx_spot != fx_spot))
        structure = nullptr;
    MV_CHECK(validate_definition());
    if (is_composite()) {
        calibration_instruments.emplace();
        return {};
    }

    std::vector<quotes::quote::Quote> selected;
    selected.reserve(quotes.size());
    for (const auto& id : quotes) {
        auto q = selector.select(id);
        if (!q)
            return MVError::not_found(format("Quote {} not found in quotes.", id))
                .context(format("curve {} lists quote {}, which the quote store does not hold: add it to the QuoteStore, "
                                "or leave it out of the configuration's quotes",
                                market_index, id));
        selected.push_back(std::move(*q));
    }

    MV_TRY(auto quoted, QuotedCurve::resolve(selected, *reference_date, level, *this));
    if (quoted) {
        quoted_curve = std::move(*quoted);
        calibration_instruments.emplace();
        return {};
    }

    std::vector<CalibrationInstrument> built;
    built.reserve(selected.size());
    // The instruments built before a stop may hold millions of coupons: they are freed elsewhere.
    auto failed = [&](MVError error) {
        utils::cancellation::release_after_stop(built);
        return error;
    };
    utils::cancellation::WorkMeter meter;
    for (auto& q : selected) {
        const std::string& id = q.details.identifier;
        auto value = q.value(level);
        if (!value)
            return std::move(value).error().context(
                format("reading {} quote '{}' for curve {}", quotes::quote::name(level), id, market_index));
        CalibrationInstrument ci;
        std::shared_ptr<quotes::quote::CalibrationInstrumentType> reused;
        const auto* entry = reusable(structure, q.details);
        if (entry) {
            // A copy of millions of coupons takes a second: it is watched for a stop.
            using Made = std::shared_ptr<quotes::quote::CalibrationInstrumentType>;
            auto copy = [source = entry->instrument]() -> Result<Made> {
                return std::make_shared<quotes::quote::CalibrationInstrumentType>(*source);
            };
            Result<Made> made = instrument_cashflows(*entry->instrument) < kWatchedCashflows
                                    ? copy()
                                    : utils::cancellation::run_watched<Made>(
                                          std::move(copy), format("the calibration instrument '{}' for curve {}", id,
                                                                  market_index));
            if (!made) return failed(std::move(made).error());
            reused = std::move(*made);
            if (!reused->set_quote_value(*value)) reused.reset();
        }
        if (reused) {
            ci.instrument = std::move(reused);
            ci.pillar_date = entry->pillar_date;
        } else {
            // A quote store keeps a level that is no number; the instrument built from it says which and what.
            const std::string building =
                std::isfinite(*value)
                    ? format("building calibration instrument '{}' for curve {}", id, market_index)
                    : format("building calibration instrument '{}' for curve {} from its {} {}: give the quote a "
                             "finite number",
                             id, market_index, level_word(level), *value);
            try {
                auto instrument = q.build_instrument(*reference_date, level, fx_spot);
                if (!instrument) {
                    MVError error = std::move(instrument).error();
                    if (q.details.market_index && q.details.market_index->kind() == MarketIndex::Other)
                        error = std::move(error).context(unknown_index_hint(id, *q.details.market_index));
                    // The builders' own refusal of the null date (advance, unresolved inputs) names no input.
                    if (reference_date->is_null())
                        error = std::move(error).context(
                            format("its tenor counts from the quotes' reference date {}, the null date, which stands "
                                   "for no date: give the QuoteStore the date of its quotes",
                                   *reference_date));
                    return failed(std::move(error).context(building));
                }
                auto pillar = q.calibration_pillar_date(*instrument);
                if (!pillar)
                    return failed(std::move(pillar).error().context(
                        format("resolving pillar date for quote '{}' on curve {}", id, market_index)));
                ci.instrument = std::make_shared<const quotes::quote::CalibrationInstrumentType>(std::move(*instrument));
                ci.pillar_date = *pillar;
            } catch (const std::bad_alloc&) {
                // The instruments of many quotes together may not fit where each one's schedule did.
                return failed(utils::memorybudget::allocation_failed(building));
            }
        }
        ci.value = *value;
        ci.level = level;
        ci.quote = std::move(q);
        // Thousands of quotes, each of a few coupons, are looked for a stop between (a long one looks inside).
        const std::uint64_t work = kUnitsPerCashflow * (instrument_cashflows(*ci.instrument) + 1);
        built.push_back(std::move(ci));
        if (meter.stop_after(work)) return failed(utils::cancellation::cancelled());
    }
    std::stable_sort(built.begin(), built.end(), [](const CalibrationInstrument& a, const CalibrationInstrument& b) {
        return a.pillar_date < b.pillar_date;
    });
    calibration_instruments = std::move(built);
    return {};
}

Result<std::vector<MarketIndex>> CurveConfiguration::dependencies(const BootstrapDiscountPolicy& policy) const {
    std::vector<MarketIndex> out{market_index};
    if (quoted_curve) return out;
    if (is_composite()) {
        add(out, *base_index);
        add(out, *spread_index);
        return out;
    }
    if (!calibration_instruments)
        return MVError::value_not_set(format("Calibration instruments of curve {} not constructed.", market_index));
    if (calibration_instruments->empty())
        return MVError::not_found(format("Curve for index {} has no calibration instruments.", market_index));
    using Kind = quotes::quote::CalibrationInstrumentType::Kind;
    auto leg = [&](const auto& l) {
        if (auto index = policy.leg_discount_index(l)) add(out, *index);
    };
    for (const auto& ci : *calibration_instruments) {
        const auto& inst = *ci.instrument;
        switch (inst.kind()) {
            // Deposits and bonds also need the curve of their quote's index: their residual reads it.
            case Kind::FixedRateDeposit:
                if (const auto& own = inst.get_if<Kind::FixedRateDeposit>()->discount_index) add(out, *own);
                if (const auto& index = ci.quote.details.market_index) add(out, *index);
                break;
            case Kind::FixedRateBond:
                if (const auto& own = inst.get_if<Kind::FixedRateBond>()->bond.discount_index) add(out, *own);
                if (const auto& index = ci.quote.details.market_index) add(out, *index);
                break;
            case Kind::OIS: {
                const auto* s = inst.get_if<Kind::OIS>();
                leg(s->legs()[0]);
                add(out, s->market_index());
                break;
            }
            case Kind::Swap: {
                const auto* s = inst.get_if<Kind::Swap>();
                leg(s->legs[0]);
                add(out, s->market_index);
                break;
            }
            case Kind::BasisSwap: {
                const auto* s = inst.get_if<Kind::BasisSwap>();
                leg(s->legs[0]);
                add(out, s->pay_market_index);
                add(out, s->receive_market_index);
                break;
            }
            case Kind::FixFloatCrossCurrencySwap: {
                const auto* s = inst.get_if<Kind::FixFloatCrossCurrencySwap>();
                leg(s->legs[0]);
                leg(s->legs[1]);
                add(out, s->foreign_market_index);
                break;
            }
            case Kind::FloatFloatCrossCurrencySwap: {
                const auto* s = inst.get_if<Kind::FloatFloatCrossCurrencySwap>();
                leg(s->legs[0]);
                leg(s->legs[1]);
                add(out, s->domestic_market_index);
                add(out, s->foreign_market_index);
                break;
            }
            case Kind::RateFutures: add(out, inst.get_if<Kind::RateFutures>()->market_index); break;
            case Kind::FxForward: {
                const auto& f = inst.get_if<Kind::FxForward>()->forward;
                MV_TRY(auto base, policy.discount_index_for_currency(f.base_currency));
                MV_TRY(auto quote, policy.discount_index_for_currency(f.quote_currency));
                add(out, base);
                add(out, quote);
                break;
            }
            default: break;  // options need no curve of their own to be priced in a bootstrap
        }
    }
    return out;
}

Result<std::optional<CalibrationStructure>> CurveConfiguration::structure() const {
    if (!reference_date || !calibration_instruments || calibration_instruments->empty())
        return std::optional<CalibrationStructure>();
    CalibrationStructure out;
    out.reference_date = *reference_date;
    out.level = calibration_instruments->front().level;
    out.fx_spot = fx_spot;
    out.entries.reserve(calibration_instruments->size());
    using Instrument = std::shared_ptr<const quotes::quote::CalibrationInstrumentType>;
    std::vector<Instrument> sources;
    sources.reserve(calibration_instruments->size());
    std::size_t cashflows = 0;
    for (const auto& ci : *calibration_instruments) {
        out.entries.push_back({ci.quote.details, nullptr, ci.pillar_date});
        sources.push_back(ci.instrument);
        cashflows += instrument_cashflows(*ci.instrument);
    }
    // The copies hold the sources alive: a stopped run may leave them being copied after it returns.
    auto copy = [sources = std::move(sources)]() -> Result<std::vector<Instrument>> {
        std::vector<Instrument> copies;
        copies.reserve(sources.size());
        for (const Instrument& source : sources)
            copies.push_back(std::make_shared<const quotes::quote::CalibrationInstrumentType>(*source));
        return copies;
    };
    // Copying millions of coupons takes a second: it is watched for a stop.
    Result<std::vector<Instrument>> copies =
        cashflows < kWatchedCashflows
            ? copy()
            : utils::cancellation::run_watched<std::vector<Instrument>>(
                  std::move(copy), format("the calibration structure of curve {}", market_index));
    if (!copies) return std::move(copies).error();
    for (std::size_t i = 0; i < out.entries.size(); ++i) out.entries[i].instrument = std::move((*copies)[i]);
    return std::optional<CalibrationStructure>(std::move(out));
}

std::size_t CurveConfiguration::cashflow_count() const {
    std::size_t out = 0;
    if (calibration_instruments)
        for (const auto& ci : *calibration_instruments) out += instrument_cashflows(*ci.instrument);
    return out;
}

std::vector<std::string> CurveConfiguration::pillar_labels() const {
    std::vector<std::string> out;
    if (!calibration_instruments) return out;
    out.reserve(calibration_instruments->size());
    for (const auto& ci : *calibration_instruments) out.push_back(ci.pillar_label());
    return out;
}

}  // namespace marivel::rates::bootstrapping::curveconfiguration

MV_SERIAL_INSTANTIATE(marivel::rates::bootstrapping::curveconfiguration::CurveConfiguration);
