#include "core/cashflowaggregation.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string_view>

namespace marivel::core::cashflowaggregation {

namespace {

// Seeded once per process; no output depends on it.
std::uint64_t process_seed() {
    static const std::uint64_t seed = [] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ 0x243F6A8885A308D3ull;
    }();
    return seed;
}

// Folded 64x64->128 multiplication: every input bit reaches every output bit.
inline std::uint64_t fold_mul(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

class KeyHasher {
public:
    KeyHasher() : h_(process_seed()) {}
    void u64(std::uint64_t x) { h_ = fold_mul(h_ ^ x, 0x5851F42D4C957F2Dull); }
    void i64(std::int64_t x) { u64(static_cast<std::uint64_t>(x)); }
    void text(std::string_view s) {
        u64(s.size());
        std::size_t i = 0;
        for (; i + 8 <= s.size(); i += 8) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            u64(w);
        }
        if (i < s.size()) {
            std::uint64_t w = 0;
            std::memcpy(&w, s.data() + i, s.size() - i);
            u64(w);
        }
    }
    std::uint64_t finish() const { return fold_mul(h_ ^ 0x9E3779B97F4A7C15ull, 0xD6E8FEB86659FD93ull); }

private:
    std::uint64_t h_;
};

inline std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }
inline std::optional<std::uint64_t> bits(const std::optional<double>& x) {
    return x ? std::optional<std::uint64_t>(bits(*x)) : std::nullopt;
}
inline std::optional<double> number(const std::optional<std::uint64_t>& b) {
    return b ? std::optional<double>(std::bit_cast<double>(*b)) : std::nullopt;
}

void feed(KeyHasher& h, const MarketIndex& m) {
    h.u64(m.kind());
    h.text(m.text());
    h.u64(m.currency().index() | (m.collateral_currency().index() << 8));
}
void feed(KeyHasher& h, const RateDefinition& r) {
    h.u64(static_cast<std::uint64_t>(r.day_counter));
    h.u64(static_cast<std::uint64_t>(r.compounding));
    h.i64(static_cast<std::int64_t>(r.frequency));
}
void feed(KeyHasher& h, const OvernightCouponConventions& c) {
    h.u64(static_cast<std::uint64_t>(c.averaging));
    h.i64(c.lookback_days);
    h.u64(c.lockout_days);
    h.u64((c.observation_shift ? 1u : 0u) | (c.compound_spread_daily ? 2u : 0u));
}
void feed(KeyHasher& h, std::uint64_t v) { h.u64(v); }
template <class T>
void feed(KeyHasher& h, const std::optional<T>& v) {
    if (!v) {
        h.u64(0);
        return;
    }
    h.u64(1);
    feed(h, *v);
}

// One feeding order for an identity and for a row's details seen through the flags, so both hash alike.
void feed_coupon(KeyHasher& h, const Date& start, const Date& end, const std::optional<MarketIndex>& market_index,
                 const std::optional<MarketIndex>& forward_index, DayCounter day_counter,
                 const std::optional<RateDefinition>& rate_definition,
                 const std::optional<OvernightCouponConventions>& overnight,
                 const std::optional<std::uint64_t>& rate, const std::optional<std::uint64_t>& spread) {
    h.i64(start.serial());
    h.i64(end.serial());
    feed(h, market_index);
    feed(h, forward_index);
    h.u64(static_cast<std::uint64_t>(day_counter));
    feed(h, rate_definition);
    feed(h, overnight);
    feed(h, rate);
    feed(h, spread);
}

void feed_identity(KeyHasher& h, Date payment_date, Currency currency, CashflowKind::Case kind_case,
                   std::string_view kind_text, std::uint64_t leg_index, const std::optional<bool>& side) {
    h.i64(payment_date.serial());
    h.u64(currency.index());
    h.u64(kind_case);
    h.text(kind_text);
    h.u64(leg_index);
    h.u64(side ? (*side ? 2u : 1u) : 0u);
}

void feed_row_numbers(KeyHasher& h, const std::optional<std::uint64_t>& fixing, std::uint64_t accrual,
                      const std::optional<std::uint64_t>& caplet, const std::optional<std::uint64_t>& floorlet,
                      const std::optional<std::uint64_t>& serial) {
    feed(h, fixing);
    h.u64(accrual);
    feed(h, caplet);
    feed(h, floorlet);
    feed(h, serial);
}

