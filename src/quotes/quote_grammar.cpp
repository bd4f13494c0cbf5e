// The quote-identifier grammar: a kind token, then that kind's fields at fixed positions.
#include <array>

#include "instruments/rates/oisconventions.hpp"
#include "quotes/quote.hpp"
#include "utils/format.hpp"
#include "utils/textnum.hpp"

namespace marivel::quotes::quote {

namespace {

using Parts = std::vector<std::string_view>;
using utils::textnum::ascii_lower;
using utils::textnum::ascii_upper;
using utils::textnum::parse_f64;
using utils::textnum::parse_i32;

// Cuts text at every occurrence of sep and keeps empty pieces, because the readers below find
// fields by position: "a__b" gives "a", "" and "b", and empty text gives one empty part. The parts
// are views, so text must outlive them. An empty sep would match at start each time without
// advancing, and the loop would not end.
Parts split(std::string_view text, std::string_view sep) {
    Parts parts;
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + sep.size();
    }
}

// Treats a part past the end and an empty part alike, so an optional field can be left out at the
// tail or left empty to reach a later one.
bool present(const Parts& parts, std::size_t i) { return i < parts.size() && !parts[i].empty(); }

// Upper-cases the part before the lookup, so "eur" and "EUR" read alike.
Result<Currency> read_currency(std::string_view part) { return Currency::try_from(ascii_upper(part)); }

// Gives a plain index rather than a Result, so the readers have no index error to pass on at this
// point.
MarketIndex read_index(std::string_view part) { return MarketIndex::from_str(part); }

// A tenor that does not read is a malformed identifier, a value error as an unknown kind token is, naming the
// token; the period parser's own words follow.
Result<Period> read_period(std::string_view part) {
    // Upper-cased so that "7y" reads as "7Y" does; the error message quotes the part as it was
    // written.
    auto period = Period::from_str(ascii_upper(part));
    if (period) return period;
    return MVError::parsing(format("invalid period '{}': {}", part, period.error().to_string()));
}

Result<Frequency> read_frequency(std::string_view part) { return time::enums::parse_frequency(part); }

Result<Compounding> read_compounding(std::string_view part) { return marivel::rates::compounding::try_from(part); }

// A frequency at an optional position: absent when missing or empty, else it must read.
Status read_optional_frequency(const Parts& parts, std::size_t i, std::optional<Frequency>& out) {
    // Returning early leaves out untouched, so a default stored by the caller survives.
    // parse_direct_curve relies on this for its annual frequency.
    if (!present(parts, i)) return {};
    MV_TRY(out, read_frequency(parts[i]));
    return {};
}

// Unlike the optional frequency, a missing or empty part overwrites out with none, so a default
// set beforehand would be lost.
Status read_optional_day_counter(std::string_view id, const Parts& parts, std::size_t i,
                                 std::optional<DayCounter>& out) {
    MV_TRY(out, QuoteDetails::parse_optional_day_counter(id, parts, i));
    return {};
}

// Starts the record every reader fills in. The identifier is copied unchanged because the parts
// only view the caller's text, and because ois_conventions later splits this stored copy again.
QuoteDetails start(std::string_view id, QuoteInstrument kind) {
    QuoteDetails d;
    d.identifier = std::string(id);
    d.instrument = kind;
    return d;
}

// Reads currency (part 1) and index (part 2), shared by most kinds.
Status read_currency_and_index(const Parts& parts, QuoteDetails& d) {
    // Needs at least three parts. Each caller checks its own count before coming here.
    MV_TRY(d.currency, read_currency(parts[1]));
    d.market_index = read_index(parts[2]);
    return {};
}

// Reads a point on a curve as kind, currency, index and pillar; a zero rate may add compounding,
// frequency and day counter. Exactly one of maturity and tenor ends up set: "2030-01-15" fills
// maturity, "10Y" fills tenor.
Result<QuoteDetails> parse_direct_curve(std::string_view id, const Parts& parts, QuoteInstrument kind) {
    const bool zero = kind == QuoteInstrument::ZeroRate;
    const std::size_t n = parts.size();
    // A discount factor has exactly four parts, while a zero rate has four to seven, the last
    // three being its optional quoting terms.
    if (zero ? (n < 4 || n > 7) : n != 4)
        return MVError::invalid_value(format("Invalid direct curve quote identifier: {}", id));
    QuoteDetails d = start(id, kind);
    MV_CHECK(read_currency_and_index(parts, d));
    // A pillar is a date when it reads as one, else a tenor; the date's error is dropped.
    if (auto date = Date::from_str(parts[3], "%Y-%m-%d"); date.ok()) {
        d.maturity = *date;
    } else {
        MV_TRY(d.tenor, read_period(parts[3]));
    }
    // The defaults go in before the optional parts are looked at, so zerorate_EUR_ESTR_10Y comes
    // out as continuous with annual frequency. Only a missing or empty part falls back on them; a
    // compounding or frequency word that does not read is an error. The day counter has no default
    // and stays unset.
    if (zero) {
        d.compounding = Compounding::Continuous;
        if (present(parts, 4)) {
            MV_TRY(d.compounding, read_compounding(parts[4]));
        }
        d.frequency = Frequency::Annual;
        MV_CHECK(read_optional_frequency(parts, 5, d.frequency));
        MV_CHECK(read_optional_day_counter(id, parts, 6, d.day_counter));
    }
    return d;
}

Result<QuoteDetails> parse_fixed_rate_deposit(std::string_view id, const Parts& parts) {
    if (parts.size() < 4 || parts.size() > 5)
        return MVError::invalid_value(format("FixedRateDeposit identifier requires four or five fields: {}", id));
    QuoteDetails d = start(id, QuoteInstrument::FixedRateDeposit);
    MV_CHECK(read_currency_and_index(parts, d));
    MV_TRY(d.tenor, read_period(parts[3]));
    MV_CHECK(read_optional_day_counter(id, parts, 4, d.day_counter));
    return d;
}

Result<QuoteDetails> parse_future(std::string_view id, const Parts& parts) {
    if (parts.size() < 4 || parts.size() > 5)
        return MVError::invalid_value(format("Future identifier requires four or five fields: {}", id));
    QuoteDetails d = start(id, QuoteInstrument::Future);
    MV_CHECK(read_currency_and_index(parts, d));
    // The code is stored as upper-case text without being resolved to a date, which needs a
    // reference date that the identifier does not hold. A code that futures_contract_date would
    // refuse therefore still parses here.
    d.contract_code = ascii_upper(parts[3]);
    MV_CHECK(read_optional_day_counter(id, parts, 4, d.day_counter));
    return d;
}

Result<QuoteDetails> parse_convexity_adjustment(std::string_view id, const Parts& parts) {
    if (parts.size() < 4)
        return MVError::invalid_value(format("ConvexityAdjustment identifier too short: {}", id));
    QuoteDetails d = start(id, QuoteInstrument::ConvexityAdjustment);
    MV_CHECK(read_currency_and_index(parts, d));
    d.contract_code = ascii_upper(parts[3]);
    return d;
}

// Positions after the tenor are fixed: pay frequency (4), receive frequency (5), settlement days
// (6), fixed day counter (7), floating day counter (8). To give a later one alone, the earlier
// ones are left empty, so swap_EUR_ESTR_10Y___2 sets only the settlement days.
Result<QuoteDetails> parse_swap(std::string_view id, const Parts& parts) {
    if (parts.size() < 4 || parts.size() > 9)
        return MVError::invalid_value(format("Swap identifier requires four to nine fields: {}", id));
    QuoteDetails d = start(id, QuoteInstrument::Swap);
    MV_CHECK(read_currency_and_index(parts, d));
    MV_TRY(d.tenor, read_period(parts[3]));
    MV_CHECK(read_optional_frequency(parts, 4, d.pay_leg_frequency));
    MV_CHECK(read_optional_frequency(parts, 5, d.receive_leg_frequency));
    if (present(parts, 6)) {
        // An empty part leaves the days unset, which differs from "0", stored as zero. "-1" reads
        // as an integer, so the sign needs its own test.
        auto days = parse_i32(parts[6]);
        if (!days.ok)
            return MVError::invalid_value(format("Invalid swap settlement days in {}: {}", id, days.reason));
        if (days.value < 0)
            return MVError::invalid_value(format("Swap settlement days must be nonnegative: {}", id));
        d.settlement_days = days.value;
    }
    if (present(parts, 7)) {
        // Read directly rather than through the shared helper so that a failure names the fixed
        // leg; the helper would report only a position.
        auto dc = time::daycounter::parse_day_counter(parts[7]);
        if (!dc) return std::move(dc).error().context(format("reading fixed day counter in swap quote {}", id));
        d.fixed_day_counter = *dc;
    }
    MV_CHECK(read_optional_day_counter(id, parts, 8, d.floating_day_counter));
    return d;
}

// Sets no upper limit on the parts here. Everything from index 4 on is handed to the conventions
// reader through ois_conventions, which decides whether the fields can be read.
Result<QuoteDetails> parse_ois(std::string_view id, const Parts& parts) {
    if (parts.size() < 4) return MVError::invalid_value(format("OIS identifier too short: {}", id));
    QuoteDetails d = start(id, QuoteInstrument::OIS);
    MV_CHECK(read_currency_and_index(parts, d));
    MV_TRY(d.tenor, read_period(parts[3]));
    MV_CHECK(read_optional_frequency(parts, 4, d.pay_leg_frequency));
    MV_CHECK(read_optional_frequency(parts, 5, d.receive_leg_frequency));
    // The optional convention fields must read too; the conventions are rebuilt when needed.
    auto conventions = d.ois_conventions();
    // The conventions themselves are dropped and only their error matters. ois_conventions refuses
    // a record without the OIS kind and a market index, so this check has to follow start and
    // read_currency_and_index.
    if (!conventions) return std::move(conventions).error();
    return d;
}

// The second index at part 3 pushes the tenor to part 4 and every optional field one place further
// than in a swap. Both legs float, so the day counters go to the pay and receive fields rather
// than to fixed and floating.
Result<QuoteDetails> parse_basis_swap(std::string_view id, const Parts& parts) {
    if (parts.size() < 5 || parts.size() > 9)
        return MVError::invalid_value(format("BasisSwap identifier too short: {}", id));
    QuoteDetails d = start(id, QuoteInstrument::BasisSwap);
    MV_CHECK(read_currency_and_index(parts, d));
    d.secondary_market_index = read_index(parts[3]);
    MV_TRY(d.tenor, read_period(parts[4]));
    MV_CHECK(read_optional_frequency(parts, 5, d.pay_leg_frequency));
    MV_CHECK(read_optional_frequency(parts, 6, d.receive_leg_frequency));
    MV_CHECK(read_optional_day_counter(id, parts, 7, d.pay_day_counter));
    MV_CHECK(read_optional_day_counter(id, parts, 8, d.receive_day_counter));
    return d;
}

// The index stands between the two currencies: pay currency (1), index (2), receive currency (3),
// tenor (4). That order is why read_currency_and_index is not used.
Result<QuoteDetails> parse_fix_float_cross_currency_swap(std::string_view id, const Parts& parts) {
    if (parts.size() < 5 || parts.size() > 9)
        return MVError::invalid_value(format("FixFloatCrossCurrencySwap identifier too short: {}", id));
    QuoteDetails d = start(id, QuoteInstrument::FixFloatCrossCurrencySwap);
    MV_TRY(d.pay_currency, read_currency(parts[1]));
    // The general currency field repeats the pay currency, so code that looks only at currency
    // finds a value for this kind too.
    d.currency = d.pay_currency;
    d.market_index = read_index(parts[2]);
    MV_TRY(d.receive_currency, read_currency(parts[3]));
    MV_TRY(d.tenor, read_period(parts[4]));
    MV_CHECK(read_optional_frequency(parts, 5, d.pay_leg_frequency));
    MV_CHECK(read_optional_frequency(parts, 6, d.receive_leg_frequency));
    MV_CHECK(read_optional_day_counter(id, parts, 7, d.fixed_day_counter));
    MV_CHECK(read_optional_day_counter(id, parts, 8, d.floating_day_counter));
    return d;
}

// Both indices come between the currencies, so the receive currency moves to part 4 and the tenor
// to part 5. Each optional field then sits one place later than in the fixed-float kind, which
// makes ten parts the limit.
Result<QuoteDetails> parse_float_float_cross_currency_swap(std::string_view id, const Parts& parts) {
    if (parts.size() < 6 || parts.size() > 10)
        return MVError::invalid_value(format("FloatFloatCrossCurrencySwap identifier too short: {}", id));
    QuoteDetails d = start(id, QuoteInstrument::FloatFloatCrossCurrencySwap);
    MV_TRY(d.pay_currency, read_currency(parts[1]));
    d.currency = d.pay_currency;
    d.market_index = read_index(parts[2]);
    d.secondary_market_index = read_index(parts[3]);
    MV_TRY(d.receive_currency, read_currency(parts[4]));
    MV_TRY(d.tenor, read_period(parts[5]));
    MV_CHECK(read_optional_frequency(parts, 6, d.pay_leg_frequency));
    MV_CHECK(read_optional_frequency(parts, 7, d.receive_leg_frequency));
    MV_CHECK(read_optional_day_counter(id, parts, 8, d.pay_day_counter));
    MV_CHECK(read_optional_day_counter(id, parts, 9, d.receive_day_counter));
    return d;
}

// A part of a bond identifier's tail that no item reads is taken for the strategy. When what follows it reads as
// a later item (a coupon after it, or a strategy), it stands where an earlier item goes and is blamed on that
// one: 'Anual' in fixedratebond_EUR_ESTR_7Y_Anual_0.03_AnchorYield is a misspelt frequency.
MVError misread_bond_field(const Parts& parts, std::size_t k, MVError strategy_error) {
    // Looks one part ahead to tell which item was meant. In
    // fixedratebond_EUR_ESTR_7Y_Annual_abc_AnchorYield the frequency reads, so k is 5 at "abc"; a
    // strategy follows, and the coupon is blamed.
    const bool next = k + 1 < parts.size() && !parts[k + 1].empty();
    const bool coupon_follows = next && parse_f64(parts[k + 1]).ok;
    const bool strategy_follows = next && bond_calibration_strategy_from_str(parts[k + 1]).ok();
    // front() needs a non-empty part, which the caller has checked before it tries the strategy.
    const char lead = parts[k].front();
    // Separates a bad coupon from a bad frequency when the strategy comes straight after part 4:
    // "1.2.3" starts like a number and is blamed on the coupon, while "Anual" is blamed on the
    // frequency.
    const bool numeric = (lead >= '0' && lead <= '9') || lead == '.' || lead == '-' || lead == '+';
    // k is still 4 only when part 4 was tried as a frequency and failed, so reading it again is
    // certain to give an error to return.
    if (k == 4 && (coupon_follows || (strategy_follows && !numeric))) return read_frequency(parts[k]).error();
    if (strategy_follows) return MVError::invalid_value(format("Invalid fixed-rate bond coupon: {}", parts[k]));
    return strategy_error;
}

// After the tenor come frequency, coupon, strategy, day counter and yield day counter, read with a
// cursor k instead of fixed positions. In fixedratebond_EUR_ESTR_7Y_0.03_AnchorYield part 4 is no
// frequency, so k stays at 4, the coupon takes it to 5 and the strategy to 6, where the day
// counters would begin.
Result<QuoteDetails> parse_fixed_rate_bond(std::string_view id, const Parts& parts) {
    if (parts.size() < 4) return MVError::invalid_value(format("FixedRateBond identifier too short: {}", id));
    QuoteDetails d = start(id, QuoteInstrument::FixedRateBond);
    MV_CHECK(read_currency_and_index(parts, d));
    MV_TRY(d.tenor, read_period(parts[3]));
    std::size_t k = 4;
    if (parts.size() > 4) {
        // Each leading item is tried; a non-empty part that does not read is taken as the next item.
        if (auto f = read_frequency(parts[4]); f.ok()) {
            d.pay_leg_frequency = *f;
            k = 5;
        } else if (parts[4].empty()) {
            // An empty part uses up the frequency slot, whereas an unreadable one leaves k in
            // place so the same part is tried as the coupon.
            k = 5;
        }
        if (k < parts.size()) {
            if (auto c = parse_f64(parts[k]); c.ok) {
                d.coupon_rate = c.value;
                ++k;
            } else if (parts[k].empty()) {
                ++k;
            }
        }
        if (k < parts.size()) {
            if (!parts[k].empty()) {
                // Frequency and coupon have had their turn, so a non-empty part here must be a
                // strategy; it can no longer slide on to the day counters.
                auto strategy = bond_calibration_strategy_from_str(parts[k]);
                if (!strategy) return misread_bond_field(parts, k, std::move(strategy).error());
                d.bond_calibration_strategy = *strategy;
            }
            // The strategy slot is passed even when empty, so day counters can be given without a
            // strategy.
            ++k;
        }
        // k now points at the day counter and k + 1 at the yield day counter, so k + 2 is the
        // largest count allowed.
        if (parts.size() > k + 2)
            return MVError::invalid_value(format("Unexpected fields in fixed-rate bond identifier: {}", id));
        MV_CHECK(read_optional_day_counter(id, parts, k, d.day_counter));
        MV_CHECK(read_optional_day_counter(id, parts, k + 1, d.yield_day_counter));
    }
    return d;
}

// The strategy is required, so there are exactly four parts: kind, pair, tenor, strategy. The
// first currency of the pair becomes the pay currency and the second the receive currency.
Result<QuoteDetails> parse_fx_forward(std::string_view id, const Parts& parts) {
    if (parts.size() != 4)
        return MVError::invalid_value(format("FxForward identifier must contain a calibration strategy: {}", id));
    QuoteDetails d = start(id, QuoteInstrument::FxForward);
    MV_TRY(auto pair, parse_fx_pair(parts[1]));
    d.pay_currency = pair.first;
    d.receive_currency = pair.second;
    MV_TRY(d.tenor, read_period(parts[2]));
    MV_TRY(d.fx_forward_calibration_strategy, fx_forward_calibration_strategy_from_str(parts[3]));
    return d;
}

// The credit name comes before the currency, the reverse of most kinds, so the shared reader would
// take the two the wrong way round. The name is passed on in the case it was written.
Result<QuoteDetails> parse_cds(std::string_view id, const Parts& parts) {
    if (parts.size() < 4 || parts.size() > 5)
        return MVError::invalid_value(format("Cds identifier requires four or five fields: {}", id));
    QuoteDetails d = start(id, QuoteInstrument::Cds);
    d.market_index = MarketIndex::credit(std::string(parts[1]));
    MV_TRY(d.currency, read_currency(parts[2]));
    MV_TRY(d.tenor, read_period(parts[3]));
    MV_CHECK(read_optional_day_counter(id, parts, 4, d.day_counter));
    return d;
}

// ---- option kinds ----

Result<QuoteDetails> parse_fx_option(std::string_view id, const Parts& parts, QuoteInstrument kind) {
    const bool call = kind == QuoteInstrument::FxCall;
    if (parts.size() < 5)
        return MVError::invalid_value(format(call ? "FxCall identifier too short: {}" : "FxPut identifier too short: {}", id));
    QuoteDetails d = start(id, kind);
    MV_TRY(auto pair, parse_fx_pair(parts[1]));
    d.pay_currency = pair.first;
    d.receive_currency = pair.second;
    d.market_index = MarketIndex::fx_pair(indices::fxpair::FxPair{pair.first, pair.second});
    MV_TRY(d.tenor, read_period(parts[2]));
    // Expiry and tenor hold the same period for FX and equity options, so code reading either
    // field finds it. Swaptions differ: there they are two separate parts.
    d.option_expiry = d.tenor;
    MV_TRY(d.strike, parse_strike(id, parts[3], parts[4]));
    // Tested last, so a bad tenor or strike is reported ahead of a pair such as EUREUR.
    // parse_fx_pair itself lets equal currencies through.
    if (pair.first == pair.second)
        return MVError::invalid_value(
            format("FxPair: base and quote must differ, got {}/{}", pair.first.as_str(), pair.second.as_str()));
    return d;
}

// Six parts are needed because the strike rule (4) and its number (5) are both read without a
// further bounds check.
Result<QuoteDetails> parse_equity_option(std::string_view id, const Parts& parts, QuoteInstrument kind) {
    const bool call = kind == QuoteInstrument::EquityCall;
    if (parts.size() < 6)
        return MVError::invalid_value(format(call ? "Call identifier too short: {}" : "Put identifier too short: {}", id));
    QuoteDetails d = start(id, kind);
    MV_TRY(d.currency, read_currency(parts[1]));
    d.market_index = MarketIndex::equity(std::string(parts[2]));
    MV_TRY(d.tenor, read_period(parts[3]));
    d.option_expiry = d.tenor;
    MV_TRY(d.strike, parse_strike(id, parts[4], parts[5]));
    return d;
}

// The strike rule at part p, with the number after it when that part reads as one. Gives the position of
// the next item.
Result<std::size_t> read_volatility_strike(const Parts& parts, std::size_t p, QuoteDetails& d) {
    // Needs p inside parts, which each caller ensures by its count or by a presence test. With the
    // rule at 5 and a number at 6 the result is 7; without a number it is 6, and part 6 is left
    // for the next item. Unlike parse_strike, this accepts a rule with no number.
    MV_TRY(Strike strike, Strike::from_str(parts[p]));
    std::size_t next = p + 1;
    if (next < parts.size()) {
        if (auto x = parse_f64(parts[next]); x.ok) {
            strike = strike.with_value(x.value);
            ++next;
        }
    }
    d.strike = strike;
    return next;
}

Status read_vol_type(std::string_view id, const Parts& parts, std::size_t v, QuoteDetails& d) {
    // v can be one past the end when the strike used up the last parts. A six-part cap with an
    // empty frequency has its strike rule at 5, so v is 6 and the volatility type is reported
    // missing.
    if (v >= parts.size()) return MVError::invalid_value(format("Missing vol type in: {}", id));
    MV_TRY(d.vol_type, volatility::volatilityindexing::volatility_type_from_str(parts[v]));
    return {};
}

// The frequency at part 4 may be left out altogether, so the strike starts at 4 or 5. The minimum
// of six parts keeps both positions in range.
Result<QuoteDetails> parse_cap_floor(std::string_view id, const Parts& parts) {
    if (parts.size() < 6) return MVError::invalid_value(format("CapFloor identifier too short: {}", id));
    QuoteDetails d = start(id, QuoteInstrument::CapFloor);
    MV_CHECK(read_currency_and_index(parts, d));
    MV_TRY(d.tenor, read_period(parts[3]));
    std::size_t p = 4;
    // A part that is neither a frequency nor empty is left for the strike reader, so a misspelt
    // frequency is tried as a strike rule.
    if (auto f = read_frequency(parts[4]); f.ok()) {
        d.pay_leg_frequency = *f;
        p = 5;
    } else if (parts[4].empty()) {
        p = 5;
    }
    MV_TRY(std::size_t v, read_volatility_strike(parts, p, d));
    MV_CHECK(read_vol_type(id, parts, v, d));
    // One part, the day counter, may follow the volatility type at v. The count is tested first,
    // so surplus parts are reported before a bad day counter.
    if (parts.size() > v + 2) return MVError::invalid_value(format("Unexpected fields in quote: {}", id));
    MV_CHECK(read_optional_day_counter(id, parts, v + 1, d.day_counter));
    return d;
}

// The index tenor (3) and the option expiry (4) have their own fields, and tenor stays unset for
// this kind.
Result<QuoteDetails> parse_caplet_floorlet(std::string_view id, const Parts& parts) {
    if (parts.size() < 8) return MVError::invalid_value(format("CapletFloorlet identifier too short: {}", id));
    QuoteDetails d = start(id, QuoteInstrument::CapletFloorlet);
    MV_CHECK(read_currency_and_index(parts, d));
    MV_TRY(d.index_tenor, read_period(parts[3]));
    MV_TRY(d.option_expiry, read_period(parts[4]));
    MV_TRY(std::size_t s, read_volatility_strike(parts, 5, d));
    // The strike starts at 5 and takes one or two parts, so s is 6 or 7 and within the eight parts
    // required above.
    MV_TRY(d.option_strategy, option_strategy_from_str(parts[s]));
    const std::size_t v = s + 1;
    MV_CHECK(read_vol_type(id, parts, v, d));
    if (parts.size() > v + 2) return MVError::invalid_value(format("Unexpected fields in quote: {}", id));
    MV_CHECK(read_optional_day_counter(id, parts, v + 1, d.day_counter));
    return d;
}

// The expiry comes before the tenor of the underlying swap: in swaption_EUR_ESTR_1Y_5Y the option
// runs one year and the swap five. Two optional leg frequencies follow, then strike, volatility
// type and two optional day counters.
Result<QuoteDetails> parse_swaption(std::string_view id, const Parts& parts) {
    if (parts.size() < 7) return MVError::invalid_value(format("Swaption identifier too short: {}", id));
    QuoteDetails d = start(id, QuoteInstrument::EuropeanSwaption);
    MV_CHECK(read_currency_and_index(parts, d));
    MV_TRY(d.option_expiry, read_period(parts[3]));
    MV_TRY(d.tenor, read_period(parts[4]));
    std::size_t p = 5;
    bool examine_second = false;
    if (auto f = read_frequency(parts[5]); f.ok()) {
        d.pay_leg_frequency = *f;
        examine_second = true;
    } else if (parts[5].empty()) {
        examine_second = true;
    }
    // The receive frequency is looked for only when part 5 was a frequency or empty; otherwise
    // part 5 is already the strike. The strike thus starts at 5 with no frequency slot used, at 6
    // with one and at 7 with both. Seven parts are guaranteed, so part 6 can be read.
    if (examine_second) {
        p = 6;
        if (auto f = read_frequency(parts[6]); f.ok()) {
            d.receive_leg_frequency = *f;
            p = 7;
        } else if (parts[6].empty()) {
            p = 7;
        }
    }
    // An empty strike position counts as missing, like one past the end.
    if (!present(parts, p)) return MVError::invalid_value(format("Missing strike in: {}", id));
    MV_TRY(std::size_t v, read_volatility_strike(parts, p, d));
    MV_CHECK(read_vol_type(id, parts, v, d));
    // Two day counters, fixed then floating, may follow the volatility type, hence one more part
    // than for caps and caplets.
    if (parts.size() > v + 3) return MVError::invalid_value(format("Unexpected fields in quote: {}", id));
    MV_CHECK(read_optional_day_counter(id, parts, v + 1, d.fixed_day_counter));
    MV_CHECK(read_optional_day_counter(id, parts, v + 2, d.floating_day_counter));
    return d;
}

// Pairs an identifier's first word with its instrument. Tokens must be in lower case, since parse
// lower-cases the word before comparing.
struct KindToken {
    std::string_view token;
    QuoteInstrument kind;
};

// Each token is the enumerator's name in lower case, except "swaption" for EuropeanSwaption. The
// array size is fixed by the enum count, so an entry left out would leave an empty token at the
// end, and an identifier starting with the separator would match it.
constexpr std::array<KindToken, kQuoteInstrumentCount> kKinds = {{
    {"discountfactor", QuoteInstrument::DiscountFactor},
    {"zerorate", QuoteInstrument::ZeroRate},
    {"fixedratedeposit", QuoteInstrument::FixedRateDeposit},
    {"future", QuoteInstrument::Future},
    {"convexityadjustment", QuoteInstrument::ConvexityAdjustment},
    {"swap", QuoteInstrument::Swap},
    {"ois", QuoteInstrument::OIS},
    {"basisswap", QuoteInstrument::BasisSwap},
    {"fixfloatcrosscurrencyswap", QuoteInstrument::FixFloatCrossCurrencySwap},
    {"floatfloatcrosscurrencyswap", QuoteInstrument::FloatFloatCrossCurrencySwap},
    {"fixedratebond", QuoteInstrument::FixedRateBond},
    {"fxforward", QuoteInstrument::FxForward},
    {"cds", QuoteInstrument::Cds},
    {"capfloor", QuoteInstrument::CapFloor},
    {"capletfloorlet", QuoteInstrument::CapletFloorlet},
    {"swaption", QuoteInstrument::EuropeanSwaption},
    {"fxcall", QuoteInstrument::FxCall},
    {"fxput", QuoteInstrument::FxPut},
    {"equitycall", QuoteInstrument::EquityCall},
    {"equityput", QuoteInstrument::EquityPut},
}};

}  // namespace

