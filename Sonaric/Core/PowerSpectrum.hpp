#pragma once
// The power spectrum of a real frame through an unscaled forward DFT, planned once per length and
// shared by the framework's log-mel front ends. Even lengths use the real transform, odd lengths the
// complex one. A plan holds working storage: one plan serves one caller at a time.

#include <cstdint>
#include <memory>

namespace sonaric {

class PowerSpectrumPlan {
public:
    // Throws nothing; `valid()` tells whether the transform could be planned (n >= 1).
    explicit PowerSpectrumPlan(std::int64_t n);
    ~PowerSpectrumPlan();
    PowerSpectrumPlan(const PowerSpectrumPlan&) = delete;
    PowerSpectrumPlan& operator=(const PowerSpectrumPlan&) = delete;

    bool valid() const noexcept;
    std::int64_t length() const noexcept { return n_; }
    std::int64_t binCount() const noexcept { return n_ / 2 + 1; }

    // power[k] = re[k]^2 + im[k]^2 for k = 0 ... n/2 of the n samples at `frame`; the two squares are
    // formed separately, then added. Nothing is written when the plan is not valid.
    void power(const float* frame, float* power);

private:
    struct Impl;
    std::int64_t n_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sonaric
