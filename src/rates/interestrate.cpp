#include "rates/interestrate.hpp"

#include "ad/dual.hpp"
#include "utils/format.hpp"

namespace marivel::rates::interestrate {

std::string RateDefinition::debug_string() const {
    return format("RateDefinition { day_counter: {}, compounding: {}, frequency: {} }", day_counter, compounding,
                  frequency);
}

template struct InterestRate<double>;
template struct InterestRate<ad::dual::Dual>;

}  // namespace marivel::rates::interestrate
