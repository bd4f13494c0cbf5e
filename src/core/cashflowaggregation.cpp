/*
 * Merges cashflow rows that agree on their terms and writes one row per group with the summed
 * amount. A row is viewed as a key, hashed, and looked up in an open-addressing table whose slots
 * point into a list of groups; coupon terms, strikes and texts sit in side stores that the groups
 * index. Tables are accumulated first, in any number; converting to a table then finishes the
 * merged coupon terms, sorts the groups if they did not already appear in output order, and leaves
 * the compressor empty. Hashing, matching and rebuilding a key must agree on which fields count,
 * or equal rows end up in separate groups.
 */
#include "core/cashflowaggregation.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace marivel::core::cashflowaggregation {

namespace {

// Seeded once per process; no output depends on it.
std::uint64_t process_seed() {
    static const std::uint64_t seed = [] {
        // The variable's own address goes into the seed, so there is some variation between
        // processes even when the random device throws.
        std::uint64_t s = 0x243F6A8885A308D3ull ^ reinterpret_cast<std::uintptr_t>(&s);
        try {
            std::random_device rd;
            s ^= (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
        } catch (...) {
            // No entropy source: the address above still varies between processes.
        }
        return s;
    }();
    return seed;
}

// Folded 64x64->128 multiplication: every input bit reaches every output bit.
inline std::uint64_t fold_mul(std::uint64_t a, std::uint64_t b) {
    // Both halves of the product are kept, because the low half alone loses high input bits: 2^63
    // times 4 is 2^65, whose low half is 0 and whose high half is 2, so the fold gives 2.
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

// Running hash over a sequence of words. Each word is mixed into the state left by the previous
// ones, so the feeding order matters and two callers that want equal hashes must feed the same
// words in the same order.
class KeyHasher {
public:
    KeyHasher() : h_(process_seed()) {}
    void u64(std::uint64_t x) { h_ = fold_mul(h_ ^ x, 0x5851F42D4C957F2Dull); }
    void i64(std::int64_t x) { u64(static_cast<std::uint64_t>(x)); }
    void text(std::string_view s) {
        // The length goes in first because the last partial word is padded with zeros: "ab" and
        // "ab" followed by a zero byte give the same padded word, and only the lengths 2 and 3
        // tell them apart.
        u64(s.size());
        std::size_t i = 0;
        for (; i + 8 <= s.size(); i += 8) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            u64(w);
        }
        if (i < s.size()) {
            // Bytes beyond the end of the text stay zero, so the word depends on the text alone
            // and not on whatever follows it in memory.
            std::uint64_t w = 0;
            std::memcpy(&w, s.data() + i, s.size() - i);
            u64(w);
        }
    }
    // A last round of mixing before the value is used. The table takes both the home slot and the
    // tag from the high bits, so those have to be well spread.
    std::uint64_t finish() const { return fold_mul(h_ ^ 0x9E3779B97F4A7C15ull, 0xD6E8FEB86659FD93ull); }

private:
    std::uint64_t h_;
};

// Doubles are keyed by their bit patterns, which makes equality exact and consistent with the
// hash: 0.0 and -0.0 are different keys, while a NaN equals another NaN with the same bits.
inline std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }
inline std::optional<std::uint64_t> bits(const std::optional<double>& x) {
    return x ? std::optional<std::uint64_t>(bits(*x)) : std::nullopt;
}
// Inverse of the optional form of bits(), used when a stored pattern goes back into a table
// column.
inline std::optional<double> number(const std::optional<std::uint64_t>& b) {
    return b ? std::optional<double>(std::bit_cast<double>(*b)) : std::nullopt;
}

// Small fields are packed into few words, presence bits first, so a key costs a handful of multiplications.
void feed(KeyHasher& h, const MarketIndex& m) {
    // The presence of a text takes bit 24, above the three eight-bit fields, so an index without a
    // text feeds a single word and still differs from one that has a text.
    const bool text = !m.text().empty();
    h.u64(std::uint64_t{m.kind()} | (std::uint64_t{m.currency().index()} << 8) |
          (std::uint64_t{m.collateral_currency().index()} << 16) | (std::uint64_t{text} << 24));
    if (text) h.text(m.text());
}

// One feeding order for an identity and for a row's details seen through the flags, so both hash alike.
void feed_coupon(KeyHasher& h, const Date& start, const Date& end, const std::optional<MarketIndex>& market_index,
                 const std::optional<MarketIndex>& forward_index, DayCounter day_counter,
                 const std::optional<RateDefinition>& rate_definition,
                 const std::optional<OvernightCouponConventions>& overnight, const std::optional<PayoffOps>& payoff,
                 const std::optional<std::uint64_t>& rate, const std::optional<std::uint64_t>& spread) {
    // Serials are narrowed to 32 unsigned bits before widening. A negative start date would
    // otherwise sign-extend and overwrite the half that holds the end date.
    h.u64(static_cast<std::uint32_t>(start.serial()) | (std::uint64_t{static_cast<std::uint32_t>(end.serial())} << 32));
    // The presence bits settle which optional words follow. Without them, a coupon with only a
    // rate and one with only a spread of the same value would feed identical sequences.
    std::uint64_t w = static_cast<std::uint64_t>(day_counter) | (std::uint64_t{market_index.has_value()} << 8) |
                      (std::uint64_t{forward_index.has_value()} << 9) | (std::uint64_t{rate_definition.has_value()} << 10) |
                      (std::uint64_t{overnight.has_value()} << 11) | (std::uint64_t{payoff.has_value()} << 12) |
                      (std::uint64_t{rate.has_value()} << 13) | (std::uint64_t{spread.has_value()} << 14);
    // The remaining small fields use bits that are disjoint from the presence bits: the rate
    // definition takes 16 to 47 and the overnight conventions start at 48. A new field needs a
    // free range of its own.
    if (rate_definition)
        w |= (static_cast<std::uint64_t>(rate_definition->day_counter) << 16) |
             (static_cast<std::uint64_t>(rate_definition->compounding) << 24) |
             (std::uint64_t{static_cast<std::uint16_t>(rate_definition->frequency)} << 32);
    if (overnight)
        w |= (static_cast<std::uint64_t>(overnight->averaging) << 48) | (std::uint64_t{overnight->observation_shift} << 56) |
             (std::uint64_t{overnight->compound_spread_daily} << 57);
    h.u64(w);
    if (market_index) feed(h, *market_index);
    if (forward_index) feed(h, *forward_index);
    if (overnight) {
        h.u64(static_cast<std::uint32_t>(overnight->lookback_days));
        h.u64(overnight->lockout_days);
    }
    if (payoff) h.u64(payoff->hash());  // the payoff's own hash, which follows its bitwise equality
    if (rate) h.u64(*rate);
    if (spread) h.u64(*spread);
}

// Everything of a cashflow key but its coupon terms.
void feed_row(KeyHasher& h, Date payment_date, Currency currency, CashflowKind::Case kind_case,
              std::string_view kind_text, std::uint64_t leg_index, const std::optional<bool>& side, bool has_coupon,
              const std::optional<std::uint64_t>& fixing, std::uint64_t accrual,
              const std::optional<std::uint64_t>& caplet, const std::optional<std::uint64_t>& floorlet,
              const std::optional<std::uint64_t>& serial) {
    // Three states need two bits: 0 for no side, 1 for false and 2 for true, so a netted row does
    // not hash like a receiving one.
    const std::uint64_t side_code = side ? (*side ? 2u : 1u) : 0u;
    h.u64(static_cast<std::uint32_t>(payment_date.serial()) | (std::uint64_t{currency.index()} << 32) |
          (std::uint64_t{kind_case} << 40) | (side_code << 48) | (std::uint64_t{has_coupon} << 50) |
          (std::uint64_t{fixing.has_value()} << 51) | (std::uint64_t{caplet.has_value()} << 52) |
          (std::uint64_t{floorlet.has_value()} << 53) | (std::uint64_t{serial.has_value()} << 54));
    // The text counts for the `Other` kind alone, as in matches(); the remaining kinds are fully
    // described by their case.
    if (kind_case == CashflowKind::Other) h.text(kind_text);
    h.u64(leg_index);
    h.u64(accrual);
    if (fixing) h.u64(*fixing);
    if (caplet) h.u64(*caplet);
    if (floorlet) h.u64(*floorlet);
    if (serial) h.u64(*serial);
}

// Currency ranks in the byte order of their three-letter codes.
const std::array<std::uint8_t, Currency::count>& currency_code_rank() {
    // Built on first use by sorting the currencies by code and inverting the result. With just
    // CHF, EUR and USD the ranks would be 0, 1 and 2, whatever their index order. Ranks are stored
    // as bytes, which is also the width sort_key() gives them.
    static const auto rank = [] {
        std::array<Currency, Currency::count> all = Currency::all();
        std::stable_sort(all.begin(), all.end(), [](Currency a, Currency b) { return a.as_str() < b.as_str(); });
        std::array<std::uint8_t, Currency::count> r{};
        for (std::size_t i = 0; i < all.size(); ++i) r[all[i].index()] = static_cast<std::uint8_t>(i);
        return r;
    }();
    return rank;
}


}  // namespace

