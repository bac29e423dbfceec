/*
 * Computes a real frame's power spectrum by planning a kissfft transform once per length. Even
 * lengths use the real-input transform, which returns the n/2+1 bins directly. Odd lengths use the
 * complex transform with zero imaginary parts, and only its first n/2+1 outputs are kept. Impl
 * owns the plan and its scratch buffers, so power() allocates nothing. A plan the constructor left
 * null makes power() a no-op.
 */
#include "Sonaric/Core/PowerSpectrum.hpp"

#include <kissfft/kiss_fft.h>
#include <kissfft/kiss_fftr.h>

#include <limits>
#include <vector>

namespace sonaric {

struct PowerSpectrumPlan::Impl {
    kiss_fftr_cfg real = nullptr;
    kiss_fft_cfg complex = nullptr;
    std::vector<kiss_fft_cpx> spectrum;
    std::vector<kiss_fft_cpx> complexIn;
    std::vector<kiss_fft_cpx> complexOut;

    ~Impl() {
        if (real) kiss_fftr_free(real);
        if (complex) kiss_fft_free(complex);
    }
};

PowerSpectrumPlan::PowerSpectrumPlan(std::int64_t n) : n_(n), impl_(std::make_unique<Impl>()) {
    // Lengths below 1, or too large for kissfft's int length, leave both plans null, so valid() is
    // false; for example n = 0.
    if (n < 1 || n > std::numeric_limits<int>::max()) return;
    if (n % 2 == 0) {
        impl_->real = kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr);
        // The real transform writes n/2+1 bins: n = 8 gives 5.
        impl_->spectrum.resize(static_cast<std::size_t>(n / 2 + 1));
    } else {
        impl_->complex = kiss_fft_alloc(static_cast<int>(n), 0, nullptr, nullptr);
        impl_->complexIn.resize(static_cast<std::size_t>(n));
        impl_->complexOut.resize(static_cast<std::size_t>(n));
    }
}

PowerSpectrumPlan::~PowerSpectrumPlan() = default;

bool PowerSpectrumPlan::valid() const noexcept {
    return impl_->real != nullptr || impl_->complex != nullptr;
}

void PowerSpectrumPlan::power(const float* frame, float* power) {
    const kiss_fft_cpx* bins;
    if (impl_->real) {
        kiss_fftr(impl_->real, frame, impl_->spectrum.data());
        bins = impl_->spectrum.data();
    } else if (impl_->complex) {
        // The complex transform needs a complex input, so each sample becomes a value with zero
        // imaginary part.
        for (std::int64_t i = 0; i < n_; ++i) impl_->complexIn[static_cast<std::size_t>(i)] = {frame[i], 0.0f};
        kiss_fft(impl_->complex, impl_->complexIn.data(), impl_->complexOut.data());
        bins = impl_->complexOut.data();
    } else {
        return;
    }
    // For odd n = 7, binCount is 4, so bins 0..3 of the 7 outputs are used; the rest mirror these
    // by conjugate symmetry.
    const std::int64_t count = binCount();
    for (std::int64_t k = 0; k < count; ++k) {
        const float re2 = bins[k].r * bins[k].r;
        const float im2 = bins[k].i * bins[k].i;
        power[k] = re2 + im2;
    }
}

}  // namespace sonaric
