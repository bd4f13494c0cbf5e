#pragma once
// The cashflows-table row of one cashflow of a leg (bonds, loans, swaps), coupon details beside a coupon's row.
#include <cstdint>

#include "ad/dual.hpp"
#include "core/evaluationresults.hpp"
#include "instruments/cashflows/cashflowtype.hpp"
#include "instruments/cashflows/leg.hpp"
#include "utils/errors.hpp"

namespace marivel::pricers::fixedincome::cashflowrows {

// Amounts signed by the leg's side (`sign`), disbursements the other way; `leg_number` names the leg in the
// row. False, with nothing written, for a kind that has no row here. With `rate_unknown` a floating or
// option-embedded coupon is listed with a NaN rate and amount (a paid coupon whose fixing was not read).
Result<bool> add_cashflow_row(core::evaluationresults::CashflowsTable& table,
                              const instruments::cashflows::leg::Leg<ad::dual::Dual>& leg,
                              const instruments::cashflows::cashflowtype::CashflowType<ad::dual::Dual>& cashflow,
                              double sign, std::uint64_t leg_number, bool rate_unknown = false);

}  // namespace marivel::pricers::fixedincome::cashflowrows