// Copies the terms that identify a coupon. The notional is left out because it is summed over a
// group, and the rate or spread is left out when the caller says it will be recomputed from the
// sums.
CouponIdentity CouponIdentity::of(const CouponDetails& d, bool keep_rate, bool keep_spread) {
    CouponIdentity c;
    c.accrual_start = d.accrual_start;
    c.accrual_end = d.accrual_end;
    c.market_index = d.market_index;
    c.forward_index = d.forward_index;
    c.day_counter = d.day_counter;
    c.rate_definition = d.rate_definition;
    c.overnight_conventions = d.overnight_conventions;
    c.payoff = d.payoff;
    if (keep_rate) c.rate = bits(d.rate);
    if (keep_spread) c.spread = bits(d.spread);
    return c;
}

// The value depends on the per-process seed, so it must not be stored or compared between
// processes.
std::size_t CouponIdentity::hash() const noexcept {
    KeyHasher h;
    feed_coupon(h, accrual_start, accrual_end, market_index, forward_index, day_counter, rate_definition,
                overnight_conventions, payoff, rate, spread);
    return h.finish();
}

// Must feed the same words as RowKey::hash(). Both go through feed_row() and then feed_coupon(),
// so a field added to the key belongs in those helpers and not in one of the two callers.
std::size_t CashflowIdentity::hash() const noexcept {
    KeyHasher h;
    feed_row(h, payment_date, currency, kind.kind_case(), kind.text(), leg_index, side, coupon.has_value(), fixing,
             accrual_period, caplet_strike, floorlet_strike, row_serial);
    if (coupon)
        feed_coupon(h, coupon->accrual_start, coupon->accrual_end, coupon->market_index, coupon->forward_index,
                    coupon->day_counter, coupon->rate_definition, coupon->overnight_conventions, coupon->payoff,
                    coupon->rate, coupon->spread);
    return h.finish();
}

