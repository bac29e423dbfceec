#pragma once
// The public face of the Ferrady engine: English text, or a phoneme string, to 24 kHz mono samples
// with two models. The text model predicts per-phoneme durations and features; the features are
// repeated frame by frame along the durations and the acoustic model renders 600 samples per frame
// from them and seeded Gaussian noise. Text is split into sentences, each sentence's phonemes into
// chunks of at most 510 scalars; chunk i is rendered with the seed noiseSeed + i and the chunk audio
// is laid end to end.
//
// Thread safety: every member may be called from any thread. The manager's only state lives in the
// store and the front end, whose locks guard their fields alone; predictions, downloads and G2P
// calls run outside any lock. Cancellation of the calling task is honoured before every chunk.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/TTS/Ferrady/FerradyConstants.hpp"
#include "Sonaric/TTS/Ferrady/FerradyModelStore.hpp"
#include "Sonaric/TTS/Kokoro/KokoroEnglishFrontEnd.hpp"

namespace sonaric {

class FerradyManager {
public:
    FerradyManager(FerradyVariant variant = FerradyVariant::int8,
                   std::optional<std::filesystem::path> directory = std::nullopt,
                   coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine);
    FerradyManager(const FerradyManager&) = delete;
    FerradyManager& operator=(const FerradyManager&) = delete;

    // Loads the models, then (once) the G2P assets and networks and the English lexicon.
    void initialize();
    // Both models loaded.
    bool isAvailable() const;
    static constexpr int sampleRate = FerradyConstants::sampleRate;

    // synthesize(text:speed:noiseSeed:) and synthesize(phonemes:speed:noiseSeed:): the labels join the
    // names because both take one text. FerradyError::notInitialized before initialize().
    std::vector<float> synthesizeText(std::string_view text, float speed = FerradyConstants::defaultSpeed,
                                      std::uint64_t noiseSeed = 0);
    // Needs the models only; the front end is not used.
    std::vector<float> synthesizePhonemes(std::string_view phonemes, float speed = FerradyConstants::defaultSpeed,
                                          std::uint64_t noiseSeed = 0);
    // The English front end's phoneme string ("ɾ" as "T", "ʔ" as "t"); notInitialized before initialize().
    std::string phonemes(std::string_view text);

    // Empties the store and drops the cached phonemizer; the front end stays prepared.
    void cleanup();

    FerradyModelStore& store() noexcept { return store_; }

private:
    std::vector<float> synthesizeChunks(const std::vector<std::string>& chunks, float speed, std::uint64_t noiseSeed);

    const AppLogger logger_{"FerradyManager"};
    FerradyModelStore store_;
    KokoroEnglishFrontEnd english_;
};

// The steps of one chunk, public for tests and benchmarks.
namespace FerradySynthesis {

// Sentences of a text: a line break ends one, and so does whitespace after ".", "!", "?" or "…";
// each trimmed of spaces and tabs, empty ones dropped.
std::vector<std::string> splitSentences(std::string_view text);

// Frames per token: v / speed rounded half to even, at least 1. A non-finite quotient or one
// beyond the 64-bit range is FerradyError::predictionFailed.
std::vector<std::int64_t> frameDurations(std::span<const float> durations, float speed);

// Features laid out channels × n, each token's value repeated durations[j] times: channels × T.
std::vector<float> expandByDurations(std::span<const float> values, std::size_t channels,
                                     std::span<const std::int64_t> durations, std::size_t totalFrames);

// The named output as rows × columns row-major values. FerradyError::predictionFailed for a missing
// output, one that is not Float32, or a shape whose last dimension is not `columns` or whose
// element count is not rows × columns.
std::vector<float> readFloat32Output(const coreml::MLFeatureProvider& outputs, std::string_view name, std::size_t rows,
                                     std::size_t columns);

// One chunk of ids (3...512 of them) to 600·T samples.
std::vector<float> synthesizeChunk(std::span<const std::int32_t> inputIds, std::uint64_t noiseSeed,
                                   const coreml::MLModel& textModel, const coreml::MLModel& acousticModel, float speed);

}  // namespace FerradySynthesis

}  // namespace sonaric