// A row seen as its merge key, without copying anything out of the table.
struct RowKey {
    Date payment_date;
    Currency currency;
    CashflowKind::Case kind_case;
    const CashflowKind* kind;  // the row's own kind; not used when netting made it Capital
    std::uint64_t leg_index;
    std::optional<bool> side;
    const CouponDetails* details;
    bool equivalent_rate;
    bool equivalent_spread;
    std::optional<std::uint64_t> fixing;
    std::uint64_t accrual_period;
    std::optional<std::uint64_t> caplet_strike;
    std::optional<std::uint64_t> floorlet_strike;
    std::optional<std::uint64_t> row_serial;

    std::string_view kind_text() const { return kind_case == CashflowKind::Other ? kind->as_str() : std::string_view(); }
    std::optional<std::uint64_t> rate() const {
        return equivalent_rate ? std::nullopt : bits(details->rate);
    }
    std::optional<std::uint64_t> spread() const {
        return equivalent_spread ? std::nullopt : bits(details->spread);
    }

    std::uint64_t hash() const {
        KeyHasher h;
        feed_identity(h, payment_date, currency, kind_case, kind_text(), leg_index, side);
        if (details) {
            h.u64(1);
            const CouponDetails& d = *details;
            feed_coupon(h, d.accrual_start, d.accrual_end, d.market_index, d.forward_index, d.day_counter,
                        d.rate_definition, d.overnight_conventions, rate(), spread());
        } else {
            h.u64(0);
        }
        feed_row_numbers(h, fixing, accrual_period, caplet_strike, floorlet_strike, row_serial);
        return h.finish();
    }

    bool same_coupon(const CouponIdentity& c) const {
        const CouponDetails& d = *details;
        return c.accrual_start == d.accrual_start && c.accrual_end == d.accrual_end &&
               c.day_counter == d.day_counter && c.rate == rate() && c.spread == spread() &&
               c.market_index == d.market_index && c.forward_index == d.forward_index &&
               c.rate_definition == d.rate_definition && c.overnight_conventions == d.overnight_conventions;
    }

    bool matches(const CashflowIdentity& id) const {
        if (id.payment_date != payment_date || id.currency != currency || id.kind.kind_case() != kind_case ||
            id.leg_index != leg_index || id.side != side || id.fixing != fixing ||
            id.accrual_period != accrual_period || id.caplet_strike != caplet_strike ||
            id.floorlet_strike != floorlet_strike || id.row_serial != row_serial)
            return false;
        if (kind_case == CashflowKind::Other && id.kind.text() != kind->text()) return false;
        if (id.coupon.has_value() != (details != nullptr)) return false;
        return !details || same_coupon(*id.coupon);
    }

    CashflowIdentity materialise() const {
        CashflowIdentity id;
        id.payment_date = payment_date;
        id.currency = currency;
        id.kind = kind_case == kind->kind_case() ? *kind : CashflowKind(kind_case);
        id.leg_index = leg_index;
        id.side = side;
        if (details) id.coupon = CouponIdentity::of(*details, !equivalent_rate, !equivalent_spread);
        id.fixing = fixing;
        id.accrual_period = accrual_period;
        id.caplet_strike = caplet_strike;
        id.floorlet_strike = floorlet_strike;
        id.row_serial = row_serial;
        return id;
    }
};

// Currency ranks in the byte order of their three-letter codes.
const std::array<std::uint8_t, Currency::count>& currency_code_rank() {
    static const auto rank = [] {
        std::array<Currency, Currency::count> all = Currency::all();
        std::stable_sort(all.begin(), all.end(), [](Currency a, Currency b) { return a.as_str() < b.as_str(); });
        std::array<std::uint8_t, Currency::count> r{};
        for (std::size_t i = 0; i < all.size(); ++i) r[all[i].index()] = static_cast<std::uint8_t>(i);
        return r;
    }();
    return rank;
}