// A row seen as its merge key, without copying anything out of the table.
struct CashflowCompressor::RowKey {
    Date payment_date;
    Currency currency;
    CashflowKind::Case kind_case;
    std::string_view text;  // of an `Other` kind
    std::uint64_t leg_index;
    std::optional<bool> side;
    // Null when the row carries no coupon terms. The pointer and the text view refer to memory
    // held elsewhere, so a key is valid only while the table or group it was made from stays in
    // place.
    const CouponDetails* details;
    // Set when the rate is left out of the key, so coupons with different rates can share a group
    // and receive one equivalent rate computed from the summed amount and notional.
    bool equivalent_rate;
    bool equivalent_spread;
    std::optional<std::uint64_t> fixing;
    std::uint64_t accrual_period;
    std::optional<std::uint64_t> caplet_strike;
    std::optional<std::uint64_t> floorlet_strike;
    // Present only for a row that must stay alone; its value is then unique among the rows seen.
    std::optional<std::uint64_t> row_serial;

    // Dereferences the terms, so callers must have checked that they exist; hash() and matches()
    // both do so first.
    std::optional<std::uint64_t> rate() const { return equivalent_rate ? std::nullopt : bits(details->rate); }
    std::optional<std::uint64_t> spread() const { return equivalent_spread ? std::nullopt : bits(details->spread); }

    // The hash of the identity this row would make (CashflowIdentity::hash).
    std::uint64_t hash() const {
        KeyHasher h;
        feed_row(h, payment_date, currency, kind_case, text, leg_index, side, details != nullptr, fixing,
                 accrual_period, caplet_strike, floorlet_strike, row_serial);
        if (details) {
            const CouponDetails& d = *details;
            feed_coupon(h, d.accrual_start, d.accrual_end, d.market_index, d.forward_index, d.day_counter,
                        d.rate_definition, d.overnight_conventions, d.payoff, rate(), spread());
        }
        return h.finish();
    }

    // c: the terms of a group, whose rate (spread) is not part of its identity when `rate_out` (`spread_out`).
    bool same_coupon(const CouponDetails& c, bool rate_out, bool spread_out) const {
        // Requires the row to have terms. The group's rate and spread are masked by the group's
        // own flags, because finish_terms() may already have written equivalent values into the
        // stored terms, and these are not part of the key.
        const CouponDetails& d = *details;
        return c.accrual_start == d.accrual_start && c.accrual_end == d.accrual_end &&
               c.day_counter == d.day_counter && (rate_out ? std::nullopt : bits(c.rate)) == rate() &&
               (spread_out ? std::nullopt : bits(c.spread)) == spread() &&
               c.market_index == d.market_index && c.forward_index == d.forward_index &&
               c.rate_definition == d.rate_definition && c.overnight_conventions == d.overnight_conventions &&
               c.payoff == d.payoff;
    }
};

namespace {
template <class Flags>
std::optional<std::uint64_t> stored(std::uint16_t flags, Flags flag, std::uint64_t value) {
    // A value counts only if its flag is set. That keeps an absent strike, stored as 0 beside a
    // present one, from being read as a strike of zero.
    return (flags & flag) ? std::optional<std::uint64_t>(value) : std::nullopt;
}
}  // namespace

// Full comparison of a row with a group, needed because different keys can share a 32-bit tag. The
// fixed-size fields are checked first; the text and the coupon terms, which need a visit to
// another store, come last.
bool CashflowCompressor::matches(const CashflowGroup& g, const RowKey& k) const {
    using G = CashflowGroup;
    if (g.payment_date != k.payment_date || g.currency != k.currency || g.kind_case != k.kind_case ||
        g.leg_index != k.leg_index || g.accrual_period != k.accrual_period)
        return false;
    const Strikes s = g.strikes == G::kNone ? Strikes{} : strikes_[g.strikes];
    // The side is compared as an optional number, so a group without a side matches only a row
    // without one, and the Paying flag has meaning only together with HasSide.
    if (stored(g.flags, G::HasSide, g.has(G::Paying) ? 1 : 0) != (k.side ? std::optional<std::uint64_t>(*k.side) : std::nullopt) ||
        stored(g.flags, G::HasFixing, g.fixing) != k.fixing ||
        stored(g.flags, G::HasCaplet, s.caplet) != k.caplet_strike ||
        stored(g.flags, G::HasFloorlet, s.floorlet) != k.floorlet_strike ||
        stored(g.flags, G::HasSerial, g.serial_or_coupon) != k.row_serial)
        return false;
    if (k.kind_case == CashflowKind::Other && texts_[g.kind_text] != k.text) return false;
    const std::uint32_t coupon = g.coupon();
    // Terms on one side only mean different keys. Past this check, a row with terms has a group
    // with valid terms to index.
    if ((coupon != G::kNone) != (k.details != nullptr)) return false;
    return !k.details || k.same_coupon(coupons_[coupon], g.has(G::EquivalentRate), g.has(G::EquivalentSpread));
}

std::uint32_t CashflowCompressor::intern_text(std::string_view text) {
    // Few distinct texts in practice: a small open-addressing index, rebuilt when half full.
    if (2 * (texts_.size() + 1) > text_index_.size()) {
        std::vector<std::uint32_t> index(std::max<std::size_t>(16, 4 * (texts_.size() + 1)), 0);
        const std::size_t mask = index.size() - 1;
        for (std::uint32_t i = 0; i < texts_.size(); ++i) {
            std::size_t s = std::hash<std::string_view>{}(texts_[i]) & mask;
            while (index[s] != 0) s = (s + 1) & mask;
            // Text positions are stored plus one, which leaves zero free to mark an empty slot.
            index[s] = i + 1;
        }
        text_index_ = std::move(index);
    }
    const std::size_t mask = text_index_.size() - 1;
    std::size_t s = std::hash<std::string_view>{}(text) & mask;
    while (text_index_[s] != 0) {
        if (texts_[text_index_[s] - 1] == text) return text_index_[s] - 1;
        s = (s + 1) & mask;
    }
    texts_.emplace_back(text);
    text_index_[s] = static_cast<std::uint32_t>(texts_.size());
    return static_cast<std::uint32_t>(texts_.size() - 1);
}

