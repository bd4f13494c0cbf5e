/*
 * Folds the results of many portfolio members into one result, and separately sums a cashflow
 * table by payment date and currency. The accumulator is built with the wanted requests, fed one
 * member at a time, then consumed to give the total. Running sums, the evaluation date set by the
 * first member and the list of requests some member could not answer are shared between these
 * steps. A request on that list is left out of the final result, so a total never covers only part
 * of the members.
 */
#include "core/portfolio.hpp"

#include <algorithm>
#include <utility>

#include "utils/backgroundrelease.hpp"

namespace marivel::core::portfolio {

using evaluationresults::CashflowKind;
using evaluationresults::SensitivityMap;
using request::RequestKind;

// Requests of other kinds are dropped silently. Repeats are dropped too, since each kept request
// adds every member's figures once: Value listed twice would double the price.
PortfolioAccumulator::PortfolioAccumulator(const std::vector<Request>& requests,
                                           GrossCashflowAggregator cashflow_aggregator)
    : cashflow_aggregator_(std::move(cashflow_aggregator)) {
    for (const Request& r : requests) {
        const RequestKind k = r.kind();
        if (k != RequestKind::Value && k != RequestKind::Sensitivities && k != RequestKind::Cashflows) continue;
        if (std::find(requests_.begin(), requests_.end(), r) == requests_.end()) requests_.push_back(r);
    }
}

bool PortfolioAccumulator::is_missing(const Request& r) const {
    return std::find(missing_requests_.begin(), missing_requests_.end(), r) != missing_requests_.end();
}

bool PortfolioAccumulator::served_and_answered(const Request& r) const {
    return std::find(requests_.begin(), requests_.end(), r) != requests_.end() && !is_missing(r);
}

// An error return undoes nothing: the date, the missing marks and the sums already added stay, so
// the accumulator then holds part of this member.
Status PortfolioAccumulator::accumulate_results(const EvaluationResults& results) {
    if (!evaluation_date_) evaluation_date_ = results.evaluation_date;
    else if (*evaluation_date_ != results.evaluation_date)
        return MVError::invalid_value("Portfolio members have different evaluation dates");

    for (const Request& r : requests_) {
        // Missing is permanent. With member prices 10, none and 5, the second marks Value missing,
        // the third is skipped, and the 10 already summed is never reported.
        if (is_missing(r)) continue;
        switch (r.kind()) {
            case RequestKind::Value:
                if (!results.price) missing_requests_.push_back(r);
                else MV_CHECK(value_.add(*results.price));
                break;
            case RequestKind::Sensitivities: {
                if (!results.sensitivities) {
                    missing_requests_.push_back(r);
                    break;
                }
                const SensitivityMap& s = *results.sensitivities;
                // The loop below indexes both lists by the same position, so unequal lengths must
                // be refused before it starts.
                if (s.instrument_keys.size() != s.exposure.size())
                    return MVError::invalid_value("Mismatched sensitivity keys and values");
                for (std::size_t i = 0; i < s.instrument_keys.size(); ++i) {
                    const std::string& key = s.instrument_keys[i];
                    auto it = sensitivities_.find(key);
                    // A key starts its sum when first met, and a member lacking it adds nothing:
                    // {X: 2, Y: 1} and {X: 3} give X 5 and Y 1.
                    if (it == sensitivities_.end()) it = sensitivities_.emplace(key, CompensatedSum{}).first;
                    MV_CHECK(it->second.add(s.exposure[i]));
                }
                break;
            }
            case RequestKind::Cashflows:
                if (!results.cashflows) missing_requests_.push_back(r);
                else MV_CHECK(cashflow_aggregator_.accumulate_cashflows(*results.cashflows));
                break;
            default: break;
        }
    }
    return {};
}

// Needs at least one accumulated member, as the date comes from there. It moves the cashflow
// aggregator out, so the accumulator is spent afterwards.
Result<EvaluationResults> PortfolioAccumulator::into_evaluation_results(std::string identifier) && {
    if (!evaluation_date_) return MVError::value_not_set("Portfolio evaluation date");
    EvaluationResults out(std::move(identifier), *evaluation_date_);
    if (served_and_answered(Request::value())) out.price = value_.total();
    if (served_and_answered(Request::sensitivities())) {
        std::vector<std::string> keys;
        std::vector<double> exposure;
        keys.reserve(sensitivities_.size());
        exposure.reserve(sensitivities_.size());
        // Key and exposure are appended together, which keeps the two lists aligned by position.
        for (auto& [key, sum] : sensitivities_) {
            keys.push_back(key);
            exposure.push_back(sum.total());
        }
        out = std::move(out).with_sensitivities(
            SensitivityMap().with_instrument_keys(std::move(keys)).with_exposure(std::move(exposure)));
    }
    if (served_and_answered(Request::cashflows())) {
        MV_TRY(CashflowsTable table, std::move(cashflow_aggregator_).into_cashflows_table());
        out = std::move(out).with_cashflows(std::move(table));
    }
    return out;
}

Result<std::vector<PortfolioCashflowForecast>> summarize_cashflows(const CashflowsTable& table) {
    // Codes are static texts, so the views stay valid; string_view orders bytes as unsigned values.
    std::map<std::pair<Date, std::string_view>, CashflowSums> sums;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (utils::cancellation::stop_requested()) {
            utils::cancellation::release_elsewhere(sums);
            return utils::cancellation::cancelled();
        }
        const Currency ccy = table.currency()[i];
        auto [it, fresh] = sums.try_emplace({table.payment_date()[i], ccy.as_str()});
        // The map key holds only the code's text, while the forecast needs the Currency itself.
        if (fresh) it->second.currency = ccy;
        CashflowSums& s = it->second;
        const double amount = table.amount()[i];
        // Rows sharing a date and currency meet in one entry: Interest 3, FixedRateCoupon 2 and
        // Redemption 100 give interest 5 and capital 100.
        switch (table.kind()[i].kind_case()) {
            case CashflowKind::FixedRateCoupon:
            case CashflowKind::FloatingRateCoupon:
            case CashflowKind::OptionEmbeddedCoupon:
            case CashflowKind::Interest: MV_CHECK(s.interest.add(amount)); break;
            case CashflowKind::Redemption:
            case CashflowKind::Disbursement:
            case CashflowKind::Capital: MV_CHECK(s.capital.add(amount)); break;
            case CashflowKind::ConstantAmount:
            case CashflowKind::OptionEmbeddedCashflow:
            case CashflowKind::Other: MV_CHECK(s.other.add(amount)); break;
        }
    }
    std::vector<PortfolioCashflowForecast> out;
    out.reserve(sums.size());
    // Map order makes the forecasts ascend by payment date, then by currency code.
    for (const auto& [key, s] : sums)
        out.push_back({key.first, s.currency, s.interest.total(), s.capital.total(), s.other.total()});
    // A map of millions of dates takes tenths of a second to free.
    if (sums.size() >= std::size_t{1} << 16) utils::cancellation::release_elsewhere(sums);
    return out;
}

}  // namespace marivel::core::portfolio
