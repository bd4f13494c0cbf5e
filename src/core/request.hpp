#pragma once
// What an evaluation can ask of a pricer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/errors.hpp"

namespace marivel::core::request {

// The variant number is the order below; equality, hashing and printing go by it.
enum class RequestKind : std::uint8_t {
    Value = 0,
    YieldToMaturity = 1,
    ModifiedDuration = 2,
    ZSpread = 3,
    OAS = 4,
    Sensitivities = 5,
    Cashflows = 6,
    FairRate = 7,
};

inline constexpr std::array<std::string_view, 8> kRequestKindNames = {
    "Value", "YieldToMaturity", "ModifiedDuration", "ZSpread", "OAS", "Sensitivities", "Cashflows", "FairRate"};

std::string_view name(RequestKind k);

class Request {
public:
    constexpr Request() = default;
    // A plain request; the target only means something for FairRate.
    constexpr explicit Request(RequestKind kind, std::uint64_t target = 0)
        : kind_(kind), target_(kind == RequestKind::FairRate ? target : 0) {}

    static constexpr Request value() { return Request(RequestKind::Value); }
    static constexpr Request yield_to_maturity() { return Request(RequestKind::YieldToMaturity); }
    static constexpr Request modified_duration() { return Request(RequestKind::ModifiedDuration); }
    static constexpr Request zspread() { return Request(RequestKind::ZSpread); }
    static constexpr Request oas() { return Request(RequestKind::OAS); }
    static constexpr Request sensitivities() { return Request(RequestKind::Sensitivities); }
    static constexpr Request cashflows() { return Request(RequestKind::Cashflows); }
    static constexpr Request fair_rate(std::uint64_t target) { return Request(RequestKind::FairRate, target); }

    constexpr RequestKind kind() const { return kind_; }
    constexpr std::uint64_t target() const { return target_; }
    constexpr bool is_fair_rate() const { return kind_ == RequestKind::FairRate; }

    // The variant name; FairRate carries its target: "FairRate(2)".
    std::string to_string() const;

    friend constexpr bool operator==(const Request&, const Request&) = default;

    // At most one FairRate per evaluation, whatever the targets.
    static Status validate(const std::vector<Request>& requests);

private:
    RequestKind kind_ = RequestKind::Value;
    std::uint64_t target_ = 0;
};

struct RequestHash {
    std::size_t operator()(const Request& r) const noexcept {
        return static_cast<std::size_t>(r.kind()) * 0x9E3779B97F4A7C15ull ^ r.target();
    }
};

}  // namespace marivel::core::request