// Appends a group for a key that has none yet and fills the side stores it refers to. The amount
// and notional sums are left for the caller to add, and filing the group in the slot table is the
// caller's task too.
CashflowCompressor::CashflowGroup& CashflowCompressor::add_group(const RowKey& k) {
    using G = CashflowGroup;
    G& g = groups_.emplace_back();
    g.payment_date = k.payment_date;
    g.currency = k.currency;
    g.kind_case = k.kind_case;
    std::uint16_t flags = 0;
    if (k.side) flags |= *k.side ? (G::HasSide | G::Paying) : G::HasSide;
    if (k.fixing) {
        flags |= G::HasFixing;
        g.fixing = *k.fixing;
    }
    if (k.caplet_strike || k.floorlet_strike) {
        if (k.caplet_strike) flags |= G::HasCaplet;
        if (k.floorlet_strike) flags |= G::HasFloorlet;
        g.strikes = static_cast<std::uint32_t>(strikes_.size());
        // Strikes are stored as a pair if either one is present. The missing one is written as 0
        // and hidden by its flag.
        strikes_.push_back({k.caplet_strike.value_or(0), k.floorlet_strike.value_or(0)});
    }
    if (k.equivalent_rate) flags |= G::EquivalentRate;
    if (k.equivalent_spread) flags |= G::EquivalentSpread;
    g.leg_index = k.leg_index;
    g.accrual_period = k.accrual_period;
    if (k.kind_case == CashflowKind::Other) g.kind_text = intern_text(k.text);
    if (k.row_serial) {
        flags |= G::HasSerial;
        // The same field holds either the row serial or the position of the terms. The two cannot
        // clash, since row_key() gives a serial only to rows without terms.
        g.serial_or_coupon = *k.row_serial;
    } else if (k.details) {
        g.serial_or_coupon = coupons_.size();
        CouponDetails& d = coupons_.push_back(*k.details);
        // The copied terms still carry the first row's notional. It is cleared here because the
        // caller adds that notional to the running sum, and finish_terms() later writes the total
        // back.
        d.notional = 0.0;
        if (k.equivalent_rate) d.rate.reset();
        if (k.equivalent_spread) d.spread.reset();
        // One sum is added for each stored coupon, so a single position serves both `coupons_` and
        // `notionals_`. Adding to one without the other would shift every later coupon's notional.
        notionals_.emplace_back();
    }
    g.flags = flags;
    // Comparing with the previous group is enough: while `in_order_` holds, the earlier groups are
    // already in order among themselves. Equal sort fields do not break the order.
    if (in_order_ && groups_.size() > 1 && comes_before(k, groups_[groups_.size() - 2])) {
        // From here on the output needs a sort: keys for the groups so far, then one per new group.
        in_order_ = false;
        for (std::size_t i = 0; i + 1 < groups_.size(); ++i) keys_.emplace_back() = sort_key(i);
    }
    if (!in_order_) keys_.emplace_back() = sort_key(groups_.size() - 1);
    return g;
}

// Rebuilds a group's key from the stores and hashes it. The result must equal the hash of the rows
// that formed the group, because grow() uses it to find a new home when the tag has too few bits.
std::uint64_t CashflowCompressor::group_hash(std::size_t i) const {
    using G = CashflowGroup;
    const G& g = groups_[i];
    const Strikes s = g.strikes == G::kNone ? Strikes{} : strikes_[g.strikes];
    RowKey k;
    k.payment_date = g.payment_date;
    k.currency = g.currency;
    k.kind_case = g.kind_case;
    k.text = g.kind_case == CashflowKind::Other ? std::string_view(texts_[g.kind_text]) : std::string_view();
    k.leg_index = g.leg_index;
    k.side = g.has(G::HasSide) ? std::optional<bool>(g.has(G::Paying)) : std::nullopt;
    k.details = g.coupon() == G::kNone ? nullptr : &coupons_[g.coupon()];
    // These flags keep a rate or spread written by finish_terms() out of the hash; otherwise a
    // group's hash would change once its terms were finished.
    k.equivalent_rate = g.has(G::EquivalentRate);
    k.equivalent_spread = g.has(G::EquivalentSpread);
    k.fixing = stored(g.flags, G::HasFixing, g.fixing);
    k.accrual_period = g.accrual_period;
    k.caplet_strike = stored(g.flags, G::HasCaplet, s.caplet);
    k.floorlet_strike = stored(g.flags, G::HasFloorlet, s.floorlet);
    k.row_serial = stored(g.flags, G::HasSerial, g.serial_or_coupon);
    return k.hash();
}

CompensatedSum CashflowCompressor::group_notional(std::size_t i) const {
    const std::uint32_t c = groups_[i].coupon();
    return c == CashflowGroup::kNone ? CompensatedSum{} : notionals_[c];
}

CashflowIdentity CashflowCompressor::group_identity(std::size_t i) const {
    using G = CashflowGroup;
    const G& g = groups_[i];
    CashflowIdentity id;
    id.payment_date = g.payment_date;
    id.currency = g.currency;
    id.kind = g.kind_case == CashflowKind::Other ? CashflowKind::other(texts_[g.kind_text]) : CashflowKind(g.kind_case);
    id.leg_index = g.leg_index;
    if (g.has(G::HasSide)) id.side = g.has(G::Paying);
    // The flags are negated because an equivalent rate or spread is a result of the merge and not
    // a part of the identity.
    if (g.coupon() != G::kNone)
        id.coupon = CouponIdentity::of(coupons_[g.coupon()], !g.has(G::EquivalentRate), !g.has(G::EquivalentSpread));
    id.fixing = stored(g.flags, G::HasFixing, g.fixing);
    id.accrual_period = g.accrual_period;
    const Strikes s = g.strikes == G::kNone ? Strikes{} : strikes_[g.strikes];
    id.caplet_strike = stored(g.flags, G::HasCaplet, s.caplet);
    id.floorlet_strike = stored(g.flags, G::HasFloorlet, s.floorlet);
    id.row_serial = stored(g.flags, G::HasSerial, g.serial_or_coupon);
    return id;
}

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}  // namespace

