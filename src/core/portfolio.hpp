#pragma once
// Portfolios of trades valued together: the accumulation of the members' results into the portfolio's
// own results, and the summary of any cashflow table by payment date and currency.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cashflowaggregation.hpp"
#include "core/evaluationresults.hpp"
#include "core/request.hpp"
#include "currencies/currency.hpp"
#include "math/compensatedsum.hpp"
#include "time/date.hpp"
#include "utils/errors.hpp"
#include "utils/unicode_trim.hpp"

namespace marivel::core::portfolio {

using cashflowaggregation::GrossCashflowAggregator;
using currencies::currency::Currency;
using evaluationresults::CashflowsTable;
using evaluationresults::EvaluationResults;
using math::compensatedsum::CompensatedSum;
using request::Request;
using time::date::Date;

// An identifier and a non-empty list of member trades, in the given order.
template <class Trade>
class Portfolio {
public:
    // The identifier is stored as given, surrounding white space included; only its emptiness after a
    // Unicode trim is checked.
    static Result<Portfolio> new_(std::string identifier, std::vector<Trade> trades) {
        if (utils::text::trim_unicode(identifier).empty())
            return MVError::invalid_value("A portfolio requires an identifier");
        if (trades.empty()) return MVError::invalid_value("A portfolio requires at least one trade");
        return Portfolio(std::move(identifier), std::move(trades));
    }

    const std::string& identifier() const noexcept { return identifier_; }
    const std::vector<Trade>& trades() const noexcept { return trades_; }

private:
    Portfolio(std::string identifier, std::vector<Trade> trades)
        : identifier_(std::move(identifier)), trades_(std::move(trades)) {}

    std::string identifier_;
    std::vector<Trade> trades_;
};

// Adds up the values, sensitivities and cashflows of the members of one portfolio. Only Value,
// Sensitivities and Cashflows are aggregated; a request one member leaves unanswered is dropped for all.
class PortfolioAccumulator {
public:
    PortfolioAccumulator(const std::vector<Request>& requests, GrossCashflowAggregator cashflow_aggregator);

    // One member's results; all members must share one evaluation date.
    Status accumulate_results(const EvaluationResults& results);
    Result<EvaluationResults> into_evaluation_results(std::string identifier) &&;

    const std::vector<Request>& requests() const noexcept { return requests_; }
    bool is_missing(const Request& r) const;
    const std::optional<Date>& evaluation_date() const noexcept { return evaluation_date_; }

private:
    bool served_and_answered(const Request& r) const;

    std::vector<Request> requests_;
    GrossCashflowAggregator cashflow_aggregator_;
    std::vector<Request> missing_requests_;  // at most three entries
    CompensatedSum value_;
    std::map<std::string, CompensatedSum, std::less<>> sensitivities_;  // byte order of the keys
    std::optional<Date> evaluation_date_;
};

// Signed sums of one payment date and currency.
struct CashflowSums {
    CompensatedSum interest;
    CompensatedSum capital;
    CompensatedSum other;
    Currency currency;
};

// One row of a cashflow summary.
struct PortfolioCashflowForecast {
    Date payment_date;
    Currency currency;
    double interest = 0.0;
    double capital = 0.0;
    double other = 0.0;

    double total() const { return interest + capital + other; }
};

// Payments per date and currency (dates ascending, then currency codes in byte order), split into interest,
// capital and other flows by kind. Amounts count at their payment dates as they stand.
Result<std::vector<PortfolioCashflowForecast>> summarize_cashflows(const CashflowsTable& table);

}  // namespace marivel::core::portfolio
