#pragma once
// Merging the cashflow tables of many trades into one compressed table. Rows that describe the same
// payment become one row; coupons that differ only in their fixed rate, or only in a simple spread, become
// one coupon with a notional-weighted equivalent rate or spread.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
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

// One output row in the making. The first row's fixing, strikes, accrual period and coupon terms are the
// identity's bit patterns read back; the rate or spread a flag keeps out of the identity is never written
// (it is recomputed, or the details are dropped with a zero notional), so it is not kept.
struct CashflowGroup {
    CashflowIdentity identity;
    CompensatedSum amount;
    CompensatedSum notional;
    bool equivalent_rate = false;
    bool equivalent_spread = false;
};

class CashflowCompressor {
public:
    CashflowCompressor();
    CashflowCompressor(CashflowCompressor&&) noexcept = default;
    CashflowCompressor& operator=(CashflowCompressor&&) noexcept = default;

    // Adds every row, in row order, to its group: one hash lookup per row. A failed sum ends the call;
    // the caller then abandons the compressor.
    Status accumulate_cashflows(const CashflowsTable& table, bool net);
    // The groups sorted stably by payment date, currency code, kind and leg index, one row each.
    Result<CashflowsTable> into_cashflows_table() &&;

    std::uint64_t rows_seen() const noexcept { return rows_seen_; }
    const std::vector<CashflowGroup>& groups() const noexcept { return groups_; }

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::uint64_t position = 0;  // position in groups_ plus one; 0 marks a free slot
    };
    void grow();

    std::vector<CashflowGroup> groups_;
    std::vector<Slot> slots_;  // open addressing, linear probing, power-of-two size
    std::uint64_t rows_seen_ = 0;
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