template <class T>
T* CashflowCompressor::SlotAllocator<T>::allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    // Blocks under 2 MiB come from the ordinary allocator, and larger ones are aligned to huge
    // pages. deallocate() repeats this test on the same byte count to pick the matching release,
    // so the two conditions must change together.
    if (bytes < kHugePage) return std::allocator<T>().allocate(n);
    // Rounded up to whole huge pages, since std::aligned_alloc expects a size that is a multiple
    // of the alignment: 3 MiB becomes 4 MiB.
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (!p) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    ::madvise(p, rounded, MADV_HUGEPAGE);  // a hint; without it the table works on small pages
#endif
    return static_cast<T*>(p);
}

template <class T>
void CashflowCompressor::SlotAllocator<T>::deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < kHugePage) std::allocator<T>().deallocate(p, n);
    else std::free(p);
}

// The member definitions live here and not in the header, so this instantiation is what lets other
// translation units link against them.
template struct CashflowCompressor::SlotAllocator<CashflowCompressor::Slot>;

// The size is read from `slot_bits_`, which must therefore be declared before `slots_`: members
// are initialised in declaration order, not in the order written here.
CashflowCompressor::CashflowCompressor() : slots_(std::size_t{1} << slot_bits_) {}

void CashflowCompressor::grow() {
    // A key's home slot is the top bits of its hash, so walking the old slots in order meets the keys in
    // order of their new homes too: the new table is written almost sequentially, however large.
    const unsigned bits = slot_bits_ + 1;
    decltype(slots_) bigger(std::size_t{1} << bits);
    const std::size_t mask = bigger.size() - 1;
    for (const Slot& old : slots_) {
        if (old.position == 0) continue;
        // The tag is the upper half of the hash, so up to 32 bits it already contains the new
        // home: with 20 bits, that is the tag shifted right by 12. Beyond 32 bits the full hash
        // has to be rebuilt from the group.
        std::size_t i = bits <= 32 ? old.tag >> (32 - bits) : home(group_hash(old.position - 1), bits);
        while (bigger[i].position != 0) i = (i + 1) & mask;
        bigger[i] = old;
    }
    slots_ = std::move(bigger);
    slot_bits_ = bits;
}

// Says whether a row sorts strictly before a group: by date, currency code, kind, text and leg. It
// has to rank exactly as the sort keys do, or groups taken to be in order would be written
// differently from sorted ones.
bool CashflowCompressor::comes_before(const RowKey& k, const CashflowGroup& g) const {
    if (k.payment_date != g.payment_date) return k.payment_date < g.payment_date;
    if (k.currency != g.currency) return k.currency.as_str() < g.currency.as_str();
    if (k.kind_case != g.kind_case) return k.kind_case < g.kind_case;
    if (k.kind_case == CashflowKind::Other && k.text != texts_[g.kind_text]) return k.text < texts_[g.kind_text];
    return k.leg_index < g.leg_index;
}

namespace {
template <class V>
void prefetch_range(const V& v, std::size_t from, std::size_t to) {
    const auto* p = reinterpret_cast<const char*>(v.data() + from);
    const auto* end = reinterpret_cast<const char*>(v.data() + to);
    // Rounding down to a 64-byte boundary makes the steps hit each line of the range. From address
    // 60 to 130, unaligned steps touch 60 and 124 and miss the line at 128; aligned ones touch 0,
    // 64 and 128.
    p = reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t{63});
    for (; p < end; p += 64) __builtin_prefetch(p);
}
// The rows [from, to) of a table: each table's columns are short arrays of their own, too short for the
// hardware to see them as streams.
void prefetch_rows(const CashflowsTable& t, std::size_t from, std::size_t to) {
    // Near the end of a table the next batch may start past the last row. With 20 rows, the batch
    // starting at 16 asks for rows 32 to 20, which is nothing.
    if (from >= to) return;
    prefetch_range(t.payment_date(), from, to);
    prefetch_range(t.kind(), from, to);
    prefetch_range(t.amount(), from, to);
    prefetch_range(t.fixing(), from, to);
    prefetch_range(t.accrual_period(), from, to);
    prefetch_range(t.currency(), from, to);
    prefetch_range(t.caplet_strike(), from, to);
    prefetch_range(t.floorlet_strike(), from, to);
    prefetch_range(t.leg_index(), from, to);
    for (std::size_t i = from; i < to; ++i)
        if (const CouponDetails* d = t.coupon_details(i))
            for (std::size_t b = 0; b < sizeof(CouponDetails); b += 64) __builtin_prefetch(reinterpret_cast<const char*>(d) + b);
}
}  // namespace