Result<std::pair<Currency, Currency>> parse_fx_pair(std::string_view text) {
    // Six bytes keep both cuts below in range; substr throws when its start lies past the end.
    if (text.size() < 6) return MVError::invalid_value(format("Invalid FX currency pair: {}", text));
    MV_TRY(Currency base, read_currency(text.substr(0, 3)));
    MV_TRY(Currency quote, read_currency(text.substr(3, 3)));
    return std::pair<Currency, Currency>{base, quote};
}

// A number is mandatory here, and an at-the-money rule cannot pass: an unreadable number fails the
// first test and a readable one the second. Identifiers that allow a rule on its own go through
// read_volatility_strike instead.
Result<Strike> parse_strike(std::string_view identifier, std::string_view word, std::string_view number) {
    MV_TRY(Strike strike, Strike::from_str(word));
    auto x = parse_f64(number);
    if (!x.ok) return MVError::invalid_value(format("Bad strike in {}: {}", identifier, x.reason));
    if (strike.kind() == Strike::Kind::Atm)
        return MVError::invalid_value(format("ATM strike in {} must not have a strike value", identifier));
    return strike.with_value(x.value);
}

Result<std::optional<DayCounter>> QuoteDetails::parse_optional_day_counter(std::string_view identifier,
                                                                            const std::vector<std::string_view>& parts,
                                                                            std::size_t index) {
    // Absence is a success holding none, so callers can tell a field left out from one that does
    // not read.
    if (index >= parts.size() || parts[index].empty()) return std::optional<DayCounter>{};
    auto dc = time::daycounter::parse_day_counter(parts[index]);
    // Positions are counted from one in the message, so index 4 is reported as position 5.
    if (!dc) return std::move(dc).error().context(format("reading day counter at position {} in {}", index + 1, identifier));
    return std::optional<DayCounter>{*dc};
}

