/*
 * Builds and checks the results of an evaluation: sensitivities summed by key, a cashflow table
 * stored column by column, and a last test for numbers that are not finite. A cashflow row is
 * appended first, and its coupon details are attached afterwards, always to the last row. They are
 * either handed over directly, or adopted in bulk from a separate store and then linked by
 * position. Rows refer to details by index, so a row without a coupon costs only a marker.
 * Cashflow kinds convert from text and carry an ordering and a hash.
 */
#include "core/evaluationresults.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "utils/format.hpp"

namespace marivel::core::evaluationresults {

namespace {
// Indexed by the numeric value of Case, so the order here must follow the enumerators: from_text
// casts an index straight to a Case, and case_name does the reverse.
constexpr std::array<std::string_view, CashflowKind::named_count> kCaseNames = {
    "FixedRateCoupon", "FloatingRateCoupon", "OptionEmbeddedCoupon", "Redemption", "Disbursement",
    "ConstantAmount",  "OptionEmbeddedCashflow", "Interest",         "Capital"};
}  // namespace

// Sums exposures that share a key, keeping keys in order of first appearance. Entries past the
// shorter of the two vectors are dropped.
SensitivityMap SensitivityMap::aggregate() const {
    const std::size_t n = std::min(instrument_keys.size(), exposure.size());
    SensitivityMap out;
    out.instrument_keys.reserve(n);
    out.exposure.reserve(n);
    // Open addressing over positions in `out`, at most half full: one allocation for the index, however many
    // keys (a node-based map allocates once per key, which a portfolio pays once per member).
    std::size_t size = 16;
    while (size < 2 * n) size *= 2;
    // With n = 20 the size doubles from 16 to 64. It must stay a power of two for the mask to
    // work, and the spare slots guarantee that probing ends.
    std::vector<std::size_t> slots(size, 0);  // position in `out` plus one; 0 is free
    const std::size_t mask = size - 1;
    const std::hash<std::string_view> hash;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& key = instrument_keys[i];
        std::size_t s = hash(key) & mask;
        while (slots[s] != 0 && out.instrument_keys[slots[s] - 1] != key) s = (s + 1) & mask;
        if (slots[s] == 0) {
            out.instrument_keys.push_back(key);
            out.exposure.push_back(0.0);
            slots[s] = out.instrument_keys.size();
        }
        out.exposure[slots[s] - 1] += exposure[i];
    }
    return out;
}

CashflowKind::CashflowKind(const CashflowKind& other)
    : case_(other.case_), text_(other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr) {}

// The copy is completed before it is moved in, so a failed allocation leaves this kind unchanged.
CashflowKind& CashflowKind::operator=(const CashflowKind& other) {
    if (this != &other) *this = CashflowKind(other);
    return *this;
}

const std::string& CashflowKind::empty_text() noexcept {
    static const std::string empty;
    return empty;
}

CashflowKind CashflowKind::other(std::string text) {
    CashflowKind k;
    // An empty text allocates nothing and leaves text_ null.
    if (!text.empty()) k.text_ = std::make_unique<std::string>(std::move(text));
    return k;
}

// The match is exact and case-sensitive: "Redemption" is found at index 3, while an unlisted
// spelling is kept verbatim through other().
CashflowKind CashflowKind::from_text(std::string_view text) {
    for (std::size_t i = 0; i < kCaseNames.size(); ++i)
        if (kCaseNames[i] == text) return CashflowKind(static_cast<Case>(i));
    return other(std::string(text));
}

std::string_view CashflowKind::case_name(Case c) noexcept {
    return c < named_count ? kCaseNames[c] : std::string_view("Other");
}