Status CashflowCompressor::accumulate_cashflows(const CashflowsTable& table, bool net) {
    if (slots_.empty()) {  // moved from: start afresh rather than index an empty table
        *this = CashflowCompressor();
    }
    const auto& amounts = table.amount();
    // Rows go in small batches: the keys and hashes of a batch are made first and their slots prefetched, so
    // that the lookups of a large table do not each wait on memory. Rows are still added in row order.
    constexpr std::size_t kBatch = 16;
    RowKey keys[kBatch];
    std::uint64_t hashes[kBatch];
    const std::size_t n = table.size();
    prefetch_rows(table, 0, std::min(n, kBatch));
    for (std::size_t first = 0; first < n; first += kBatch) {
        const std::size_t m = std::min(kBatch, n - first);
        // Fetches the rows of the following batch while this one is worked on; the first batch was
        // fetched before the loop.
        prefetch_rows(table, first + kBatch, std::min(n, first + 2 * kBatch));
        for (std::size_t j = 0; j < m; ++j) {
            // The serial is the running row count that this row will have once it is added.
            // `rows_seen_` moves only in the second loop, so after 32 rows the next batch numbers
            // its rows 33, 34 and so on.
            keys[j] = row_key(table, first + j, net, rows_seen_ + j + 1);
            // A row that must never merge is a group of its own: nothing to look up or file.
            if (keys[j].row_serial) continue;
            hashes[j] = keys[j].hash();
            __builtin_prefetch(&slots_[home(hashes[j], slot_bits_)]);
        }
        for (std::size_t j = 0; j < m; ++j) {
            ++rows_seen_;
            const RowKey& key = keys[j];
            if (key.row_serial) {
                // Not filed in the slot table, so no later row can find this group and it does not
                // count towards the table's load.
                MV_CHECK(add_group(key).amount.add(amounts[first + j]));
                continue;
            }
            const std::uint64_t h = hashes[j];
            const auto tag = static_cast<std::uint32_t>(h >> 32);
            // Mask and home are worked out again for each row, because an earlier row of the same
            // batch may have made the table grow. The prefetched slot is then merely the wrong
            // hint.
            const std::size_t mask = slots_.size() - 1;
            std::size_t s = home(h, slot_bits_);
            std::size_t position = 0;
            // Linear probing up to an empty slot. It ends because the table is kept at most half
            // full. When nothing matches, `s` is left at the free slot where the new group is
            // filed.
            while (slots_[s].position != 0) {
                if (slots_[s].tag == tag && matches(groups_[slots_[s].position - 1], key)) {
                    position = slots_[s].position;
                    break;
                }
                s = (s + 1) & mask;
            }
            CashflowGroup* group;
            if (position == 0) {
                group = &add_group(key);
                // Positions are stored plus one, zero meaning empty; after the append, the group
                // count is exactly that number.
                slots_[s] = Slot{tag, static_cast<std::uint32_t>(groups_.size())};
                // Growing moves the slots, so `s` is stale afterwards. The group pointer stays
                // usable because grow() does not touch the groups.
                if (++filed_ * 2 > slots_.size()) grow();
            } else {
                group = &groups_[position - 1];
                // A coupon group is listed at its first merge only, so finish_groups() redoes its
                // terms once, however many rows joined it.
                if (key.details && !group->has(CashflowGroup::Merged))
                    merged_.push_back(static_cast<std::uint32_t>(position - 1));
                group->flags |= CashflowGroup::Merged;
            }
            MV_CHECK(group->amount.add(amounts[first + j]));
            if (key.details) {
                MV_CHECK(notionals_[group->coupon()].add(key.details->notional));
                // A group of one row is complete at this point, amount and notional included, so
                // its terms are finished right away. If another row joins later, they are computed
                // again from the new sums.
                if (position == 0) finish_terms(*group);
            }
        }
    }
    return {};
}

// The key of row i; `serial` is the row's count over all tables, used when the row must not merge.
CashflowCompressor::RowKey CashflowCompressor::row_key(const CashflowsTable& table, std::size_t i, bool net,
                                                       std::uint64_t serial) {
    const CashflowKind& kind = table.kind()[i];
    CashflowKind::Case kc = kind.kind_case();
    // When netting, redemptions and disbursements share the Capital kind, so principal flows in
    // both directions can fall into one group.
    if (net && (kc == CashflowKind::Redemption || kc == CashflowKind::Disbursement)) kc = CashflowKind::Capital;
    const CouponDetails* details = table.coupon_details(i);

    RowKey key;
    key.payment_date = table.payment_date()[i];
    key.currency = table.currency()[i];
    key.kind_case = kc;
    key.text = kc == CashflowKind::Other ? std::string_view(kind.text()) : std::string_view();
    key.leg_index = table.leg_index()[i];
    key.details = details;
    // A fixed rate is taken out of the key, as the summed amount and notional give it back. A
    // coupon without a rate has nothing to replace, so the flag stays off.
    key.equivalent_rate = kc == CashflowKind::FixedRateCoupon && details && details->rate.has_value();
    // A floating spread can be recovered as equivalent rate minus fixing unless it is compounded
    // daily. In that case it is not simply added to the rate, so it stays in the key and only
    // equal spreads merge.
    key.equivalent_spread = kc == CashflowKind::FloatingRateCoupon && details &&
                            (!details->overnight_conventions || !details->overnight_conventions->compound_spread_daily);
    // Without netting, paying and receiving rows stay apart. The sign comes from the notional if
    // there are terms and from the amount otherwise; signbit puts -0.0 on the paying side.
    key.side = net ? std::nullopt : std::optional<bool>(std::signbit(details ? details->notional : table.amount()[i]));
    key.fixing = bits(table.fixing()[i]);
    key.accrual_period = bits(table.accrual_period()[i]);
    key.caplet_strike = bits(table.caplet_strike()[i]);
    key.floorlet_strike = bits(table.floorlet_strike()[i]);
    // A coupon without its terms cannot be combined safely with another.
    const bool unmergeable = kc == CashflowKind::FixedRateCoupon || kc == CashflowKind::FloatingRateCoupon ||
                             kc == CashflowKind::OptionEmbeddedCoupon || kc == CashflowKind::OptionEmbeddedCashflow ||
                             kc == CashflowKind::Other;
    // Kinds such as capital flows, which need no terms, still merge without them.
    key.row_serial = !details && unmergeable ? std::optional<std::uint64_t>(serial) : std::nullopt;
    return key;
}

