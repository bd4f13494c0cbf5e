#pragma once
// CreditDefaultSwap: the terms of a single-name credit default swap and its bridge into the engine.
#include <string>

#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/credit/creditdefaultswap.hpp"
#include "pricing/extension.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "time/enums.hpp"

namespace marivel::python::products::creditdefaultswap {

struct CreditDefaultSwapTerms {
    std::string identifier;
    time::date::Date start_date;
    time::date::Date maturity_date;
    double spread = 0.0;
    currencies::currency::Currency currency;
    indices::marketindex::MarketIndex credit_index;  // always of the Credit kind
    indices::marketindex::MarketIndex discount_index;
    double recovery = 0.4;
    time::enums::Frequency premium_frequency = time::enums::Frequency::Quarterly;
    time::daycounter::DayCounter day_counter = time::daycounter::DayCounter::Actual360;

    template <class V>
    static void describe(V& v) {
        v.record("CreditDefaultSwap");
        v.field("identifier", &CreditDefaultSwapTerms::identifier);
        v.field("start_date", &CreditDefaultSwapTerms::start_date);
        v.field("maturity_date", &CreditDefaultSwapTerms::maturity_date);
        v.field("spread", &CreditDefaultSwapTerms::spread);
        v.field("currency", &CreditDefaultSwapTerms::currency);
        v.field("credit_index", &CreditDefaultSwapTerms::credit_index);
        v.field("discount_index", &CreditDefaultSwapTerms::discount_index);
        v.field("recovery", &CreditDefaultSwapTerms::recovery);
        v.field("premium_frequency", &CreditDefaultSwapTerms::premium_frequency);
        v.field("day_counter", &CreditDefaultSwapTerms::day_counter);
    }
};

nanobind::handle type_object();

// A Credit index as given; any other index becomes the Credit index named by its text form.
indices::marketindex::MarketIndex credit_index_of(indices::marketindex::MarketIndex index);

// The engine trade (raises the engine constructor's error); the amount is the Trade's notional, 1.0 without one.
::marivel::instruments::credit::creditdefaultswap::CdsTrade build_trade(const CreditDefaultSwapTerms& terms,
                                                                        const pricing::extension::PyTrade& trade);

}  // namespace marivel::python::products::creditdefaultswap
