/*
 * Builds the Karras sigma sequence by interpolating linearly between sigmaMax and sigmaMin in
 * rho-root space, raising each point back to the rho power and appending a closing 0.
 */
#include "Sonaric/TTS/StyleTTS2/StyleTTS2DiffusionSchedule.hpp"

#include <cmath>
#include <string>

#include "Sonaric/TTS/FrontEnd/StyleTTS2Error.hpp"

namespace sonaric::StyleTTS2DiffusionSchedule {

namespace {
// Far beyond any sampler; keeps a wild argument from asking for an enormous allocation.
constexpr std::int64_t kMaximumSteps = 1 << 20;
}  // namespace

std::vector<double> karrasSigmas(std::int64_t numSteps, double sigmaMin, double sigmaMax, double rho) {
    // The lower bound keeps last = numSteps - 1 at least 1, so the division below is always
    // defined.
    if (numSteps < 2 || numSteps > kMaximumSteps) {
        throw StyleTTS2Error::invalidTensorShape("karrasSigmas", "2 <= numSteps <= " + std::to_string(kMaximumSteps),
                                                 "numSteps " + std::to_string(numSteps));
    }
    const double a = std::pow(sigmaMax, 1.0 / rho);
    const double b = std::pow(sigmaMin, 1.0 / rho);
    const double last = static_cast<double>(numSteps - 1);
    std::vector<double> sigmas;
    sigmas.reserve(static_cast<std::size_t>(numSteps) + 1);
    for (std::int64_t i = 0; i < numSteps; ++i)
        sigmas.push_back(std::pow(a + (static_cast<double>(i) / last) * (b - a), rho));
    sigmas.push_back(0.0);
    return sigmas;
}

}  // namespace sonaric::StyleTTS2DiffusionSchedule
