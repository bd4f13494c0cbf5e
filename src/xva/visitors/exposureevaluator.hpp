#pragma once
// Which claims are still to be paid at each exposure date.
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "xva/contigentclaim.hpp"

namespace marivel::xva::visitors::exposureevaluator {

using contigentclaim::ContingentClaim;
using time::date::Date;

// One list per exposure date, in date order, of (position of the set in `names`, claim) for every claim paying
// strictly after that date: sets in the order of `names`, claims in their order within the set. A name
// missing from the map contributes nothing. The pointers refer into `claims`.
std::vector<std::vector<std::pair<std::size_t, const ContingentClaim*>>> live_claims_by_date(
    const std::vector<Date>& dates, const std::vector<std::string>& names,
    const std::map<std::string, std::vector<ContingentClaim>>& claims);

}  // namespace marivel::xva::visitors::exposureevaluator
