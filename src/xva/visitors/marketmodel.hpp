#pragma once
// The simulated market through which the script and XVA engines read paths: evaluation dates and requests go
// in, and each path answers the requests that are live at each date.
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/errors.hpp"
#include "xva/visitors/preprocessorexecutor.hpp"

namespace marivel::xva::visitors::marketmodel {

using preprocessorexecutor::DiscountRequest;
using preprocessorexecutor::ForwardRateRequest;
using preprocessorexecutor::FxRequest;
using preprocessorexecutor::SimulationRequest;
using preprocessorexecutor::SpotRequest;
using time::date::Date;

// The answer to one request on one path at one date; an absent part was not asked, not answerable or not live.
template <class T>
struct SimulationResponse {
    std::optional<T> discount;
    std::optional<T> forward_rate;
    std::optional<T> fx;
    std::optional<T> spot;
    std::optional<T> path_dependent;
    std::optional<T> numeraire;
};

// The parts of a response, in the order they are checked.
enum class ResponsePart { Discount, ForwardRate, Fx, Spot, Numeraire };

inline const char* part_name(ResponsePart p) {
    switch (p) {
        case ResponsePart::Discount: return "discount factor";
        case ResponsePart::ForwardRate: return "forward rate";
        case ResponsePart::Fx: return "FX rate";
        case ResponsePart::Spot: return "spot";
        case ResponsePart::Numeraire: return "numeraire";
    }
    return "answer";
}

struct UnsoundPart {
    ResponsePart part;
    double value;
};

// The plain number of a part.
template <class T>
double answer_value(const T& x) {
    if constexpr (std::is_arithmetic_v<T>) return x;
    else return x.value();
}

// Whether a simulated answer could come from a sound market: every part finite, and a discount factor, FX rate or
// numeraire above zero (an overflowed state underflows them to 0). A value computed from an unsound answer would
// look like any other, so the engines refuse the path instead. Rates and spots (of a spread, say) may be zero or
// negative. Every path reads every answer: this costs a comparison a part.
template <class T>
bool sound_answer(const SimulationResponse<T>& a) {
    const auto finite = [](const std::optional<T>& x) { return !x || std::isfinite(answer_value(*x)); };
    const auto positive = [](const std::optional<T>& x) {
        return !x || (answer_value(*x) > 0.0 && answer_value(*x) <= std::numeric_limits<double>::max());
    };
    return positive(a.discount) && finite(a.forward_rate) && positive(a.fx) && finite(a.spot) && positive(a.numeraire);
}

// What is wrong with an answer that is not sound: the first part that is not finite, else the first that is not
// above zero; nothing for a sound answer.
template <class T>
std::optional<UnsoundPart> unsound_part(const SimulationResponse<T>& a) {
    if (sound_answer(a)) return std::nullopt;
    const std::pair<ResponsePart, const std::optional<T>*> parts[] = {
        {ResponsePart::Discount, &a.discount}, {ResponsePart::ForwardRate, &a.forward_rate},
        {ResponsePart::Fx, &a.fx}, {ResponsePart::Spot, &a.spot}, {ResponsePart::Numeraire, &a.numeraire}};
    for (const auto& [part, x] : parts)
        if (*x && !std::isfinite(answer_value(**x))) return UnsoundPart{part, answer_value(**x)};
    for (const auto& [part, x] : parts)
        if (*x && part != ResponsePart::ForwardRate && part != ResponsePart::Spot && !(answer_value(**x) > 0.0))
            return UnsoundPart{part, answer_value(**x)};
    return std::nullopt;
}

// One entry per evaluation date, each one response per position of that date's request list.
template <class T>
using PathResponses = std::vector<std::vector<SimulationResponse<T>>>;

template <class T>
class MarketModel {
public:
    virtual ~MarketModel() = default;

    virtual std::size_t n_paths() const = 0;
    // Simulates path `path_index` and answers the live requests; the same model and index give the same path.
    virtual Result<PathResponses<T>> generate_path(std::size_t path_index) const = 0;
    // The same into `out`, whose storage a model may reuse from path to path.
    virtual Status generate_path_into(std::size_t path_index, PathResponses<T>& out) const {
        MV_TRY(out, generate_path(path_index));
        return {};
    }
    virtual void set_evaluation_dates(std::vector<Date> dates) = 0;
    virtual void set_requests(std::vector<SimulationRequest> requests) = 0;
    // One optional date per request; a list of another length is ignored.
    virtual void set_request_dates(std::vector<std::optional<Date>> dates) = 0;
    // set_requests then set_request_dates; a model may lay the requests out once, by their dates, rather than
    // first at every evaluation date (a layout of requests times dates).
    virtual void set_dated_requests(std::vector<SimulationRequest> requests, std::vector<std::optional<Date>> dates) {
        set_requests(std::move(requests));
        set_request_dates(std::move(dates));
    }
    virtual bool uses_compact_dated_requests() const = 0;

    // Answers without a path: every factor at 0.
    virtual Result<SimulationResponse<T>> resolve_request(Date date, const SimulationRequest& request) const = 0;
    virtual Result<T> resolve_discount_request(Date date, const DiscountRequest& request) const = 0;
    virtual Result<T> resolve_forward_rate_request(Date date, const ForwardRateRequest& request) const = 0;
    virtual Result<T> resolve_fx_request(Date date, const FxRequest& request) const = 0;
    virtual Result<T> resolve_spot_request(Date date, const SpotRequest& request) const = 0;
    virtual Result<T> resolve_path_dependent_request(const std::pair<std::vector<Date>, indices::marketindex::MarketIndex>&
                                                         request) const = 0;
};

}  // namespace marivel::xva::visitors::marketmodel
