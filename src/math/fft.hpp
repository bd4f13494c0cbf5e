#pragma once
// In-place radix-2 Fourier transform over complex sequences of double or ad::dual::Dual parts.
#include <span>

#include "ad/dual.hpp"
#include "utils/errors.hpp"

namespace marivel::math::fft {

template <class T>
struct Complex {
    T re{};
    T im{};
};

// forward: X[m] = sum_j x[j] e^(-2 pi i jm/n), natural order, unscaled; otherwise the unscaled transform
// in the inverse direction. n <= 1 leaves the data alone; other lengths must be powers of two, else the
// data are untouched and the call fails. Instantiated for double and ad::dual::Dual.
template <class T>
Status fft_core(std::span<Complex<T>> data, bool forward);

}  // namespace marivel::math::fft
