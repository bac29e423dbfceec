/*
 * Drives Ferrady speech synthesis. Text goes through sentences, then phonemes, then chunks of at
 * most 510 characters, then token ids, and each chunk runs through a text model and then an
 * acoustic model before the audio is joined. FerradyManager holds the model store and the English
 * phonemizer, and initialize() must run before phonemes() or synthesizeText(), which otherwise
 * throw notInitialized. FerradySynthesis holds the stateless steps: sentence splitting, duration
 * rounding, expansion of per-token values to frames, output shape checks and the per-chunk
 * pipeline.
 */
#include "Sonaric/TTS/Ferrady/FerradyManager.hpp"

#include <cmath>
#include <exception>
#include <limits>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/Core/StringUtils.hpp"
#include "Sonaric/TTS/Ferrady/FerradyError.hpp"
#include "Sonaric/TTS/FrontEnd/PhonemeChunker.hpp"
#include "Sonaric/TTS/FrontEnd/TtsCacheDirectory.hpp"
#include "Sonaric/TTS/Runtime/GaussianNoise.hpp"
#include "Sonaric/TTS/Runtime/SynthesisRuntime.hpp"

namespace sonaric {

namespace {

std::vector<std::string> chunked(std::string_view phonemes) {
    // Chunks are cut at the phoneme break characters so that none exceeds the 510-character limit.
    return chunkPhonemes(phonemes, FerradyConstants::maxPhonemeLength, phonemeChunkBreakCharacters(), true);
}

}  // namespace

FerradyManager::FerradyManager(FerradyVariant variant, std::optional<std::filesystem::path> directory,
                               coreml::MLComputeUnits computeUnits)
    : store_(variant, std::move(directory), computeUnits), english_(logger_, {{"\u027E", "T"}, {"\u0294", "t"}}) {}

void FerradyManager::initialize() {
    // The models load first and the phonemizer is prepared second, and a failure in either one
    // propagates to the caller.
    TtsCacheDirectory::withoutEmptyFoldersOnFailure([&] {
        store_.loadIfNeeded();
        english_.prepare();
    });
}

bool FerradyManager::isAvailable() const {
    return store_.hasModels();
}

std::string FerradyManager::phonemes(std::string_view text) {
    if (!english_.isPrepared()) throw FerradyError::notInitialized();
    // The vocabulary is handed over as a closure, so it is fetched only if the phonemizer asks for
    // it.
    return english_.phonemes(text, [this] { return store_.vocabulary(); });
}

std::vector<float> FerradyManager::synthesizeText(std::string_view text, float speed, std::uint64_t noiseSeed) {
    std::vector<std::string> chunks;
    // Each sentence is phonemized on its own, and the chunks of all sentences are joined in text
    // order.
    for (const auto& sentence : FerradySynthesis::splitSentences(text)) {
        auto pieces = chunked(phonemes(sentence));
        chunks.insert(chunks.end(), std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
    }
    return synthesizeChunks(chunks, speed, noiseSeed);
}

std::vector<float> FerradyManager::synthesizePhonemes(std::string_view phonemes, float speed, std::uint64_t noiseSeed) {
    return synthesizeChunks(chunked(phonemes), speed, noiseSeed);
}

std::vector<float> FerradyManager::synthesizeChunks(const std::vector<std::string>& chunks, float speed,
                                                    std::uint64_t noiseSeed) {
    // The models and vocabulary are fetched once, so every chunk in this call uses the same ones.
    const auto models = store_.models();
    const auto vocab = store_.vocabulary();
    std::vector<float> samples;
    SynthesisRuntime::forEachChunk(
        chunks.size(), SynthesisRuntime::CancellationPoint::beforeEachChunk, [&](std::size_t index) {
            const auto ids = vocab->encode(chunks[index]);
            // Skipped rather than thrown, because synthesizeChunk refuses fewer than 3 ids; an
            // input that yields only such chunks ends in the error below.
            if (ids.size() < 3) return;  // nothing the vocabulary knows
            const auto audio =
                FerradySynthesis::synthesizeChunk(ids, noiseSeed + index, *models.text, *models.acoustic, speed);
            samples.insert(samples.end(), audio.begin(), audio.end());
        });
    if (samples.empty()) throw FerradyError::inputProcessingFailed("no speakable phonemes in input");
    return samples;
}

void FerradyManager::cleanup() {
    store_.unload();
    english_.resetPhonemizer();
}

namespace FerradySynthesis {

namespace {

// Only the first scalar of the character is checked, so a CR LF pair counts as one line break.
bool isLineBreak(std::string_view character) {
    const auto scalar = platform::Unicode::firstScalar(character);
    if (!scalar) return false;
    switch (*scalar) {
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x85:
        case 0x2028:
        case 0x2029:
            return true;
        default:
            return false;
    }
}

bool endsSentence(std::string_view character) {
    return character == "." || character == "!" || character == "?" || character == "\u2026";
}

SynthesisRuntime::TimedPrediction predict(const coreml::MLModel& model, const SynthesisRuntime::FeatureArrays& inputs) {
    // Any prediction failure becomes predictionFailed with the error's description.
    return SynthesisRuntime::predictTimed(model, inputs, [](const std::exception_ptr& error) {
        return FerradyError::predictionFailed(platform::describing(error));
    });
}

}  // namespace

// "Hi. Yo!\nOk" gives "Hi.", "Yo!" and "Ok"; "3.5 kg" stays whole because the "." is followed by
// "5", not by whitespace.
std::vector<std::string> splitSentences(std::string_view text) {
    std::vector<std::string> sentences;
    const auto& blanks = platform::CharacterSet::whitespaces();
    const auto emit = [&](const std::string& sentence) {
        const auto trimmed = platform::trimming(sentence, blanks);
        if (!trimmed.empty()) sentences.emplace_back(trimmed);
    };
    std::string current;
    std::string_view last;  // the last character kept in `current`
    bool skipping = false;
    for (const auto character : platform::Unicode::characters(text)) {
        const bool whitespace = platform::Unicode::isWhitespace(character);
        // After a break the following run of whitespace is dropped, so consecutive blank lines
        // produce no extra sentences.
        if (skipping) {
            if (whitespace) continue;
            skipping = false;
        }
        if (isLineBreak(character) || (whitespace && endsSentence(last))) {
            emit(current);
            current.clear();
            // last is cleared so that an ender from the previous sentence cannot trigger a break.
            last = {};
            skipping = true;
            continue;
        }
        current += character;
        last = character;
    }
    emit(current);
    return sentences;
}

std::vector<std::int64_t> frameDurations(std::span<const float> durations, float speed) {
    std::vector<std::int64_t> frames;
    frames.reserve(durations.size());
    // 2^63 as a float: every finite float below it converts to Int64 exactly.
    constexpr float limit = 9223372036854775808.0f;
    for (std::size_t j = 0; j < durations.size(); ++j) {
        // Rounding to nearest: a duration of 3.4 gives 2 frames at speed 2 (1.7) and 7 frames at
        // speed 0.5 (6.8).
        const float q = std::nearbyint(durations[j] / speed);
        // Infinite, NaN or out-of-range results are refused before the cast; for example, a speed
        // of 0 makes the quotient infinite.
        if (!std::isfinite(q) || q >= limit || q < -limit)
            throw FerradyError::predictionFailed("duration " + std::to_string(j) + " is " +
                                                 platform::NumberText::description(durations[j]) + " at speed " +
                                                 platform::NumberText::description(speed) + ", not a frame count");
        // Every token gets at least one frame: 0.3 rounds to 0, and 0 and negative counts become
        // 1.
        frames.push_back(q < 1 ? 1 : static_cast<std::int64_t>(q));
    }
    return frames;
}

std::vector<float> expandByDurations(std::span<const float> values, std::size_t channels,
                                     std::span<const std::int64_t> durations, std::size_t totalFrames) {
    const std::size_t n = durations.size();
    // Channel-major layout: each channel row of totalFrames repeats token j durations[j] times, so
    // a row [a, b] with durations [2, 1] becomes [a, a, b]. The sum of durations must equal
    // totalFrames.
    std::vector<float> out(channels * totalFrames);
    for (std::size_t c = 0; c < channels; ++c) {
        float* row = out.data() + c * totalFrames;
        const float* source = values.data() + c * n;
        std::size_t t = 0;
        for (std::size_t j = 0; j < n; ++j) {
            const auto count = static_cast<std::size_t>(durations[j]);
            std::fill(row + t, row + t + count, source[j]);
            t += count;
        }
    }
    return out;
}

std::vector<float> readFloat32Output(const coreml::MLFeatureProvider& outputs, std::string_view name, std::size_t rows,
                                     std::size_t columns) {
    const std::string quoted = "'" + std::string(name) + "'";
    const auto array = SynthesisRuntime::outputArray(outputs, name);
    if (!array) throw FerradyError::predictionFailed("missing output " + quoted);
    if (array->dataType() != coreml::MLMultiArrayDataType::Float32)
        throw FerradyError::predictionFailed("output " + quoted + " is not float32");
    const auto& shape = array->shape();
    // The last dimension must equal columns and the total element count must equal rows × columns;
    // the leading dimensions may be any shape whose product is rows.
    if (shape.empty() || static_cast<std::uint64_t>(shape.back()) != columns ||
        static_cast<std::uint64_t>(array->count()) != rows * columns)
        throw FerradyError::predictionFailed("output " + quoted + " has shape " + StringUtils::integerListText(shape) +
                                             ", expected " + std::to_string(rows) + "\u00D7" + std::to_string(columns));
    // Logical row-major order through the array's own strides: the rows are the leading dimensions
    // flattened, and no stride can lead a read outside the array.
    return SynthesisRuntime::floatValues(*array);
}

std::vector<float> synthesizeChunk(std::span<const std::int32_t> inputIds, std::uint64_t noiseSeed,
                                   const coreml::MLModel& textModel, const coreml::MLModel& acousticModel,
                                   float speed) {
    const std::size_t n = inputIds.size();
    if (n < 3 || n > 512)
        throw FerradyError::inputProcessingFailed("token count " + std::to_string(n) + " out of range (3...512)");
    // Written as a negation so that NaN is refused too.
    if (!(speed > 0))
        throw FerradyError::inputProcessingFailed("speed must be > 0, got " + platform::NumberText::description(speed));

    const std::int64_t tokens = static_cast<std::int64_t>(n);
    const std::int64_t idShape[] = {1, tokens};
    const auto text = predict(textModel, {{"input_ids", SynthesisRuntime::makeInt32MultiArray(inputIds, idShape)}});
    constexpr std::size_t prosody = FerradyConstants::prosodyChannels;
    constexpr std::size_t textChannels = FerradyConstants::textChannels;
    // Each output is channel-major with one column per token: 1×n durations, 224×n prosody values
    // and 512×n text features.
    const auto duration = readFloat32Output(*text.outputs, "duration", 1, n);
    const auto d = readFloat32Output(*text.outputs, "d", prosody, n);
    const auto asrTok = readFloat32Output(*text.outputs, "asr_tok", textChannels, n);

    const auto durations = frameDurations(duration, speed);
    std::int64_t frames = 0;
    for (const auto count : durations) {
        // Saturating: any sum past the cap is refused below, whatever its exact size.
        frames = count > std::numeric_limits<std::int64_t>::max() - frames ? std::numeric_limits<std::int64_t>::max()
                                                                           : frames + count;
    }
    // 4000 frames of 25 ms is 100 s, and a saturated sum is refused here as well.
    if (frames > FerradyConstants::maxFrames) throw FerradyError::durationOverflow(frames, FerradyConstants::maxFrames);

    const auto T = static_cast<std::size_t>(frames);
    const auto en = expandByDurations(d, prosody, durations, T);
    const auto asr = expandByDurations(asrTok, textChannels, durations, T);
    // At most 4000 × 600 = 2,400,000 samples.
    const std::size_t sampleCount = T * FerradyConstants::samplesPerFrame;
    const auto noise = GaussianNoise::generate(sampleCount, noiseSeed);

    const std::int64_t enShape[] = {1, static_cast<std::int64_t>(prosody), frames};
    const std::int64_t asrShape[] = {1, static_cast<std::int64_t>(textChannels), frames};
    const std::int64_t noiseShape[] = {1, 1, static_cast<std::int64_t>(sampleCount)};
    const auto acoustic =
        predict(acousticModel, {{"en", SynthesisRuntime::makeFloat32MultiArray(en, enShape)},
                                {"asr", SynthesisRuntime::makeFloat32MultiArray(asr, asrShape)},
                                {"noise", SynthesisRuntime::makeFloat32MultiArray(noise, noiseShape)}});
    // The audio must hold exactly 600 samples for each frame.
    return readFloat32Output(*acoustic.outputs, "audio", 1, sampleCount);
}

}  // namespace FerradySynthesis

}  // namespace sonaric
