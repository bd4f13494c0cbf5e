/*
 * Defines the value reader here, so the shared header needs no ad/scalar.hpp.
 */
#include "fixedincome/support.hpp"

#include "ad/scalar.hpp"

namespace fixedincome_support {

double v(const marivel::ad::dual::Dual& x) { return marivel::ad::scalar::value(x); }

}  // namespace fixedincome_support
