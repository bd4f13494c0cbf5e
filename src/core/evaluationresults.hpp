#pragma once
// What every pricer returns: the scalar measures asked for, sensitivities by input label and the cashflow
// table. All numbers are plain doubles; pricers read the values of their differentiable numbers first.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/coupondetails.hpp"
#include "currencies/currency.hpp"
#include "time/date.hpp"
#include "utils/errors.hpp"

namespace marivel::core::evaluationresults {

using cashflowaggregation::CouponDetails;
using currencies::currency::Currency;
using time::date::Date;

// Labels with the sensitivity of the value to each. The two lists are parallel by intent only.
struct SensitivityMap {
    std::vector<std::string> instrument_keys;
    std::vector<double> exposure;

    SensitivityMap with_instrument_keys(std::vector<std::string> keys) && {
        instrument_keys = std::move(keys);
        return std::move(*this);
    }
    // No length check against the keys.
    SensitivityMap with_exposure(std::vector<double> values) && {
        exposure = std::move(values);
        return std::move(*this);
    }
    // Unique keys (exact text) in first-occurrence order, exposures summed in position order. Entries
    // beyond the shorter list are dropped.
    SensitivityMap aggregate() const;
};

// The kind of a reported cashflow: nine named cases and an open `Other` carrying its own text.
class CashflowKind {
public:
    // The case number is also the sort order.
    enum Case : std::uint8_t {
        FixedRateCoupon,
        FloatingRateCoupon,
        OptionEmbeddedCoupon,
        Redemption,
        Disbursement,
        ConstantAmount,
        OptionEmbeddedCashflow,
        Interest,
        Capital,
        Other,
    };
    static constexpr std::size_t named_count = 9;

    CashflowKind() noexcept : case_(Other) {}
    CashflowKind(Case c) noexcept : case_(c) {}  // NOLINT(implicit): CashflowKind k = CashflowKind::Interest
    CashflowKind(const CashflowKind& other);
    CashflowKind& operator=(const CashflowKind& other);
    CashflowKind(CashflowKind&&) noexcept = default;
    CashflowKind& operator=(CashflowKind&&) noexcept = default;
    static CashflowKind other(std::string text);
    // Exact, case-sensitive match of the nine case names; any other text is an `Other` carrying it.
    static CashflowKind from_text(std::string_view text);

    Case kind_case() const noexcept { return case_; }
    bool is_other() const noexcept { return case_ == Other; }
    // The carried text of `Other`; empty for the named cases.
    const std::string& text() const noexcept { return text_ ? *text_ : empty_text(); }

    static std::string_view case_name(Case c) noexcept;
    // The case name, or the carried text of `Other`.
    std::string_view as_str() const noexcept { return case_ == Other ? std::string_view(text()) : case_name(case_); }
    std::string to_string() const { return std::string(as_str()); }

    friend bool operator==(const CashflowKind& a, const CashflowKind& b) noexcept {
        return a.case_ == b.case_ && a.text() == b.text();
    }
    // By case; two `Other` kinds by the bytes of their texts, a proper prefix first.
    friend std::strong_ordering operator<=>(const CashflowKind& a, const CashflowKind& b) noexcept;
    std::size_t hash() const noexcept;

private:
    static const std::string& empty_text() noexcept;

    Case case_;
    // Boxed so that a table's kind column costs 16 bytes a row; set only for an `Other` with a text.
    std::unique_ptr<std::string> text_;
};

// Coupon details by position, kept in fixed-size chunks once past the first: appending never moves what is
// stored, so a large store is written once, and a small one (a single trade's table) stays small.
class CouponDetailsStore {
public:
    static constexpr std::size_t kShift = 10;
    static constexpr std::size_t kChunk = std::size_t{1} << kShift;