std::strong_ordering operator<=>(const CashflowKind& a, const CashflowKind& b) noexcept {
    if (a.case_ != b.case_) return a.case_ <=> b.case_;
    // std::string compares through char_traits<char>, which orders bytes as unsigned values.
    const int c = a.text().compare(b.text());
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

std::size_t CashflowKind::hash() const noexcept {
    std::size_t h = static_cast<std::size_t>(case_) * 0x9E3779B97F4A7C15ull;
    // Only Other mixes its text in; for a named case the case alone decides the hash.
    if (case_ == Other) h ^= std::hash<std::string>{}(text()) + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
    return h;
}

// Every column grows by one entry, so one index addresses the same row in all of them. The row
// starts without details.
void CashflowsTable::add_cashflow(Date payment_date, CashflowKind kind, double amount, std::optional<double> fixing,
                                  double accrual_period, Currency currency, std::optional<double> caplet_strike,
                                  std::optional<double> floorlet_strike, std::uint64_t leg_index) {
    payment_date_.push_back(payment_date);
    kind_.push_back(std::move(kind));
    amount_.push_back(amount);
    fixing_.push_back(fixing);
    accrual_period_.push_back(accrual_period);
    currency_.push_back(currency);
    caplet_strike_.push_back(caplet_strike);
    floorlet_strike_.push_back(floorlet_strike);
    leg_index_.push_back(leg_index);
    details_at_.push_back(kNoDetails);
}

// Does nothing on an empty table. A row that already has details gets them overwritten in place,
// which any other row linked to the same position also sees.
void CashflowsTable::set_last_coupon_details(CouponDetails details) {
    if (details_at_.empty()) return;
    std::uint32_t& at = details_at_.back();
    if (at != kNoDetails) {
        details_[at] = std::move(details);
        return;
    }
    // Taken before the push, so the old size is the new record's position.
    at = static_cast<std::uint32_t>(details_.size());
    details_.push_back(std::move(details));
}

// A new chunk opens only when the last is full, so only the last can be partly filled. The
// returned reference may dangle once the first chunk regrows.
CouponDetails& CouponDetailsStore::push_back(CouponDetails d) {
    if (chunks_.empty() || chunks_.back().size() == kChunk) {
        chunks_.emplace_back();
        // The first chunk grows as needed; later ones are filled whole, so they are reserved whole.
        if (chunks_.size() > 1) chunks_.back().reserve(kChunk);
    }
    ++size_;
    return chunks_.back().emplace_back(std::move(d));
}

// Only the first chunk is affected, capped at kChunk; with more chunks present this does nothing.
void CouponDetailsStore::reserve(std::size_t n) {
    if (chunks_.empty()) chunks_.emplace_back();
    if (chunks_.size() == 1) chunks_.front().reserve(std::min(n, kChunk));
}

// Returns the offset to add to the store's own positions: with 5 records already held, its record
// 2 lands at 7. No row refers to the records until link_last_coupon_details is called.
std::size_t CashflowsTable::adopt_coupon_details(CouponDetailsStore&& store) {
    const std::size_t base = details_.size();
    if (base == 0) {
        details_ = std::move(store);
    } else {
        for (std::size_t i = 0; i < store.size(); ++i) details_.push_back(std::move(store[i]));
    }
    // The element-wise branch leaves moved-from records behind, so the caller's store is reset to
    // empty.
    store = CouponDetailsStore();
    return base;
}

// The store must be adopted first, since a position outside details_ is ignored and the row keeps
// what it had.
void CashflowsTable::link_last_coupon_details(std::size_t position) {
    if (details_at_.empty() || position >= details_.size()) return;
    details_at_.back() = static_cast<std::uint32_t>(position);
}

void CashflowsTable::reserve(std::size_t rows, std::size_t detail_rows) {
    payment_date_.reserve(rows);
    kind_.reserve(rows);
    amount_.reserve(rows);
    fixing_.reserve(rows);
    accrual_period_.reserve(rows);
    currency_.reserve(rows);
    caplet_strike_.reserve(rows);
    floorlet_strike_.reserve(rows);
    leg_index_.reserve(rows);
    details_at_.reserve(rows);
    details_.reserve(detail_rows);
}

// Reports the first failure, measures before sensitivities; a measure that is absent passes.
Status check_finite(const EvaluationResults& results) {
    const std::pair<const char*, const std::optional<double>*> measures[] = {
        {"value", &results.price},
        {"yield to maturity", &results.yield_to_maturity},
        {"modified duration", &results.modified_duration},
        {"Z-spread", &results.z_spread},
        {"OAS", &results.oas},
        {"fair rate", &results.fair_rate},
    };
    for (const auto& [name, measure] : measures)
        if (*measure && !std::isfinite(**measure))
            return MVError::invalid_value(format("trade {}: {} is not finite ({})", results.identifier, name, **measure));
    if (results.sensitivities) {
        const SensitivityMap& s = *results.sensitivities;
        // Runs over every exposure, even those without a key, which aggregate would drop.
        for (std::size_t i = 0; i < s.exposure.size(); ++i)
            if (!std::isfinite(s.exposure[i]))
                return MVError::invalid_value(
                    format("trade {}: the sensitivity to {} is not finite ({})", results.identifier,
                           i < s.instrument_keys.size() ? s.instrument_keys[i] : std::string("an unlabelled input"),
                           s.exposure[i]));
    }
    return {};
}

}  // namespace marivel::core::evaluationresults
