/*
 * Runs the Canary recogniser over whole recordings. A file is first resampled to samples. The
 * samples are then checked and cut into windows by the pipeline's plan. Each window is encoded and
 * greedily decoded from the stored prompt, and the ids of successive windows are merged into one
 * sequence before it becomes text. The models and the prompt are fixed at construction, and the
 * mutex makes transcriptions on one manager run one after another, so the shared models serve one
 * run at a time.
 */
#include "Sonaric/ASR/Canary/CanaryManager.hpp"

#include "Sonaric/ASR/Batch/TokenSequenceMerge.hpp"
#include "Sonaric/ASR/Canary/CanaryPipeline.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/Audio/AudioConverter.hpp"

namespace sonaric {

namespace {

constexpr std::int64_t mergeMaxOverlap = 32;
constexpr std::int64_t mergeMinMatch = 4;

}  // namespace

CanaryManager::CanaryManager(CanaryModels models, std::vector<std::int32_t> prompt)
    : models_(std::move(models)), prompt_(std::move(prompt)) {}

std::shared_ptr<CanaryManager> CanaryManager::load(CanaryPrecision precision,
                                                   const DownloadProgressHandler& progressHandler) {
    const auto folder = CanaryModels::download(precision, false, progressHandler);
    const auto& prompt = CanaryConfig::promptEnTranscribePnc;
    return std::make_shared<CanaryManager>(CanaryModels::load(folder, precision),
                                           std::vector<std::int32_t>(prompt.begin(), prompt.end()));
}

// Both stages take the same window, and the encoder's frames and mask go straight to the decoder.
// The decoder starts from the stored prompt and returns only the ids it generates, never the
// prompt.
std::vector<std::int64_t> CanaryManager::decodeWindow(std::span<const float> window) const {
    const auto encoded = canary::encodeWindow(*models_.preprocessor, *models_.encoder, window);
    return canary::greedyDecode(*models_.decoder, *models_.projection, encoded, prompt_);
}

std::string CanaryManager::transcribe(const std::filesystem::path& audioURL) {
    // The conversion runs before the span overload takes the lock, so a long file conversion does
    // not hold up another transcription.
    const AudioConverter converter;
    const auto audio = converter.resampleAudioFile(audioURL);
    return transcribe(audio);
}

std::string CanaryManager::transcribe(std::span<const float> audio) {
    const std::lock_guard lock(serial_);
    if (!models_.preprocessor || !models_.encoder || !models_.decoder || !models_.projection || !models_.tokenizer)
        throw ASRError::notInitialized();
    refuseNonFiniteSamples(audio);
    std::vector<std::int64_t> tokens;
    // Empty audio still yields one window of zero samples, which is encoded and decoded like any
    // other.
    for (const auto& range : canary::windowPlan(static_cast<std::int64_t>(audio.size()))) {
        const auto ids = decodeWindow(
            audio.subspan(static_cast<std::size_t>(range.start), static_cast<std::size_t>(range.end - range.start)));
        // The first window's ids are taken as they are (the merge returns them when nothing runs yet).
        tokens = mergeTokenSequences(tokens, ids, mergeMaxOverlap, mergeMinMatch);
    }
    return canary::assembleText(tokens, *models_.tokenizer);
}

}  // namespace sonaric