// Splits the identifier, looks up its first word without regard to case and hands all the parts to
// that kind's reader, which checks its own count. The parts view the argument and last only for
// this call; the returned record holds its own copy.
Result<QuoteDetails> QuoteDetails::parse(std::string_view identifier, char separator) {
    // A one-character array gives split a view of the separator without a terminating zero.
    const char sep[1] = {separator};
    const Parts parts = split(identifier, std::string_view(sep, 1));
    if (parts.size() < 3)
        return MVError::invalid_value(format("Identifier has fewer than 3 parts: {}", identifier));
    const std::string token = ascii_lower(parts[0]);
    const KindToken* found = nullptr;
    for (const auto& k : kKinds) {
        // The whole word must match, so "swap" does not pick up "swaption".
        if (k.token.size() == token.size() && k.token == token) {
            found = &k;
            break;
        }
    }
    if (!found) return MVError::invalid_value(format("Unknown instrument type in identifier: {}", token));
    switch (found->kind) {
        case QuoteInstrument::DiscountFactor:
        case QuoteInstrument::ZeroRate: return parse_direct_curve(identifier, parts, found->kind);
        case QuoteInstrument::FixedRateDeposit: return parse_fixed_rate_deposit(identifier, parts);
        case QuoteInstrument::Future: return parse_future(identifier, parts);
        case QuoteInstrument::ConvexityAdjustment: return parse_convexity_adjustment(identifier, parts);
        case QuoteInstrument::Swap: return parse_swap(identifier, parts);
        case QuoteInstrument::OIS: return parse_ois(identifier, parts);
        case QuoteInstrument::BasisSwap: return parse_basis_swap(identifier, parts);
        case QuoteInstrument::FixFloatCrossCurrencySwap: return parse_fix_float_cross_currency_swap(identifier, parts);
        case QuoteInstrument::FloatFloatCrossCurrencySwap:
            return parse_float_float_cross_currency_swap(identifier, parts);
        case QuoteInstrument::FixedRateBond: return parse_fixed_rate_bond(identifier, parts);
        case QuoteInstrument::FxForward: return parse_fx_forward(identifier, parts);
        case QuoteInstrument::Cds: return parse_cds(identifier, parts);
        case QuoteInstrument::CapFloor: return parse_cap_floor(identifier, parts);
        case QuoteInstrument::CapletFloorlet: return parse_caplet_floorlet(identifier, parts);
        case QuoteInstrument::EuropeanSwaption: return parse_swaption(identifier, parts);
        case QuoteInstrument::FxCall:
        case QuoteInstrument::FxPut: return parse_fx_option(identifier, parts, found->kind);
        case QuoteInstrument::EquityCall:
        case QuoteInstrument::EquityPut: return parse_equity_option(identifier, parts, found->kind);
    }
    return MVError::invalid_value(format("Unknown instrument type in identifier: {}", token));
}