CouponDetails details_of(CouponIdentity&& c, double notional) {
    CouponDetails d;
    d.accrual_start = c.accrual_start;
    d.accrual_end = c.accrual_end;
    d.market_index = std::move(c.market_index);
    d.forward_index = std::move(c.forward_index);
    d.notional = notional;
    d.rate = number(c.rate);
    d.spread = number(c.spread);
    d.day_counter = c.day_counter;
    d.rate_definition = c.rate_definition;
    d.overnight_conventions = c.overnight_conventions;
    return d;
}

}  // namespace

CouponIdentity CouponIdentity::of(const CouponDetails& d, bool keep_rate, bool keep_spread) {
    CouponIdentity c;
    c.accrual_start = d.accrual_start;
    c.accrual_end = d.accrual_end;
    c.market_index = d.market_index;
    c.forward_index = d.forward_index;
    c.day_counter = d.day_counter;
    c.rate_definition = d.rate_definition;
    c.overnight_conventions = d.overnight_conventions;
    if (keep_rate) c.rate = bits(d.rate);
    if (keep_spread) c.spread = bits(d.spread);
    return c;
}

std::size_t CouponIdentity::hash() const noexcept {
    KeyHasher h;
    feed_coupon(h, accrual_start, accrual_end, market_index, forward_index, day_counter, rate_definition,
                overnight_conventions, rate, spread);
    return h.finish();
}

std::size_t CashflowIdentity::hash() const noexcept {
    KeyHasher h;
    feed_identity(h, payment_date, currency, kind.kind_case(), kind.text(), leg_index, side);
    if (coupon) {
        h.u64(1);
        feed_coupon(h, coupon->accrual_start, coupon->accrual_end, coupon->market_index, coupon->forward_index,
                    coupon->day_counter, coupon->rate_definition, coupon->overnight_conventions, coupon->rate,
                    coupon->spread);
    } else {
        h.u64(0);
    }
    feed_row_numbers(h, fixing, accrual_period, caplet_strike, floorlet_strike, row_serial);
    return h.finish();
}

CashflowCompressor::CashflowCompressor() : slots_(16) {}

void CashflowCompressor::grow() {
    std::vector<Slot> bigger(slots_.size() * 2);
    const std::size_t mask = bigger.size() - 1;
    for (const Slot& s : slots_) {
        if (s.position == 0) continue;
        std::size_t i = s.hash & mask;
        while (bigger[i].position != 0) i = (i + 1) & mask;
        bigger[i] = s;
    }
    slots_ = std::move(bigger);
}

Status CashflowCompressor::accumulate_cashflows(const CashflowsTable& table, bool net) {
    const std::size_t n = table.size();
    const auto& dates = table.payment_date();
    const auto& kinds = table.kind();
    const auto& amounts = table.amount();
    const auto& fixings = table.fixing();
    const auto& accruals = table.accrual_period();
    const auto& currencies = table.currency();
    const auto& caplets = table.caplet_strike();
    const auto& floorlets = table.floorlet_strike();
    const auto& legs = table.leg_index();
    const auto& all_details = table.coupon_details();

    for (std::size_t i = 0; i < n; ++i) {
        ++rows_seen_;
        const CashflowKind& kind = kinds[i];
        CashflowKind::Case kc = kind.kind_case();
        if (net && (kc == CashflowKind::Redemption || kc == CashflowKind::Disbursement)) kc = CashflowKind::Capital;
        const CouponDetails* details = all_details[i] ? &*all_details[i] : nullptr;

        RowKey key;
        key.payment_date = dates[i];
        key.currency = currencies[i];
        key.kind_case = kc;
        key.kind = &kind;
        key.leg_index = legs[i];
        key.details = details;
        key.equivalent_rate = kc == CashflowKind::FixedRateCoupon && details && details->rate.has_value();
        key.equivalent_spread = kc == CashflowKind::FloatingRateCoupon && details &&
                                (!details->overnight_conventions || !details->overnight_conventions->compound_spread_daily);
        if (!net) key.side = std::signbit(details ? details->notional : amounts[i]);
        key.fixing = bits(fixings[i]);
        key.accrual_period = bits(accruals[i]);
        key.caplet_strike = bits(caplets[i]);
        key.floorlet_strike = bits(floorlets[i]);
        // A coupon without its terms cannot be combined safely with another.
        const bool unmergeable = kc == CashflowKind::FixedRateCoupon || kc == CashflowKind::FloatingRateCoupon ||
                                 kc == CashflowKind::OptionEmbeddedCoupon ||
                                 kc == CashflowKind::OptionEmbeddedCashflow || kc == CashflowKind::Other;
        if (!details && unmergeable) key.row_serial = rows_seen_;

        const std::uint64_t h = key.hash();
        const std::size_t mask = slots_.size() - 1;
        std::size_t s = h & mask;
        CashflowGroup* group = nullptr;
        while (slots_[s].position != 0) {
            if (slots_[s].hash == h && key.matches(groups_[slots_[s].position - 1].identity)) {
                group = &groups_[slots_[s].position - 1];
                break;
            }
            s = (s + 1) & mask;
        }
        if (!group) {
            groups_.push_back(CashflowGroup{key.materialise(), {}, {}, key.equivalent_rate, key.equivalent_spread});
            slots_[s] = Slot{h, groups_.size()};
            group = &groups_.back();
            if (groups_.size() * 2 > slots_.size()) grow();
        }
        MV_CHECK(group->amount.add(amounts[i]));
        if (details) MV_CHECK(group->notional.add(details->notional));
    }
    return {};
}

