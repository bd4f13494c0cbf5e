/*
 * Collects a bond's terms one at a time and leaves the work to build, which reads them and returns
 * a bond or an error. The terms common to bond makers come from one macro, and the rate with its
 * definition is added beside them.
 */
#pragma once
// The maker of fixed-rate bonds, on plain numbers (calibration, XVA claims) and on Dual (pricing).
#include <optional>
#include <string>

#include "ad/dual.hpp"
#include "core/makeinstrument.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/cashflows/makeleg.hpp"
#include "instruments/fixedincome/fixedratebond.hpp"
#include "instruments/fixedincome/bondmakerterms.hpp"
#include "instruments/makerchecks.hpp"
#include "rates/interestrate.hpp"
#include "time/calendar.hpp"
#include "time/date.hpp"
#include "time/enums.hpp"
#include "time/period.hpp"

namespace marivel::instruments::fixedincome::makefixedratebond {

using cashflows::makeleg::PaymentStructure;
using currencies::currency::Currency;
using fixedratebond::FixedRateBond;
using indices::marketindex::MarketIndex;
using marivel::rates::interestrate::RateDefinition;
using time::calendar::Calendar;
using time::date::Date;
using time::enums::BusinessDayConvention;
using time::enums::DateGenerationRule;
using time::enums::Frequency;
using time::period::Period;

template <class T>
class MakeFixedRateBond final : public core::makeinstrument::MakeInstrument<FixedRateBond<T>> {
    MV_BOND_MAKER_TERMS(MakeFixedRateBond)
    MV_MAKER_TERM(MakeFixedRateBond, double, rate)
    MV_MAKER_TERM(MakeFixedRateBond, RateDefinition, rate_definition)

public:
    MakeFixedRateBond() = default;
    // Being const, it leaves the terms as they were, so the maker can be reused.
    Result<FixedRateBond<T>> build() const override;
};

// Stops including files from instantiating build themselves; they link to the two instantiations
// in the source file.
extern template class MakeFixedRateBond<double>;
extern template class MakeFixedRateBond<ad::dual::Dual>;

}  // namespace marivel::instruments::fixedincome::makefixedratebond
