#pragma once
// Inverse Fourier transform, scaled by 1/n.
#include <span>

#include "math/fft.hpp"

namespace marivel::math::ifft {

// Instantiated for double and ad::dual::Dual.
template <class T>
Status ifft(std::span<fft::Complex<T>> data);

}  // namespace marivel::math::ifft
