/*
 * Transforms complex sequences in place, in either direction. fft_core checks the length and hands
 * the data to transform, which reorders them by reversed index bits and then merges blocks of
 * doubling length. ifft runs the same core with the opposite sign of the angle and then scales by
 * 1/n, so a forward call followed by ifft restores the input up to rounding.
 */
#include "math/fft.hpp"

#include <cmath>
#include <utility>

#include "ad/scalar.hpp"
#include "math/ifft.hpp"

namespace marivel::math::fft {

namespace {
// n & (n - 1) clears the lowest set bit. Zero passes too, so the caller must deal with empty data
// first.
bool power_of_two(std::size_t n) { return (n & (n - 1)) == 0; }

template <class T>
void transform(std::span<Complex<T>> a, bool forward) {
    const std::size_t n = a.size();
    unsigned bits = 0;
    while ((std::size_t{1} << bits) < n) ++bits;
    // With n = 8, index 1 (001) trades places with 4 (100), while 2 (010) stays. The merging below
    // relies on this order to leave its result in natural order.
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t j = 0;
        for (unsigned b = 0; b < bits; ++b)
            if (i & (std::size_t{1} << b)) j |= std::size_t{1} << (bits - 1 - b);
        // Each pair is met twice, at i and at j; swapping only for i < j keeps the second visit
        // from undoing the first.
        if (i < j) std::swap(a[i], a[j]);
    }
    constexpr double kTwoPi = 6.283185307179586;
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double theta = (forward ? -kTwoPi : kTwoPi) / static_cast<double>(len);
        const std::size_t half = len / 2;
        for (std::size_t s = 0; s < n; s += len) {
            for (std::size_t k = 0; k < half; ++k) {
                // Each twiddle factor straight from k: no recurrence to accumulate rounding.
                const T wr = ad::scalar::make<T>(std::cos(theta * static_cast<double>(k)));
                const T wi = ad::scalar::make<T>(std::sin(theta * static_cast<double>(k)));
                const Complex<T>& b = a[s + k + half];
                const T p1 = wr * b.re, p2 = wi * b.im, p3 = wi * b.re, p4 = wr * b.im;
                const T tr = p1 - p2, ti = p3 + p4;
                // A copy, because the next line overwrites a[s + k] while the line after it still
                // needs the old value. The products with b are already taken, so its slot may be
                // overwritten too.
                const Complex<T> u = a[s + k];
                a[s + k] = {T(u.re + tr), T(u.im + ti)};
                a[s + k + half] = {T(u.re - tr), T(u.im - ti)};
            }
        }
    }
}
}  // namespace

template <class T>
Status fft_core(std::span<Complex<T>> data, bool forward) {
    if (data.size() <= 1) return {};
    if (!power_of_two(data.size())) return MVError::invalid_value("FFT length must be a power of two");
    transform(data, forward);
    return {};
}

template Status fft_core<double>(std::span<Complex<double>>, bool);
template Status fft_core<ad::dual::Dual>(std::span<Complex<ad::dual::Dual>>, bool);

}  // namespace marivel::math::fft

namespace marivel::math::ifft {

template <class T>
Status ifft(std::span<fft::Complex<T>> data) {
    const std::size_t n = data.size();
    if (n <= 1) return {};
    if ((n & (n - 1)) != 0) return MVError::invalid_value("IFFT length must be a power of two");
    // A failed transform returns here, before any scaling.
    MV_CHECK(fft::fft_core(data, false));
    const T scale = ad::scalar::make<T>(1.0 / static_cast<double>(n));
    for (auto& c : data) {
        c.re *= scale;
        c.im *= scale;
    }
    return {};
}

template Status ifft<double>(std::span<fft::Complex<double>>);
template Status ifft<ad::dual::Dual>(std::span<fft::Complex<ad::dual::Dual>>);

}  // namespace marivel::math::ifft