// Builds the conventions in three layers: the defaults for the index, the optional fields of the
// stored identifier, then the day counters set on the record. Changing the identifier after
// parsing therefore changes the result.
Result<instruments::rates::oisconventions::OisConventions> QuoteDetails::ois_conventions() const {
    using instruments::rates::oisconventions::OisConventions;
    if (instrument != QuoteInstrument::OIS) return MVError::invalid_value("Not an OIS quote");
    if (!market_index) return MVError::value_not_set("OIS index");
    // The separator is whatever character follows a three-letter kind token.
    std::string_view id = identifier;
    std::string_view sep = "_";
    if (id.size() >= 4) {
        const auto b = static_cast<unsigned char>(id[3]);
        // Works out the length of a UTF-8 character from its first byte, so that a separator of
        // several bytes is taken whole: '_' is 0x5F and gives 1, while 0xC2 shifted right by 5 is
        // 0x6 and gives 2. A byte that cannot start a character gives 0, and the underscore stays
        // in use.
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        // The character must lie wholly inside the identifier; otherwise the default separator is
        // kept.
        if (len > 0 && 3 + len <= id.size()) sep = id.substr(3, len);
    }
    const Parts parts = split(id, sep);
    std::vector<std::string> fields;
    // Parts 0 to 3 are kind, currency, index and tenor, so the convention fields begin at 4. Empty
    // parts are passed on too, which keeps the later fields in their places.
    for (std::size_t i = 4; i < parts.size(); ++i) fields.emplace_back(parts[i]);
    MV_TRY(OisConventions conventions,
           OisConventions::with_quote_fields(OisConventions::for_index(*market_index), fields));
    // Applied last so that a day counter set on the record wins over one from the identifier.
    // parse_ois fills neither field, so after a plain parse these two lines change nothing.
    if (fixed_day_counter) conventions.fixed_day_counter = *fixed_day_counter;
    if (floating_day_counter) conventions.floating_day_counter = *floating_day_counter;
    return conventions;
}

}  // namespace marivel::quotes::quote