namespace {
// Stable LSD radix sort on the bytes of (major, text rank, leg), least significant first; byte positions
// where every key agrees are skipped. Linear in the number of keys. Reads the keys from `source` (anything
// indexable), and writes only the keys' positions on the last pass.
template <class Source>
std::vector<std::uint32_t> radix_order(const Source& source) {
    using Key = std::remove_cvref_t<decltype(source[0])>;
    constexpr int kDigits = 20;  // 8 bytes of leg, 4 of text rank, 8 of major
    // Digits are numbered from least to most significant: 0 to 7 come from the leg, 8 to 11 from
    // the text rank and 12 to 19 from the major word. The major word therefore dominates the
    // order, as in the comparison sort used for few keys.
    auto digit = [](const Key& k, int d) -> unsigned {
        if (d < 8) return static_cast<unsigned>(k.leg >> (8 * d)) & 0xFF;
        if (d < 12) return static_cast<unsigned>(k.text_rank >> (8 * (d - 8))) & 0xFF;
        return static_cast<unsigned>(k.major >> (8 * (d - 12))) & 0xFF;
    };
    const std::size_t n = source.size();
    std::vector<std::uint32_t> order(n);
    // Only the bytes that differ somewhere take a pass.
    std::uint64_t leg_diff = 0, major_diff = 0;
    std::uint32_t text_diff = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Key& k = source[i];
        // Collects the bits in which some key differs from the first. A byte that stays zero here
        // is equal in all the keys, and a stable pass over it would change nothing.
        leg_diff |= k.leg ^ source[0].leg;
        text_diff |= k.text_rank ^ source[0].text_rank;
        major_diff |= k.major ^ source[0].major;
    }
    std::vector<int> digits;
    for (int d = 0; d < kDigits; ++d) {
        const std::uint64_t diff = d < 8 ? leg_diff >> (8 * d) : d < 12 ? text_diff >> (8 * (d - 8)) : major_diff >> (8 * (d - 12));
        if (diff & 0xFF) digits.push_back(d);
    }
    // All keys are equal, so the original order stands.
    if (digits.empty()) {
        for (std::size_t i = 0; i < n; ++i) order[i] = source[i].position;
        return order;
    }
    // Keys between passes; left uninitialised, every entry is written before it is read.
    std::unique_ptr<Key[]> from, to;
    // The last pass writes positions straight to the result, so one pass needs no buffer, two need
    // one, and three or more need a pair to alternate between.
    if (digits.size() > 1) {
        from.reset(new Key[n]);
        if (digits.size() > 2) to.reset(new Key[n]);
    }
    std::array<std::size_t, 256> counts;
    for (std::size_t p = 0; p < digits.size(); ++p) {
        const int d = digits[p];
        auto pass = [&](auto&& read) {
            counts.fill(0);
            for (std::size_t i = 0; i < n; ++i) ++counts[digit(read(i), d)];
            std::size_t start = 0;
            // Turns counts into start offsets: 2, 0, 3 becomes 0, 2, 2. Each key is then placed at
            // its digit's offset, which advances by one, so equal digits keep their order and the
            // sort stays stable.
            for (auto& x : counts) start += std::exchange(x, start);
            if (p + 1 == digits.size()) {
                for (std::size_t i = 0; i < n; ++i) {
                    const Key& k = read(i);
                    order[counts[digit(k, d)]++] = k.position;
                }
            } else {
                Key* out = p == 0 ? from.get() : to.get();
                for (std::size_t i = 0; i < n; ++i) {
                    const Key& k = read(i);
                    out[counts[digit(k, d)]++] = k;
                }
            }
        };
        if (p == 0) {
            pass([&](std::size_t i) -> const Key& { return source[i]; });
        } else {
            pass([&](std::size_t i) -> const Key& { return from[i]; });
            // The buffer just written becomes the input of the next pass. After the first pass no
            // swap is needed, as that one writes to `from` directly.
            if (p + 1 < digits.size()) std::swap(from, to);
        }
    }
    return order;
}
}  // namespace

// Gives a group's stored terms their total notional and, where flagged, the equivalent rate and
// spread. Notionals of 100 at 4% and 300 at 2% over one year give amounts 4 and 6, so the rate is
// 10 / 400 = 2.5%; for a floating coupon with a fixing of 2%, the spread is 0.5%.
void CashflowCompressor::finish_terms(CashflowGroup& g) {
    using G = CashflowGroup;
    const std::uint32_t coupon = g.coupon();
    if (coupon == G::kNone) return;
    // The function may run again after rows have merged, so the outcome of the earlier run is
    // cleared first. A group that failed on its first row can still succeed on the sums.
    g.flags &= static_cast<std::uint16_t>(~(G::KeepsDetails | (3u << G::kFailureShift)));
    const double notional = notionals_[coupon].total();
    // Notionals of 100 and -100 cancel when netting, and no rate can be derived from zero. The row
    // is still written with its amount, but without terms.
    if (notional == 0.0) return;  // the terms stay in the store, given to no row
    CouponDetails& details = coupons_[coupon];
    details.notional = notional;
    g.flags |= G::KeepsDetails;
    // A failure is only recorded here and becomes an error when write_group() reaches the group,
    // since later rows may still change the sums.
    auto fail = [&g](G::Failure f) { g.flags |= static_cast<std::uint16_t>(f << G::kFailureShift); };
    if (g.has(G::EquivalentRate) || g.has(G::EquivalentSpread)) {
        const double amount = g.amount.total();
        const double tau =
            time::daycounter::year_fraction(details.day_counter, details.accrual_start, details.accrual_end);
        const double interest = tau * notional;
        const double rate = amount / interest;
        // Written as a negated comparison so that a NaN year fraction is rejected along with zero
        // and negative ones.
        if (!(tau > 0.0) || !std::isfinite(interest) || !std::isfinite(rate)) return fail(G::BadAccrual);
        if (g.has(G::EquivalentRate)) details.rate = rate;
        if (g.has(G::EquivalentSpread)) {
            if (!g.has(G::HasFixing)) return fail(G::NoFixing);
            const double spread = rate - std::bit_cast<double>(g.fixing);
            if (!std::isfinite(spread)) return fail(G::NonfiniteSpread);
            details.spread = spread;
        }
    }
}

