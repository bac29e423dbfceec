/*
 * Turns 16 kHz samples into text through two models. The samples, scaled by 32768, go through the
 * preprocessor into feature frames of 560 values each. The frames are cut to at most 1800,
 * zero-padded into the smallest bucket that holds them, and fed to the encoder together with the
 * frame count, language and text-normalisation ids, each as a one-element Int32 tensor. The argmax
 * token of each valid logits row is collapsed CTC-style and decoded through the vocabulary, and
 * parseRawText splits the result into tags, language and text. A mutex held in transcribeDetailed
 * makes calls on one manager run one at a time.
 */
#include "Sonaric/ASR/SenseVoice/SenseVoiceManager.hpp"

#include <algorithm>
#include <cstring>

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/Regex.hpp"
#include "Sonaric/ASR/CTC/CtcGreedyDecoding.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Audio/AudioConverter.hpp"
#include "Sonaric/Core/MultiArrayReading.hpp"

namespace sonaric {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Allocated on first use and never deleted, so the logger is not destroyed along with other
// statics.
const AppLogger& senseVoiceManagerLogger() {
    static const AppLogger* instance = new AppLogger("SenseVoiceManager");
    return *instance;
}

// A missing output becomes ASRError.processingFailed naming both the model and the output, e.g.
// "SenseVoice encoder produced no `ctc_logits`".
std::shared_ptr<MLMultiArray> requireOutput(const coreml::MLDictionaryFeatureProvider& output, std::string_view name,
                                            std::string_view model) {
    auto array = output.multiArray(name);
    if (!array)
        throw ASRError::processingFailed("SenseVoice " + std::string(model) + " produced no `" + std::string(name) +
                                         "`");
    return array;
}

// Always throws; the message carries the expected shape and the array's own description, so a
// shape mismatch can be read from the error alone.
[[noreturn]] void malformed(std::string_view model, std::string_view name, std::string_view expected,
                            const MLMultiArray& array) {
    throw ASRError::processingFailed("SenseVoice " + std::string(model) + " produced a malformed `" +
                                     std::string(name) + "`: expected " + std::string(expected) + ", got " +
                                     array.description());
}

// The value is narrowed to 32 bits. The callers pass a frame count of at most 1800 and ids that
// are already 32-bit.
std::shared_ptr<MLMultiArray> int32Scalar(std::int64_t value) {
    auto array = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::Int32);
    static_cast<std::int32_t*>(array->dataPointer())[0] = static_cast<std::int32_t>(value);
    return array;
}

// Walks the dimensions from last to first, expecting each stride to equal the product of the later
// sizes. Dimensions of size 1 are exempt because their stride is never used; for shape [1, 300,
// 560] only strides 1 and 560 are checked.
bool isContiguous(const MLMultiArray& array) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    std::int64_t expected = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
        if (shape[i] > 1 && strides[i] != expected) return false;
        expected *= shape[i];
    }
    return true;
}

// The first `frames` feature frames into the start of a zero-filled [1, bucket, 560] tensor: one block
// copy for contiguous Float32 features, frame by frame through the strides otherwise.
std::shared_ptr<MLMultiArray> paddedSpeech(const MLMultiArray& features, std::int64_t frames, std::int64_t bucket) {
    constexpr std::int64_t width = SenseVoiceConfig::featureDim;
    auto speech =
        std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, bucket, width}, MLMultiArrayDataType::Float32);
    auto* data = static_cast<float*>(speech->dataPointer());
    // Frames from `frames` up to `bucket` must stay zero, since they are the padding the encoder
    // sees beyond the real input.
    std::memset(data, 0, static_cast<std::size_t>(bucket * width) * sizeof(float));
    if (frames == 0) return speech;
    if (features.dataType() == MLMultiArrayDataType::Float32 && isContiguous(features)) {
        // Contiguity puts frame t at float offset t × 560. The caller guarantees frames ≤ shape[1]
        // and a width of 560, so the copy stays inside the features.
        std::memcpy(data, features.dataPointer(), static_cast<std::size_t>(frames * width) * sizeof(float));
    } else {
        // strides[1] steps from frame to frame and strides[2] steps within a frame, so each frame
        // is read from element offset t × strides[1] with step strides[2].
        const auto& strides = features.strides();
        for (std::int64_t t = 0; t < frames; ++t)
            readFloats(features, t * strides[1], strides[2], width, data + t * width);
    }
    return speech;
}

}  // namespace

const std::vector<std::string>& SenseVoiceManager::languages() {
    // parseRawText checks the tags against this list in this order to pick the language.
    static const std::vector<std::string> list{"zh", "en", "yue", "ja", "ko", "nospeech"};
    return list;
}

SenseVoiceManager::SenseVoiceManager(SenseVoiceModels models, std::int32_t language, std::int32_t textNorm)
    : models_(std::move(models)), language_(language), textNorm_(textNorm) {}

std::shared_ptr<SenseVoiceManager> SenseVoiceManager::load(SenseVoiceEncoderPrecision precision,
                                                           const DownloadProgressHandler& progressHandler) {
    return std::make_shared<SenseVoiceManager>(SenseVoiceModels::downloadAndLoad(precision, progressHandler),
                                               SenseVoiceConfig::defaultLanguage, SenseVoiceConfig::defaultTextNorm);
}

