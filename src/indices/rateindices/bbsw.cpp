/*
 * Picks how often a BBSW swap's fixed leg pays, from the tenor's number and unit alone.
 */
#include "indices/rateindices/bbsw.hpp"

namespace marivel::indices::rateindices::bbsw {

Frequency fixed_leg_frequency(const Period& tenor) {
    // The unit matters only when the length is exactly 4: 4M is short, 4Y is not. So 3Y gives
    // quarterly and 4Y already gives semiannual.
    const bool short_tenor =
        tenor.length() < 4 || (tenor.length() == 4 && tenor.units() != time::enums::TimeUnit::Years);
    return short_tenor ? Frequency::Quarterly : Frequency::Semiannual;
}

}  // namespace marivel::indices::rateindices::bbsw
