/*
 * Turns a pack's optional per-model compute-unit choices into concrete ones for a placement,
 * labels a choice for log lines, and hashes the whole struct so it can key unordered containers.
 */
#include "Sonaric/TTS/PocketTTS/PocketTtsComputeUnits.hpp"

#include <functional>

namespace sonaric {

PocketTtsComputeUnits::Resolved PocketTtsComputeUnits::resolvedUnits(PocketTtsModelPlacement placement) const noexcept {
    // Only the flow language model depends on the placement: ane pins it to CPU plus Neural Engine
    // and any other placement gives it all units, while an absent Mimi decoder choice always falls
    // back to CPU only.
    const Units standardFlowLM = placement == PocketTtsModelPlacement::ane ? Units::cpuAndNeuralEngine : Units::all;
    return {conditioner.value_or(Units::all), flowLM.value_or(standardFlowLM), flowDecoder.value_or(Units::all),
            mimiDecoder.value_or(Units::cpuOnly)};
}

std::string computeUnitsLabel(coreml::MLComputeUnits units) {
    if (const auto name = coreml::name(units)) return std::string(*name);
    return "unknown(" + std::to_string(coreml::rawValue(units)) + ")";
}

}  // namespace sonaric

std::size_t std::hash<sonaric::PocketTtsComputeUnits>::operator()(
    const sonaric::PocketTtsComputeUnits& value) const noexcept {
    std::size_t seed = 0;
    for (const auto& field :
         {value.conditioner, value.flowLM, value.flowDecoder, value.mimiDecoder, value.mimiEncoder}) {
        // An absent field hashes apart from every present choice (raw values are 0 to 3).
        const std::int64_t code = field ? coreml::rawValue(*field) : -1;
        // Mixes the five fields in a fixed order with a multiply-by-31 step, so the hash depends
        // on which field holds which choice and not only on the set of choices.
        seed = seed * 31 + std::hash<std::int64_t>{}(code);
    }
    return seed;
}
