/*
 * Collects a note's terms and turns them, in build, into a floating leg that pays the forward
 * index plus a spread. The forward index has a second role: it supplies the business days when the
 * note is given no calendar.
 */
#pragma once
// The maker of floating-rate notes, on plain numbers (XVA claims) and on Dual (pricing).
#include <optional>
#include <string>

#include "ad/dual.hpp"
#include "core/makeinstrument.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/cashflows/makeleg.hpp"
#include "instruments/fixedincome/floatingratenote.hpp"
#include "instruments/fixedincome/bondmakerterms.hpp"
#include "instruments/makerchecks.hpp"
#include "core/trade.hpp"
#include "time/calendar.hpp"
#include "time/date.hpp"
#include "time/enums.hpp"
#include "time/period.hpp"

namespace marivel::instruments::fixedincome::makefloatingratenote {

using cashflows::makeleg::PaymentStructure;
using core::trade::Side;
using currencies::currency::Currency;
using floatingratenote::FloatingRateNote;
using indices::marketindex::MarketIndex;
using time::calendar::Calendar;
using time::date::Date;
using time::enums::BusinessDayConvention;
using time::enums::DateGenerationRule;
using time::enums::Frequency;
using time::period::Period;

template <class T>
class MakeFloatingRateNote final : public core::makeinstrument::MakeInstrument<FloatingRateNote<T>> {
    // The macro brings the terms shared with fixed-rate bonds; build defaults the payment
    // frequency to quarterly, not semiannual as there.
    MV_BOND_MAKER_TERMS(MakeFloatingRateNote)
    MV_MAKER_TERM(MakeFloatingRateNote, double, spread)
    MV_MAKER_TERM(MakeFloatingRateNote, MarketIndex, forward_index)
    MV_MAKER_TERM(MakeFloatingRateNote, Side, side)  // anything but PayShort receives

public:
    MakeFloatingRateNote() = default;
    Result<FloatingRateNote<T>> build() const override;
};

// Keeps including files from instantiating build; the two versions are compiled in the source
// file.
extern template class MakeFloatingRateNote<double>;
extern template class MakeFloatingRateNote<ad::dual::Dual>;

}  // namespace marivel::instruments::fixedincome::makefloatingratenote
