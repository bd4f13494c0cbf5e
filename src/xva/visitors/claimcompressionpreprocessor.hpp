#pragma once
// Merges the known amounts of one netting set that pay on one date in one currency pair into one claim.
#include <vector>

#include "xva/contigentclaim.hpp"

namespace marivel::xva::visitors::claimcompressionpreprocessor {

class ClaimCompressionPreprocessor {
public:
    // Merged amounts first, groups in the order of their first claim, then the other claims in their order.
    static void compress(std::vector<contigentclaim::ContingentClaim>& claims);
};

}  // namespace marivel::xva::visitors::claimcompressionpreprocessor
