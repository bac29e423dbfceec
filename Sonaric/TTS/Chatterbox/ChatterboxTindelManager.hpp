#pragma once
// The public entry of Chatterbox Tindel text-to-speech: the smaller Chatterbox with one built-in
// voice and no language argument. A manager is made for one output capacity, loads its model set on
// first use and turns a text into mono 24 kHz samples.
//
// A serial object whose only mutable field, the model set, is guarded by a mutex held only while it
// is read or set, never across a download, a load or a synthesis: two first initialisations may both
// load (the last to finish is kept), and overlapping syntheses run side by side over the same models.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Sonaric/Hub/Transport/DownloadProgress.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxModelSlot.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxTindelSynthesizer.hpp"

namespace sonaric {

class ChatterboxTindelManager {
public:
    struct Audio {
        std::vector<float> samples;
        std::int64_t sampleRate = ChatterboxTindelConstants::sampleRate;
    };

    // Loads the model set for the manager's capacity; by default
    // ChatterboxTindelModels::downloadAndLoad with the default models root.
    using Loader = ChatterboxModelSlot<ChatterboxTindelModels>::Loader;

    explicit ChatterboxTindelManager(
        ChatterboxTindelOutputCapacity outputCapacity = ChatterboxTindelOutputCapacity::standard);
    // With a loader of the caller's (another models root, or test models).
    ChatterboxTindelManager(ChatterboxTindelOutputCapacity outputCapacity, Loader loader);

    // Loads the models unless they are loaded already, then logs "Chatterbox Tindel models ready
    // (<capacity> capacity)". Errors pass through and leave none loaded.
    void initialize(const DownloadProgressHandler& progressHandler = nullptr);

    // Initialises without progress reports when needed, then synthesises with the seed (required)
    // and the sampling parameters (the recommended ones by default). Errors pass through; a loaded
    // manager stays loaded.
    Audio synthesize(std::string_view text, std::uint64_t seed,
                     const ChatterboxTindelSamplingParameters& parameters = {});

    ChatterboxTindelOutputCapacity outputCapacity() const noexcept { return outputCapacity_; }
    bool isLoaded() const { return models_.isLoaded(); }

private:
    ChatterboxTindelOutputCapacity outputCapacity_;
    ChatterboxModelSlot<ChatterboxTindelModels> models_;
};

}  // namespace sonaric