    std::size_t size() const noexcept { return size_; }
    CouponDetails& operator[](std::size_t i) noexcept { return chunks_[i >> kShift][i & (kChunk - 1)]; }
    const CouponDetails& operator[](std::size_t i) const noexcept { return chunks_[i >> kShift][i & (kChunk - 1)]; }
    CouponDetails& push_back(CouponDetails d);
    // Room for `n` entries in all; chunks past the first are reserved whole anyway.
    void reserve(std::size_t n);

private:
    std::vector<std::vector<CouponDetails>> chunks_;  // all full but the last
    std::size_t size_ = 0;
};

// Column-wise table; every column always has one entry per row, rows in the order they were added.
class CashflowsTable {
public:
    void add_cashflow(Date payment_date, CashflowKind kind, double amount, std::optional<double> fixing,
                      double accrual_period, Currency currency, std::optional<double> caplet_strike,
                      std::optional<double> floorlet_strike, std::uint64_t leg_index);
    // Replaces the details of the last row; on an empty table the details are dropped.
    void set_last_coupon_details(CouponDetails details);
    // Takes the entries of `store` over as details not yet given to any row, without copying them when the
    // table has none of its own yet, and returns the position of the store's first entry in the table.
    // For builders that make the details before the rows.
    std::size_t adopt_coupon_details(CouponDetailsStore&& store);
    // Gives the last row the adopted details at `position`. Each adopted position goes to at most one row,
    // since replacing a row's details replaces them in place. Ignored on an empty table, or for a position
    // the table does not hold.
    void link_last_coupon_details(std::size_t position);

    std::size_t size() const noexcept { return payment_date_.size(); }
    bool empty() const noexcept { return payment_date_.empty(); }
    // Room for `rows` rows, `detail_rows` of them with coupon details.
    void reserve(std::size_t rows, std::size_t detail_rows = 0);

    const std::vector<Date>& payment_date() const noexcept { return payment_date_; }
    const std::vector<CashflowKind>& kind() const noexcept { return kind_; }
    const std::vector<double>& amount() const noexcept { return amount_; }
    const std::vector<std::optional<double>>& fixing() const noexcept { return fixing_; }
    const std::vector<double>& accrual_period() const noexcept { return accrual_period_; }
    const std::vector<Currency>& currency() const noexcept { return currency_; }
    const std::vector<std::optional<double>>& caplet_strike() const noexcept { return caplet_strike_; }
    const std::vector<std::optional<double>>& floorlet_strike() const noexcept { return floorlet_strike_; }
    const std::vector<std::uint64_t>& leg_index() const noexcept { return leg_index_; }
    // The coupon details of a row, or null. Stored apart, so rows without details cost four bytes.
    const CouponDetails* coupon_details(std::size_t row) const noexcept {
        const std::uint32_t at = details_at_[row];
        return at == kNoDetails ? nullptr : &details_[at];
    }

private:
    std::vector<Date> payment_date_;
    std::vector<CashflowKind> kind_;
    std::vector<double> amount_;
    std::vector<std::optional<double>> fixing_;
    std::vector<double> accrual_period_;
    std::vector<Currency> currency_;
    std::vector<std::optional<double>> caplet_strike_;
    std::vector<std::optional<double>> floorlet_strike_;
    std::vector<std::uint64_t> leg_index_;
    static constexpr std::uint32_t kNoDetails = 0xFFFFFFFFu;
    std::vector<std::uint32_t> details_at_;  // per row: position in details_, or kNoDetails
    CouponDetailsStore details_;  // may hold adopted entries that no row uses
};

// The answer of one pricer for one trade or portfolio. A pricer starts it with the identifier and the
// evaluation date and fills the fields of the requests it serves.
struct EvaluationResults {
    std::string identifier;
    Date evaluation_date;
    std::optional<double> price;
    std::optional<double> yield_to_maturity;
    std::optional<double> modified_duration;
    std::optional<double> z_spread;
    std::optional<double> oas;
    std::optional<double> fair_rate;
    std::optional<SensitivityMap> sensitivities;
    std::optional<CashflowsTable> cashflows;

    EvaluationResults(std::string identifier_, Date evaluation_date_)
        : identifier(std::move(identifier_)), evaluation_date(evaluation_date_) {}

    EvaluationResults with_sensitivities(SensitivityMap map) && {
        sensitivities = std::move(map);
        return std::move(*this);
    }
    EvaluationResults with_cashflows(CashflowsTable table) && {
        cashflows = std::move(table);
        return std::move(*this);
    }
};

// Every number the results answer (the scalar measures and the sensitivities) is finite, else the invalid value
// naming the trade and the measure ("trade S1: value is not finite (inf)"): finite terms near the edge of the
// double range can still overflow on the way. Cashflow tables are not read, where NaN marks an amount not known.
Status check_finite(const EvaluationResults& results);

}  // namespace marivel::core::evaluationresults

template <>
struct std::hash<marivel::core::evaluationresults::CashflowKind> {
    std::size_t operator()(const marivel::core::evaluationresults::CashflowKind& k) const noexcept {
        return k.hash();
    }
};
