#pragma once
// The public entry of multilingual Chatterbox text-to-speech: loads the model set on first use and
// turns a text and a language code into mono 24 kHz samples.
//
// A serial object: its one mutable field is guarded by a mutex held only while it is read or set,
// never across a download, a load or a synthesis. Two first initialisations may therefore both load
// (the last to finish is kept), and overlapping syntheses run side by side over the same models.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Sonaric/Hub/Transport/DownloadProgress.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxModelSlot.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxSynthesizer.hpp"

namespace sonaric {

class ChatterboxManager {
public:
    struct Audio {
        std::vector<float> samples;
        std::int64_t sampleRate = 24000;
    };

    // Loads the model set; ChatterboxModels::downloadAndLoad with the default directory.
    using Loader = ChatterboxModelSlot<ChatterboxModels>::Loader;

    ChatterboxManager();
    // With a loader of the caller's (another models root, or test models).
    explicit ChatterboxManager(Loader loader);

    // Loads the models unless they are loaded already. Errors pass through and leave none loaded.
    void initialize(const DownloadProgressHandler& progressHandler = nullptr);

    // Initialises without progress reports when needed, then synthesises. Errors pass through.
    Audio synthesize(std::string_view text, std::string_view language = "en",
                     const ChatterboxSynthesisParameters& parameters = {});

    bool isLoaded() const;

    // "Synthesized 3.52s (88 tokens): prefill 121ms, decode 14.2ms/token, flow 310ms, vocoder 95ms".
    static std::string summary(const ChatterboxSynthesizer::Result& result);

private:
    ChatterboxModelSlot<ChatterboxModels> models_;
};

}  // namespace sonaric
