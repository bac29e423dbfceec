/*
 * Computes the reference resampling directly: for each output it evaluates the Kaiser-windowed
 * sinc at every input frame within half a width of the output's position and adds the weighted
 * samples. When downsampling, the constructor lowers the cutoff and widens the kernel. Prefixes
 * resamples the whole signal once and sums again only the outputs a shorter prefix changes.
 */
#include "tests/Support/AudioFixtures/ReferenceResampler.hpp"

#include <algorithm>
#include <cmath>

namespace sonaric::testing {

namespace {

// The modified Bessel function of the first kind, order zero, by its power series.
double besselI0(double x) {
    // Adds the terms (x/2)^(2k)/(k!)^2, each made from the one before by multiplying by (x/2k)^2,
    // until a term falls below 1e-18 of the sum or 500 terms are reached.
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k < 500 && term > 1e-18 * sum; ++k) {
        const double half = x / (2.0 * k);
        term *= half * half;
        sum += term;
    }
    return sum;
}

}  // namespace

ReferenceResampler::ReferenceResampler(double inputRate, double outputRate, double cutoff, double halfWidth,
                                       double kaiserBeta)
    : ratio_(inputRate / outputRate), beta_(kaiserBeta), windowScale_(1.0 / besselI0(kaiserBeta)) {
    // When downsampling 48000 to 16000 the ratio is 3: the cutoff is divided by 6 and the
    // half-width tripled, which scales the filter to the output's band; upsampling keeps a scale
    // of 1.
    const double scale = std::max(1.0, ratio_);
    cutoff_ = cutoff / 2.0 / scale;
    halfWidth_ = halfWidth * scale;
}

double ReferenceResampler::kernel(double distance) const {
    if (std::fabs(distance) >= halfWidth_) return 0.0;
    const double x = 2.0 * cutoff_ * distance;
    const double sinc = x == 0.0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
    const double relative = distance / halfWidth_;
    // Dividing by I0(beta) makes the window 1 at distance 0; the factor 2 * cutoff_ sets the
    // sinc's scale.
    return 2.0 * cutoff_ * sinc * besselI0(beta_ * std::sqrt(1.0 - relative * relative)) * windowScale_;
}

std::size_t ReferenceResampler::outputCount(std::size_t frames) const {
    // With 10 frames at ratio 3, ceil(3.33) = 4 outputs, at positions 0, 3, 6 and 9, all inside.
    auto count = static_cast<std::size_t>(std::ceil(static_cast<double>(frames) / ratio_));
    // Guards the rounding of the division: output j exists exactly when its position is inside.
    while (count > 0 && position(count - 1) >= static_cast<double>(frames)) --count;
    while (position(count) < static_cast<double>(frames)) ++count;
    return count;
}

double ReferenceResampler::position(std::size_t output) const {
    return static_cast<double>(output) * ratio_;
}

double ReferenceResampler::sum(std::span<const float> samples, std::size_t output) const {
    const double p = position(output);
    // Taps are clipped to the signal's frames, which treats everything outside it as silence.
    const auto low = static_cast<std::ptrdiff_t>(std::max(0.0, std::floor(p - halfWidth_)));
    const auto high = std::min(static_cast<std::ptrdiff_t>(samples.size()) - 1,
                               static_cast<std::ptrdiff_t>(std::ceil(p + halfWidth_)));
    double total = 0.0;
    for (std::ptrdiff_t i = low; i <= high; ++i) total += static_cast<double>(samples[i]) * kernel(p - double(i));
    return total;
}

std::vector<double> ReferenceResampler::resample(std::span<const float> samples) const {
    std::vector<double> result(outputCount(samples.size()));
    for (std::size_t j = 0; j < result.size(); ++j) result[j] = sum(samples, j);
    return result;
}

ReferenceResampler::Prefixes::Prefixes(const ReferenceResampler& resampler, std::span<const float> signal)
    : resampler_(resampler), signal_(signal), whole_(resampler.resample(signal)) {}

std::vector<double> ReferenceResampler::Prefixes::of(std::size_t frames) const {
    const auto prefix = signal_.first(frames);
    std::vector<double> result(resampler_.outputCount(frames));
    for (std::size_t j = 0; j < result.size(); ++j) {
        // An output whose taps reach past the prefix's last frame sees silence there instead of
        // the signal, so it is summed again; every other output equals the whole signal's.
        const bool reachesEnd = resampler_.position(j) + resampler_.halfWidth_ > static_cast<double>(frames) - 1.0;
        result[j] = reachesEnd ? resampler_.sum(prefix, j) : whole_[j];
    }
    return result;
}

}  // namespace sonaric::testing