Result<CashflowsTable> CashflowCompressor::into_cashflows_table() && {
    // Integer keys for the four sort fields; the group position breaks ties, which makes the sort stable.
    struct SortKey {
        std::uint64_t major;  // date, currency rank, kind case
        std::uint64_t leg;
        std::uint64_t position;
    };
    const auto& rank = currency_code_rank();
    std::vector<SortKey> keys;
    keys.reserve(groups_.size());
    for (std::size_t i = 0; i < groups_.size(); ++i) {
        const CashflowIdentity& id = groups_[i].identity;
        const auto date = static_cast<std::uint64_t>(static_cast<std::int64_t>(id.payment_date.serial()) + (1ll << 31));
        keys.push_back({(date << 16) | (std::uint64_t{rank[id.currency.index()]} << 8) | id.kind.kind_case(),
                        id.leg_index, i});
    }
    std::sort(keys.begin(), keys.end(), [this](const SortKey& a, const SortKey& b) {
        if (a.major != b.major) return a.major < b.major;
        if ((a.major & 0xFF) == CashflowKind::Other) {
            const int c = groups_[a.position].identity.kind.text().compare(groups_[b.position].identity.kind.text());
            if (c != 0) return c < 0;
        }
        if (a.leg != b.leg) return a.leg < b.leg;
        return a.position < b.position;
    });

    CashflowsTable out;
    out.reserve(groups_.size());
    for (const SortKey& k : keys) {
        CashflowGroup& g = groups_[k.position];
        CashflowIdentity& id = g.identity;
        const double amount = g.amount.total();
        const std::optional<double> fixing = number(id.fixing);
        std::optional<CouponDetails> details;
        if (id.coupon) {
            const double notional = g.notional.total();
            if (notional != 0.0) {
                details = details_of(std::move(*id.coupon), notional);
                if (g.equivalent_rate || g.equivalent_spread) {
                    const double tau = time::daycounter::year_fraction(details->day_counter, details->accrual_start,
                                                                       details->accrual_end);
                    const double interest = tau * notional;
                    const double rate = amount / interest;
                    if (!(tau > 0.0) || !std::isfinite(interest) || !std::isfinite(rate))
                        return MVError::invalid_value("Invalid equivalent coupon accrual or interest");
                    if (g.equivalent_rate) details->rate = rate;
                    if (g.equivalent_spread) {
                        if (!fixing) return MVError::value_not_set("Floating coupon fixing");
                        const double spread = rate - *fixing;
                        if (!std::isfinite(spread)) return MVError::invalid_value("Nonfinite equivalent coupon spread");
                        details->spread = spread;
                    }
                }
            }
        }
        out.add_cashflow(id.payment_date, std::move(id.kind), amount, fixing, std::bit_cast<double>(id.accrual_period),
                         id.currency, number(id.caplet_strike), number(id.floorlet_strike), id.leg_index);
        if (details) out.set_last_coupon_details(std::move(*details));
    }
    return out;
}

}  // namespace marivel::core::cashflowaggregation
