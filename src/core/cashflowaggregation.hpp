#pragma once
// Merging the cashflow tables of many trades into one compressed table. Rows that describe the same
// payment become one row; coupons that differ only in their fixed rate, or only in a simple spread, become
// one coupon with a notional-weighted equivalent rate or spread.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/coupondetails.hpp"
#include "core/evaluationresults.hpp"
#include "currencies/currency.hpp"
#include "math/compensatedsum.hpp"
#include "utils/errors.hpp"

namespace marivel::core::cashflowaggregation {

using currencies::currency::Currency;
using evaluationresults::CashflowKind;
using evaluationresults::CashflowsTable;
using math::compensatedsum::CompensatedSum;

// The coupon terms that must agree for two coupon rows to merge: the details without their notional,
// numbers as exact bit patterns (0.0 and -0.0 differ; a NaN equals only the same NaN).
struct CouponIdentity {
    Date accrual_start;
    Date accrual_end;
    std::optional<MarketIndex> market_index;
    std::optional<MarketIndex> forward_index;
    DayCounter day_counter = DayCounter::Actual360;
    std::optional<RateDefinition> rate_definition;
    std::optional<OvernightCouponConventions> overnight_conventions;
    std::optional<PayoffOps> payoff;
    std::optional<std::uint64_t> rate;
    std::optional<std::uint64_t> spread;

    // The identity of some details; the rate (spread) is left out when `keep_rate` (`keep_spread`) is false,
    // so that coupons differing only there share it.
    static CouponIdentity of(const CouponDetails& details, bool keep_rate, bool keep_spread);

    friend bool operator==(const CouponIdentity&, const CouponIdentity&) = default;
    std::size_t hash() const noexcept;
};

// The merge key of one cashflow row.
struct CashflowIdentity {
    Date payment_date;
    Currency currency;
    CashflowKind kind;  // after the netting rule
    std::uint64_t leg_index = 0;
    std::optional<bool> side;  // true for the paying side; absent when netting
    std::optional<CouponIdentity> coupon;
    std::optional<std::uint64_t> fixing;
    std::uint64_t accrual_period = 0;
    std::optional<std::uint64_t> caplet_strike;
    std::optional<std::uint64_t> floorlet_strike;
    std::optional<std::uint64_t> row_serial;  // set on rows that must never merge

    friend bool operator==(const CashflowIdentity&, const CashflowIdentity&) = default;
    std::size_t hash() const noexcept;
};

class CashflowCompressor {
public:
    CashflowCompressor();
    CashflowCompressor(CashflowCompressor&&) noexcept = default;
    CashflowCompressor& operator=(CashflowCompressor&&) noexcept = default;

    // Adds every row, in row order, to its group: one hash lookup per row, and a group appended when the
    // row is new. A failed sum ends the call; the caller then abandons the compressor.
    Status accumulate_cashflows(const CashflowsTable& table, bool net);
    // The groups sorted stably by payment date, currency code, kind and leg index, one row each. The
    // compressor is left empty.
    Result<CashflowsTable> into_cashflows_table() &&;

    std::uint64_t rows_seen() const noexcept { return rows_seen_; }
    std::size_t group_count() const noexcept { return groups_.size(); }
    // The key of a group (groups in order of first appearance) and its running sums.
    CashflowIdentity group_identity(std::size_t group) const;
    const CompensatedSum& group_amount(std::size_t group) const { return groups_[group].amount; }
    // Zero for a group without coupon details.
    CompensatedSum group_notional(std::size_t group) const;
    // The hash the group's rows are filed under, made as for a row: that of its identity (std::hash<CashflowIdentity>).
    std::uint64_t group_hash(std::size_t group) const;

private:
    // Grows by fixed-size chunks: nothing is moved or touched twice however many groups there are.
    template <class T>
    class Chunked {
    public:
        static constexpr std::size_t kShift = 12;
        static constexpr std::size_t kChunk = std::size_t{1} << kShift;
        std::size_t size() const noexcept { return size_; }
        T& operator[](std::size_t i) { return chunks_[i >> kShift][i & (kChunk - 1)]; }
        const T& operator[](std::size_t i) const { return chunks_[i >> kShift][i & (kChunk - 1)]; }
        T& emplace_back() {
            if ((size_ & (kChunk - 1)) == 0) chunks_.emplace_back().reserve(kChunk);  // untouched until used
            ++size_;
            return chunks_.back().emplace_back();
        }

