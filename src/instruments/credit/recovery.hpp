#pragma once
// A recovery rate, the fraction of a claim recovered on default, lies in [0, 1) wherever it is given (a CDS, a
// credit curve, CSA terms): at 1 nothing is lost, so a curve has no protection to strip and a CVA weighs
// nothing; beyond, losses and default probabilities change sign. NaN is refused with them.
#include <string_view>

#include "utils/errors.hpp"

namespace marivel::instruments::credit::recovery {

// Whether a recovery of 1 is allowed: a loan's may be whole, a default then repaying its balance.
enum class Whole : bool { Refused, Allowed };

// The invalid value "{owner} recovery must be in [0, 1), got {}" for a recovery outside [0, 1) or NaN; `owner`
// says whose it is ("CDS", "CSA", "Credit curve CREDIT:ACME"). With a whole recovery allowed, outside [0, 1].
Status check(std::string_view owner, double recovery, Whole whole = Whole::Refused);

}  // namespace marivel::instruments::credit::recovery