std::string SenseVoiceManager::transcribe(const std::filesystem::path& audioURL) {
    // The file is converted before transcribe(span) is called, so conversion runs outside the lock
    // taken in transcribeDetailed.
    const AudioConverter converter;
    const auto audio = converter.resampleAudioFile(audioURL);
    return transcribe(audio);
}

std::string SenseVoiceManager::transcribe(std::span<const float> audio) {
    return transcribeDetailed(audio).text;
}

SenseVoiceTranscription SenseVoiceManager::transcribeDetailed(std::span<const float> audio) {
    // Concurrent calls wait here; the models and the scratch tensors are used by one transcription
    // at a time.
    const std::lock_guard lock(serial_);
    if (!models_.preprocessor || !models_.encoder) throw ASRError::notInitialized();
    // Runs before any tensor is built, so a NaN or infinite sample never reaches a model.
    refuseNonFiniteSamples(audio);

    auto waveform = std::make_shared<MLMultiArray>(
        std::vector<std::int64_t>{1, static_cast<std::int64_t>(audio.size())}, MLMultiArrayDataType::Float32);
    auto* samples = static_cast<float*>(waveform->dataPointer());
    // Maps the [-1, 1] float range onto the 16-bit integer range, e.g. 0.5 becomes 16384.
    for (std::size_t i = 0; i < audio.size(); ++i) samples[i] = audio[i] * SenseVoiceConfig::waveformScale;
    const auto preprocessed =
        models_.preprocessor->prediction(coreml::MLDictionaryFeatureProvider({{"waveform", waveform}}));
    const auto features = requireOutput(*preprocessed, "features", "preprocessor");
    const auto& shape = features->shape();
    if (shape.size() != 3 || shape[0] < 1 || shape[2] != SenseVoiceConfig::featureDim)
        malformed("preprocessor", "features", "[1, T, 560]", *features);

    std::int64_t frames = shape[1];
    // For example, 2000 frames are cut to 1800, with a warning, and the 1800 bucket is used.
    if (frames > SenseVoiceConfig::maxFrames) {
        senseVoiceManagerLogger().warning("Audio exceeds max length; truncating " + std::to_string(frames) +
                                          " \u2192 " + std::to_string(SenseVoiceConfig::maxFrames) + " frames");
        frames = SenseVoiceConfig::maxFrames;
    }
    // For example, 300 frames pick bucket 512, which leaves 212 zero frames of padding.
    const std::int64_t bucket = SenseVoiceConfig::pickBucket(frames);
    const auto encoded = models_.encoder->prediction(coreml::MLDictionaryFeatureProvider({
        {"speech", paddedSpeech(*features, frames, bucket)},
        {"speech_lengths", int32Scalar(frames)},
        {"language", int32Scalar(language_)},
        {"textnorm", int32Scalar(textNorm_)},
    }));
    const auto logits = requireOutput(*encoded, "ctc_logits", "encoder");
    // Only the rank is checked here; the number of rows actually decoded is clamped below.
    if (logits->shape().size() < 3) malformed("encoder", "ctc_logits", "[1, frames, V]", *logits);

    // The encoder adds 4 query frames to the input frames. The min keeps the decoded row count
    // within the logits and the max stops it going below 0; 300 frames give up to 304 rows.
    const std::int64_t valid = frames + SenseVoiceConfig::numQueryTokens;
    const std::int64_t decoded = std::max<std::int64_t>(0, std::min(logits->shape()[1], valid));
    std::vector<std::int64_t> kept;
    std::int64_t previous = -1;
    // Drops blanks and repeats of the previous id. `previous` is updated on blanks too, so a blank
    // splits a repeat: ids [0,5,5,0,5,7] keep [5,5,7].
    for (const auto id : argmaxTokenIds(*logits, decoded)) {
        if (id != SenseVoiceConfig::blankId && id != previous) kept.push_back(id);
        previous = id;
    }
    return parseRawText(decodeCtcTokenIds(kept, models_.vocabulary));
}

SenseVoiceTranscription SenseVoiceManager::parseRawText(std::string_view raw) {
    // The capture takes the text between "<|" and "|>" as long as it holds no '|'. tagOnly removes
    // the same spans without capturing.
    static const platform::Regex tagPattern("<\\|([^|]*)\\|>");
    static const platform::Regex tagOnly("<\\|[^|]*\\|>");
    SenseVoiceTranscription result;
    for (const auto& match : tagPattern.matches(raw)) result.tags.emplace_back(match.groupOrEmpty(1));
    const std::string stripped = tagOnly.replacingMatches(raw, "");
    result.text = std::string(platform::trimming(stripped, platform::CharacterSet::whitespaces()));
    const auto& list = languages();
    // The language is the first tag found in languages(), else the first tag of any kind, and none
    // when there are no tags. For "<|NEUTRAL|><|en|>hi", tags are [NEUTRAL, en], the language is
    // "en" and the text is "hi".
    for (const auto& tag : result.tags) {
        if (std::find(list.begin(), list.end(), tag) != list.end()) {
            result.language = tag;
            break;
        }
    }
    if (!result.language && !result.tags.empty()) result.language = result.tags.front();
    return result;
}

}  // namespace sonaric