    private:
        std::vector<std::vector<T>> chunks_;
        std::size_t size_ = 0;
    };

    // One output row in the making, one cache line: the identity's fields packed, the coupon terms (and the
    // notional sum) kept beside it by position, the rarer parts (an `Other` kind's text, strikes) by index. The
    // first row's fixing, strikes and accrual period are the stored bit patterns read back; a rate or spread
    // kept out of the identity is never written (it is recomputed, or the details are dropped with a zero
    // notional), so it is not kept.
    struct alignas(64) CashflowGroup {
        static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
        enum Flag : std::uint16_t {
            HasSide = 1, Paying = 2, HasFixing = 4, HasCaplet = 8, HasFloorlet = 16, HasSerial = 32,
            EquivalentRate = 64, EquivalentSpread = 128,
            KeepsDetails = 256,  // finished terms with a nonzero notional go with the row
            Merged = 2048,       // rows joined after the first: the terms must be finished again
        };
        // Set when the terms are finished: why the group's row cannot be written (0: it can).
        static constexpr unsigned kFailureShift = 9;
        enum Failure : std::uint16_t { NoFailure = 0, BadAccrual = 1, NoFixing = 2, NonfiniteSpread = 3 };
        Failure failure() const noexcept { return static_cast<Failure>((flags >> kFailureShift) & 3u); }
        CompensatedSum amount;
        std::uint64_t fixing = 0;
        std::uint64_t accrual_period = 0;
        std::uint64_t leg_index = 0;
        // The serial of a row that never merges (such a row has no coupon terms), else the position in coupons_
        // (kNone without terms).
        std::uint64_t serial_or_coupon = kNone;
        Date payment_date;
        std::uint32_t kind_text = kNone;  // position in texts_ for an `Other` kind
        std::uint32_t strikes = kNone;    // position in strikes_ when a strike is set
        Currency currency;
        CashflowKind::Case kind_case = CashflowKind::Other;
        std::uint16_t flags = 0;

        bool has(Flag f) const noexcept { return (flags & f) != 0; }
        std::uint32_t coupon() const noexcept {
            return has(HasSerial) ? kNone : static_cast<std::uint32_t>(serial_or_coupon);
        }
    };
    struct Strikes {
        std::uint64_t caplet = 0;
        std::uint64_t floorlet = 0;
    };
    struct Slot {
        std::uint32_t tag = 0;       // high half of the group's hash; its top bits are the home slot
        std::uint32_t position = 0;  // position in groups_ plus one; 0 marks a free slot
    };
    // The output order: payment date, currency code, kind (an `Other` by its text), leg index.
    struct SortKey {
        std::uint64_t major;  // date, currency rank, kind case
        std::uint64_t leg;
        std::uint32_t text_rank;  // the text's position in texts_ until the texts are ranked
        std::uint32_t position;  // in groups_
    };
    // The positions of the groups in output order (none when they appeared in it); the terms of merged groups
    // are finished again.
    std::vector<std::uint32_t> finish_groups();
    // Writes g's notional sum, and an equivalent rate or spread, into its coupon terms, as if no more rows
    // came. Done as a group is made, while its terms are at hand, and again for a group rows joined later.
    void finish_terms(CashflowGroup& g);
    struct RowKey;  // a table row seen as its key, without copying
    static RowKey row_key(const CashflowsTable& table, std::size_t i, bool net, std::uint64_t serial);
    bool matches(const CashflowGroup& g, const RowKey& k) const;
    CashflowGroup& add_group(const RowKey& k);
    SortKey sort_key(std::size_t group) const;
    // Whether a new group of key k sorts strictly before group g in the output.
    bool comes_before(const RowKey& k, const CashflowGroup& g) const;
    // Adds g's row to out, whose coupon details at `base` on are this compressor's finished coupons_.
    Status write_group(const CashflowGroup& g, CashflowsTable& out, std::size_t base);
    std::uint32_t intern_text(std::string_view text);
    void grow();
    static std::size_t home(std::uint64_t hash, unsigned bits) noexcept { return hash >> (64 - bits); }

