#pragma once
// The Karras noise schedule of the StyleTTS2 style diffusion. The fused sampler model of the engine
// runs its own schedule; this one is offered to callers that drive a step-wise sampler.

#include <cstdint>
#include <vector>

namespace sonaric::StyleTTS2DiffusionSchedule {

// numSteps values falling from sigmaMax to sigmaMin on the rho-warped line, then 0: value i is
// (a + i / (numSteps - 1) * (b - a))^rho with a = sigmaMax^(1/rho) and b = sigmaMin^(1/rho), in
// doubles. numSteps below 2 throws StyleTTS2Error.invalidTensorShape.
std::vector<double> karrasSigmas(std::int64_t numSteps, double sigmaMin, double sigmaMax, double rho);

}  // namespace sonaric::StyleTTS2DiffusionSchedule