CashflowCompressor::SortKey CashflowCompressor::sort_key(std::size_t i) const {
    const CashflowGroup& g = groups_[i];
    // Adding 2^31 makes date serials non-negative while keeping their order, so they compare
    // correctly as unsigned: -1 becomes 2147483647 and 0 becomes 2147483648. The date sits above
    // the currency rank and the kind, which take a byte each.
    const auto date = static_cast<std::uint64_t>(static_cast<std::int64_t>(g.payment_date.serial()) + (1ll << 31));
    return {(date << 16) | (std::uint64_t{currency_code_rank()[g.currency.index()]} << 8) | g.kind_case, g.leg_index,
            g.kind_case == CashflowKind::Other ? g.kind_text : 0u, static_cast<std::uint32_t>(i)};
}

// Completes the merged coupon terms and returns the group positions in output order. An empty
// result with `in_order_` set means that the groups are already in that order.
std::vector<std::uint32_t> CashflowCompressor::finish_groups() {
    for (std::uint32_t i : merged_) finish_terms(groups_[i]);
    if (in_order_) return {};
    if (!texts_.empty()) {
        // Ranks of the texts of `Other` kinds in byte order (the texts are distinct).
        std::vector<std::uint32_t> by_text(texts_.size());
        for (std::uint32_t i = 0; i < by_text.size(); ++i) by_text[i] = i;
        std::sort(by_text.begin(), by_text.end(), [this](std::uint32_t a, std::uint32_t b) { return texts_[a] < texts_[b]; });
        std::vector<std::uint32_t> text_rank(texts_.size());
        // Inverts the sorted list. Texts stored as "c", "a", "b" sort to positions 1, 2, 0, which
        // gives them the ranks 2, 0, 1.
        for (std::uint32_t r = 0; r < by_text.size(); ++r) text_rank[by_text[r]] = r;
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            SortKey& k = keys_[i];
            // Until now the field held the text's position in the store. It is overwritten in
            // place, so this step must run only once per set of keys; a second run would treat
            // ranks as positions.
            if ((k.major & 0xFF) == CashflowKind::Other) k.text_rank = text_rank[k.text_rank];
        }
    }
    // Keys are in order of first appearance, and both sorts keep that order among equal keys.
    if (keys_.size() >= 64) return radix_order(keys_);
    std::vector<SortKey> keys;
    for (std::size_t i = 0; i < keys_.size(); ++i) keys.push_back(keys_[i]);
    // The same significance as the radix sort: major, text rank, leg. Both paths must give the
    // same order, whatever the number of groups.
    std::stable_sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
        return std::tie(a.major, a.text_rank, a.leg) < std::tie(b.major, b.text_rank, b.leg);
    });
    std::vector<std::uint32_t> order;
    order.reserve(keys.size());
    for (const SortKey& k : keys) order.push_back(k.position);
    return order;
}

// Writes one group as a row of the output, or returns the failure recorded for its terms before
// adding anything.
Status CashflowCompressor::write_group(const CashflowGroup& g, CashflowsTable& out, std::size_t base) {
    using G = CashflowGroup;
    switch (g.failure()) {
        case G::NoFailure: break;
        case G::BadAccrual: return MVError::invalid_value("Invalid equivalent coupon accrual or interest");
        case G::NoFixing: return MVError::value_not_set("Floating coupon fixing");
        case G::NonfiniteSpread: return MVError::invalid_value("Nonfinite equivalent coupon spread");
    }
    const Strikes s = g.strikes == G::kNone ? Strikes{} : strikes_[g.strikes];
    out.add_cashflow(g.payment_date, g.kind_case == CashflowKind::Other ? CashflowKind::other(texts_[g.kind_text]) : CashflowKind(g.kind_case),
                     g.amount.total(), number(stored(g.flags, G::HasFixing, g.fixing)),
                     std::bit_cast<double>(g.accrual_period), g.currency, number(stored(g.flags, G::HasCaplet, s.caplet)),
                     number(stored(g.flags, G::HasFloorlet, s.floorlet)), g.leg_index);
    // Has to follow add_cashflow(), because it attaches the terms to the row added last. `base` is
    // where this compressor's terms begin in the table's own store.
    if (g.has(G::KeepsDetails)) out.link_last_coupon_details(base + g.coupon());
    return {};
}

Result<CashflowsTable> CashflowCompressor::into_cashflows_table() && {
    // The terms are finished where the rows left them and handed to the table whole; the rows then only
    // point at them.
    const std::vector<std::uint32_t> order = finish_groups();
    CashflowsTable out;
    out.reserve(groups_.size());
    const std::size_t base = out.adopt_coupon_details(std::move(coupons_));
    Status written;
    if (in_order_) {
        // Groups that appeared in output order need no sort.
        for (std::size_t i = 0; i < groups_.size() && written.ok(); ++i) written = write_group(groups_[i], out, base);
    } else {
        // Sorted, the groups are read out of order: each is fetched well ahead of its row.
        constexpr std::size_t kAhead = 8;
        // The loop stops at the first group that fails; the partly filled table is then dropped
        // and the error returned in its place.
        for (std::size_t i = 0; i < order.size() && written.ok(); ++i) {
            if (i + kAhead < order.size()) __builtin_prefetch(&groups_[order[i + kAhead]]);
            written = write_group(groups_[order[i]], out, base);
        }
    }
    // The coupon terms went to the table: nothing more may be added to these groups.
    *this = CashflowCompressor();
    if (!written.ok()) return std::move(written).error();
    return out;
}

}  // namespace marivel::core::cashflowaggregation
