/*
 * Runs Paraformer recognition for a manager that owns its loaded models. Audio is either read from
 * a file and resampled by AudioConverter, or passed in as samples. `decode` takes it through the
 * preprocessor, encoder, CIF weights, integrate-and-fire and decoder, and the result is then
 * turned into plain text or timestamped segments. Each public transcription holds `serial_` across
 * decoding and text building, so calls on one manager run one after another. `Decoded` carries the
 * alphas, token count and logits from `decode` to the two text builders.
 */
#include "Sonaric/ASR/Paraformer/ParaformerManager.hpp"

#include <algorithm>

#include "Sonaric/ASR/Paraformer/ParaformerPipeline.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Audio/AudioConverter.hpp"

namespace sonaric {

namespace {

const AppLogger& paraformerManagerLogger() {
    static const AppLogger* instance = new AppLogger("ParaformerManager");
    return *instance;
}

std::vector<float> readAudioFile(const std::filesystem::path& audioURL) {
    const AudioConverter converter;
    return converter.resampleAudioFile(audioURL);
}

}  // namespace

// `tokenCount` is the number of decoder rows that count, after the cap. `alphas` are kept for the
// timestamp builder.
struct ParaformerManager::Decoded {
    std::vector<float> alphas;
    std::int64_t tokenCount = 0;
    std::shared_ptr<coreml::MLMultiArray> logits;  // null when no token fired
};

ParaformerManager::ParaformerManager(ParaformerModels models) : models_(std::move(models)) {}

std::shared_ptr<ParaformerManager> ParaformerManager::load(ParaformerPrecision precision,
                                                           const DownloadProgressHandler& progressHandler) {
    return std::make_shared<ParaformerManager>(ParaformerModels::downloadAndLoad(precision, progressHandler));
}

ParaformerManager::Decoded ParaformerManager::decode(std::span<const float> audio) const {
    // A missing model is reported as notInitialized before any audio is examined.
    if (!models_.preprocessor || !models_.encoder || !models_.cifAlphas || !models_.decoder)
        throw ASRError::notInitialized();
    refuseNonFiniteSamples(audio);
    const auto features = paraformer::runPreprocessor(*models_.preprocessor, audio);
    // The second dimension of the preprocessor output is taken as the feature frame count.
    std::int64_t frames = features->shape()[1];
    // Example: 700 frames are cut to 512, so the encoder, the CIF weights and the decoder see only
    // the first 512 frames, and the rest of the audio is lost with a warning.
    if (frames > ParaformerConfig::decoderEncFrames) {
        paraformerManagerLogger().warning("audio too long (" + std::to_string(frames) + " frames); truncating to " +
                                          std::to_string(ParaformerConfig::decoderEncFrames));
        frames = ParaformerConfig::decoderEncFrames;
    }
    // Example: 300 frames pick bucket 512, and 512 frames also pick 512.
    const std::int64_t bucket = ParaformerConfig::pickEncoderBucket(frames);
    const auto encoded = paraformer::runEncoder(*models_.encoder, *features, frames, bucket);
    Decoded decoded;
    decoded.alphas = paraformer::runCifAlphas(*models_.cifAlphas, encoded, frames);
    const auto rows = paraformer::encoderFrameRows(*encoded, frames, ParaformerConfig::encoderDim);
    auto embeddings = paraformer::continuousIntegrateAndFire(rows, decoded.alphas);
    // When nothing fired, `logits` stays null and `tokenCount` stays 0, and both transcription
    // paths then return an empty result.
    if (embeddings.count() == 0) return decoded;
    decoded.tokenCount = std::min(embeddings.count(), ParaformerConfig::decoderMaxTokens);
    // Example: 150 fired embeddings are cut to 128, and the values are trimmed to 128 × width so
    // the embeddings match `tokenCount`.
    embeddings.values.resize(static_cast<std::size_t>(decoded.tokenCount * embeddings.width));
    decoded.logits = paraformer::runDecoder(*models_.decoder, rows, frames, embeddings, decoded.tokenCount);
    return decoded;
}

std::string ParaformerManager::transcribe(const std::filesystem::path& audioURL) {
    // The file is read and resampled before the lock is taken; only the decoding is serialised.
    const auto audio = readAudioFile(audioURL);
    return transcribe(audio);
}

std::string ParaformerManager::transcribe(std::span<const float> audio) {
    const std::lock_guard lock(serial_);
    const Decoded decoded = decode(audio);
    if (!decoded.logits) return {};
    return paraformer::decodeText(*decoded.logits, decoded.tokenCount, models_.vocabulary);
}

std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(const std::filesystem::path& audioURL) {
    const auto audio = readAudioFile(audioURL);
    return transcribeWithTimestamps(audio);
}

std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(std::span<const float> audio) {
    const std::lock_guard lock(serial_);
    const Decoded decoded = decode(audio);
    if (!decoded.logits) return {};
    // Timestamps additionally need the alphas and the original audio span.
    return paraformer::buildTimestampedSegments(*decoded.logits, decoded.tokenCount, decoded.alphas, audio,
                                                models_.vocabulary);
}

}  // namespace sonaric
