#pragma once
#include "indices/rateindices/table.hpp"

namespace marivel::indices::rateindices::bbsw {

using table::MarketIndex;
using table::Frequency;
using table::Period;
using table::SwapConventions;

// The fixed leg pays quarterly up to four years and semiannually beyond. Length and unit are read as
// written, not as a duration: 4M pays quarterly, while 5M, 18M and 730D pay semiannually.
Frequency fixed_leg_frequency(const Period& tenor);

template <MarketIndex::Kind K>
class BBSWIndexBase : public table::TabledRateIndex<K> {
public:
    SwapConventions swap_conventions(const Period& tenor) const override {
        SwapConventions s = table::row(K).swap;
        s.fixed_leg_frequency = fixed_leg_frequency(tenor);
        return s;
    }
};

class BBSW1mIndex final : public BBSWIndexBase<MarketIndex::BBSW1m> {};
class BBSW2mIndex final : public BBSWIndexBase<MarketIndex::BBSW2m> {};
class BBSW3mIndex final : public BBSWIndexBase<MarketIndex::BBSW3m> {};
class BBSW4mIndex final : public BBSWIndexBase<MarketIndex::BBSW4m> {};
class BBSW6mIndex final : public BBSWIndexBase<MarketIndex::BBSW6m> {};

}  // namespace marivel::indices::rateindices::bbsw
