#pragma once
// Constants and plain copies of a curve's numbers on both scalar types, for the term structures.
#include <type_traits>

#include "ad/dual.hpp"

namespace marivel::rates::yieldtermstructure::curvescalars {

// A plain copy of a number: the value without derivatives or tape link.
inline double detached(double x) { return x; }
inline ad::dual::Dual detached(const ad::dual::Dual& x) { return ad::dual::Dual::constant(x.value()); }

// The constant 1, off every tape.
template <class T>
T one() {
    if constexpr (std::is_same_v<T, double>) {
        return 1.0;
    } else {
        return ad::dual::Dual::constant(1.0);
    }
}

}  // namespace marivel::rates::yieldtermstructure::curvescalars