    Chunked<CashflowGroup> groups_;
    // The coupon terms of the groups whose rows have details, a rate (spread) kept out of the identity left
    // unset until finished (compared as unset); handed whole to the output table.
    evaluationresults::CouponDetailsStore coupons_;
    Chunked<CompensatedSum> notionals_;  // beside coupons_: the sum of the rows' notionals
    std::vector<Strikes> strikes_;
    // Texts of `Other` kinds, each once.
    std::vector<std::string> texts_;
    std::vector<std::uint32_t> text_index_;  // open addressing over texts_, position plus one; 0 is free
    // Sort keys, made as the groups are once the groups stop arriving in output order.
    Chunked<SortKey> keys_;
    std::vector<std::uint32_t> merged_;  // groups with coupon terms that a later row joined
    // Memory for a large slot table: asks the system for huge pages, since lookups land on random pages and
    // would otherwise miss the address-translation cache on nearly every row.
    template <class T>
    struct SlotAllocator {
        using value_type = T;
        SlotAllocator() = default;
        template <class U>
        SlotAllocator(const SlotAllocator<U>&) noexcept {}
        T* allocate(std::size_t n);
        void deallocate(T* p, std::size_t n) noexcept;
        friend bool operator==(const SlotAllocator&, const SlotAllocator&) { return true; }
    };
    unsigned slot_bits_ = 4;  // the slot table has 2^slot_bits_ slots
    std::vector<Slot, SlotAllocator<Slot>> slots_;  // open addressing, linear probing, power-of-two size,
                                                    // at most half full
    std::size_t filed_ = 0;  // groups in the slot table (rows that can never merge are not filed)
    std::uint64_t rows_seen_ = 0;
    bool in_order_ = true;  // every group so far appeared in output order
};

// Netting off: rows of opposite sides stay apart.
class GrossCashflowAggregator {
public:
    Status accumulate_cashflows(const CashflowsTable& table) { return compressor_.accumulate_cashflows(table, false); }
    Result<CashflowsTable> into_cashflows_table() && { return std::move(compressor_).into_cashflows_table(); }

private:
    CashflowCompressor compressor_;
};

// Netting on: sides are ignored and redemptions and disbursements become capital.
class NetCashflowAggregator {
public:
    Status accumulate_cashflows(const CashflowsTable& table) { return compressor_.accumulate_cashflows(table, true); }
    Result<CashflowsTable> into_cashflows_table() && { return std::move(compressor_).into_cashflows_table(); }

private:
    CashflowCompressor compressor_;
};

// Any number of accumulate_cashflows, then one into_cashflows_table.
template <class A>
concept CashflowAggregator = requires(A a, const CashflowsTable& t) {
    { a.accumulate_cashflows(t) } -> std::same_as<Status>;
    { std::move(a).into_cashflows_table() } -> std::same_as<Result<CashflowsTable>>;
};
static_assert(CashflowAggregator<GrossCashflowAggregator> && CashflowAggregator<NetCashflowAggregator>);

}  // namespace marivel::core::cashflowaggregation

template <>
struct std::hash<marivel::core::cashflowaggregation::CouponIdentity> {
    std::size_t operator()(const marivel::core::cashflowaggregation::CouponIdentity& c) const noexcept {
        return c.hash();
    }
};
template <>
struct std::hash<marivel::core::cashflowaggregation::CashflowIdentity> {
    std::size_t operator()(const marivel::core::cashflowaggregation::CashflowIdentity& c) const noexcept {
        return c.hash();
    }
};
