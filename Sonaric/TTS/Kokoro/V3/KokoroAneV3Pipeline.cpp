/*
 * Turns token ids, a 256-value style and a speed into audio samples by chaining Core ML stages
 * held in one map keyed by stage name. The first constructor loads the native source parameters
 * and reads the Albert and decoder bucket sizes from model file names. It then loads the seven
 * base stages, one model per bucket and the source generator, compiling a package once when no
 * compiled bundle exists. synthesize validates its arguments and, under a lock, runs Albert,
 * PostAlbert (durations), Alignment and Prosody. It then takes the fast bucketed vocoder when a
 * decoder bucket holds the frame count, else the legacy Noise and Vocoder stages, and Tail turns
 * x_pre into audio unless the source generator already returned audio. Every stage goes through
 * predict, which casts inputs to their declared types, checks cancellation and records the stage's
 * time.
 */
#include "Sonaric/TTS/Kokoro/V3/KokoroAneV3Pipeline.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/Foundation/Clocks.hpp"
#include "Platform/Foundation/FileManager.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Sonaric/TTS/Kokoro/V3/KokoroAneV3Error.hpp"
#include "Sonaric/TTS/Runtime/KokoroAneMultiArray.hpp"
#include "Sonaric/TTS/Runtime/SynthesisRuntime.hpp"

namespace sonaric {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using ArrayPtr = KokoroAneV3Pipeline::ArrayPtr;
using Shape = std::vector<std::int64_t>;

namespace {

// Token bounds enforced by synthesize; any id outside 0...177 is rejected before a model runs.
constexpr std::int64_t maxTokens = 512;
constexpr std::int32_t maxTokenId = 177;
// Acoustic frames after duration rounding; each frame becomes 600 output samples, so 2000 frames
// cap the audio at 1,200,000 samples.
constexpr std::int64_t maxFrames = 2000;
constexpr std::int64_t samplesPerFrame = 600;
// Width of one token's Albert row; bucketed outputs are trimmed to n × 768 values.
constexpr std::int64_t albertWidth = 768;
// Each half of the 256-value style: values 0...127 are the timbre half, 128...255 the style_s
// half.
constexpr std::int64_t styleHalf = 128;
// Largest finite float16 and its smallest positive subnormal; speed goes to the models as float16,
// so it must stay a finite nonzero half.
constexpr float halfMax = 65504.0f;
constexpr float halfMinPositive = 5.9604645e-8f;  // 2^-24
// The constant every weights_x10 and weights_x60 element of the source generator receives.
constexpr float generatorWeight = 0.0009765625f;  // 2^-10

// One base stage: its key in models_, the bundle name under the base directory, and the compute
// units it loads with.
struct Stage {
    const char* key;
    const char* bundle;
    MLComputeUnits units;
};

// Loaded by the first constructor with low-precision GPU accumulation allowed; the bucketed and
// generator models load without it.
constexpr Stage legacyStages[] = {
    {"Albert", "KokoroAlbert", MLComputeUnits::cpuAndNeuralEngine},
    {"PostAlbert", "KokoroPostAlbert", MLComputeUnits::cpuAndNeuralEngine},
    {"Alignment", "KokoroAlignment", MLComputeUnits::cpuAndNeuralEngine},
    {"Prosody", "KokoroProsody_v2", MLComputeUnits::cpuAndNeuralEngine},
    {"Noise", "KokoroNoise_v2", MLComputeUnits::cpuAndGPU},
    {"Vocoder", "KokoroVocoder", MLComputeUnits::cpuAndNeuralEngine},
    {"Tail", "KokoroTail_v2", MLComputeUnits::cpuAndGPU},
};

KokoroAneV3Error invalidInput(std::string message) {
    return KokoroAneV3Error::invalidInput(std::move(message));
}

// Turns an absent output into missingOutput(name), so callers can dereference the result.
ArrayPtr requiredOutput(const coreml::MLFeatureProvider& outputs, const std::string& name) {
    auto array = SynthesisRuntime::outputArray(outputs, name);
    if (!array) throw KokoroAneV3Error::missingOutput(name);
    return array;
}

// Same shape, converted to float16 storage; singleCopy below does the same for float32.
ArrayPtr halfCopy(const MLMultiArray& array) {
    return KokoroAneMultiArray::plainFloat16Array(array.shape(), array);
}

ArrayPtr singleCopy(const MLMultiArray& array) {
    return KokoroAneMultiArray::plainFloat32Array(array.shape(), array);
}

// The element count is the product of the dimensions; e.g. {1, 1, 140} gives 140 copies of value.
ArrayPtr filledHalf(Shape shape, float value) {
    std::int64_t count = 1;
    for (auto d : shape) count *= d;
    return KokoroAneMultiArray::plainFloat16Array(shape, std::vector<float>(static_cast<std::size_t>(count), value));
}

ArrayPtr filledSingle(Shape shape, float value) {
    std::int64_t count = 1;
    for (auto d : shape) count *= d;
    return KokoroAneMultiArray::plainFloat32Array(shape, std::vector<float>(static_cast<std::size_t>(count), value));
}

// The first bucket that holds `size`, or none.
std::optional<std::int64_t> bucketFor(const std::vector<std::int64_t>& buckets, std::int64_t size) {
    // Relies on buckets sorted ascending, which both constructors ensure; e.g. buckets {64, 128,
    // 256} with size 100 give 128, and size 300 gives none.
    const auto it = std::find_if(buckets.begin(), buckets.end(), [&](std::int64_t b) { return b >= size; });
    if (it == buckets.end()) return std::nullopt;
    return *it;
}

// "+12", "-3", "40"; none for anything else or beyond the 64-bit range.
std::optional<std::int64_t> parseBucket(std::string_view text) {
    // std::from_chars for an unsigned type takes no sign, so the sign is stripped here and applied
    // after the range checks.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // A negative magnitude may reach 2^63, one past the positive limit: "-9223372036854775808"
        // yields the int64 minimum, while "9223372036854775808" is rejected.
        if (magnitude > limit + 1) return std::nullopt;
        return magnitude == limit + 1 ? std::numeric_limits<std::int64_t>::min()
                                      : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > limit) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// Errors are ignored, so a path that is already gone or cannot be removed never replaces the
// caller's own outcome.
void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

}  // namespace

KokoroAneV3Pipeline::KokoroAneV3Pipeline(const fs::path& baseDirectory, const fs::path& fastDirectory,
                                         const fs::path& decoderDirectory)
    : source_(KokoroAneV3NativeSource::load(fastDirectory / "native-source.json")) {
    albertBuckets_ = bucketSizes(fastDirectory, "KokoroAlbert_");
    decoderBuckets_ = bucketSizes(decoderDirectory, "KokoroDecoderPre_");
    // Both bucket families are required here; an empty list ends construction with
    // missingModel("Static buckets").
    if (albertBuckets_.empty() || decoderBuckets_.empty()) throw KokoroAneV3Error::missingModel("Static buckets");
    for (const auto& stage : legacyStages)
        models_[stage.key] = loadModel(baseDirectory, stage.bundle, stage.units, true);
    for (const auto b : albertBuckets_)
        models_["Albert_" + std::to_string(b)] =
            loadModel(fastDirectory, "KokoroAlbert_" + std::to_string(b), MLComputeUnits::cpuAndNeuralEngine, false);
    for (const auto b : decoderBuckets_)
        models_["Decoder_" + std::to_string(b)] = loadModel(decoderDirectory, "KokoroDecoderPre_" + std::to_string(b),
                                                            MLComputeUnits::cpuAndNeuralEngine, false);
    // The generator's input set is not fixed; runFastVocoder reads it from the model description
    // on each run.
    models_["SourceGenerator"] = loadModel(fastDirectory, "KokoroSourceGenerator", MLComputeUnits::cpuAndGPU, false);
}

KokoroAneV3Pipeline::KokoroAneV3Pipeline(Models models, std::vector<std::int64_t> albertBuckets,
                                         std::vector<std::int64_t> decoderBuckets, KokoroAneV3NativeSource source)
    : models_(std::move(models)),
      albertBuckets_(std::move(albertBuckets)),
      decoderBuckets_(std::move(decoderBuckets)),
      source_(std::move(source)) {
    // Caller lists are sorted and deduplicated so bucketFor's first match is the smallest fitting
    // bucket; empty lists are accepted and send every run to the flexible Albert and the legacy
    // vocoder.
    std::sort(albertBuckets_.begin(), albertBuckets_.end());
    albertBuckets_.erase(std::unique(albertBuckets_.begin(), albertBuckets_.end()), albertBuckets_.end());
    std::sort(decoderBuckets_.begin(), decoderBuckets_.end());
    decoderBuckets_.erase(std::unique(decoderBuckets_.begin(), decoderBuckets_.end()), decoderBuckets_.end());
}

std::vector<std::int64_t> KokoroAneV3Pipeline::bucketSizes(const fs::path& directory, const std::string& prefix) {
    // A set, because a size present as both .mlpackage and .mlmodelc must count once, and it
    // yields the sizes ascending.
    std::set<std::int64_t> sizes;
    for (const auto& entry : fs::directory_iterator(directory)) {
        const fs::path& path = entry.path();
        const std::string extension = path.extension().string();
        if (extension != ".mlpackage" && extension != ".mlmodelc") continue;
        const std::string name = path.filename().string();
        if (!name.starts_with(prefix)) continue;
        const std::string stem = path.stem().string();
        // Guards the substr below; "KokoroAlbert_128.mlmodelc" has stem "KokoroAlbert_128" and
        // gives 128, while nothing or a non-number after the prefix gives no size.
        if (stem.size() < prefix.size()) continue;
        if (const auto size = parseBucket(std::string_view(stem).substr(prefix.size()))) sizes.insert(*size);
    }
    return {sizes.begin(), sizes.end()};
}

std::shared_ptr<coreml::MLModel> KokoroAneV3Pipeline::loadModel(const fs::path& directory, const std::string& name,
                                                                MLComputeUnits computeUnits,
                                                                bool allowLowPrecisionAccumulationOnGPU) {
    const fs::path compiled = directory / (name + ".mlmodelc");
    const fs::path package = directory / (name + ".mlpackage");
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    configuration.allowLowPrecisionAccumulationOnGPU = allowLowPrecisionAccumulationOnGPU;
    // A compiled bundle wins; the package is compiled only when none exists, and neither present
    // is missingModel(name).
    if (platform::FileManager::itemExists(compiled)) return coreml::MLModel::load(compiled, configuration);
    if (!platform::FileManager::itemExists(package)) throw KokoroAneV3Error::missingModel(name);

    // Staged beside the target and moved into place in one rename, so no reader ever sees half a
    // bundle; whatever happens, the staging copy and the compiler's output are removed.
    fs::path temporary;
    // A UUID suffix keeps concurrent compilations of the same package from sharing a staging
    // folder.
    const fs::path staging = compiled.string() + "." + platform::UUID().uuidString();
    // Holds references, so it sees the temporary path assigned after it is built; its destructor
    // runs on success and on any throw from compile, copy, move or load.
    struct Cleanup {
        const fs::path& temporary;
        const fs::path& staging;
        ~Cleanup() {
            removeQuietly(staging);
            // The compiler writes into a fresh temporary folder of its own.
            if (!temporary.empty()) removeQuietly(temporary.parent_path());
        }
    } cleanup{temporary, staging};
    temporary = coreml::MLModel::compileModel(package);
    fs::copy(temporary, staging, fs::copy_options::recursive);
    try {
        // The rename makes the bundle appear whole; afterwards the staging path is gone and its
        // removal in Cleanup finds nothing.
        platform::FileManager::moveItem(staging, compiled);
    } catch (...) {
        // Another process compiled the same package first: its bundle is as good as ours.
        if (!platform::FileManager::itemExists(compiled)) throw;
    }
    return coreml::MLModel::load(compiled, configuration);
}

ArrayPtr KokoroAneV3Pipeline::resizedLastAxis(const MLMultiArray& array, std::int64_t length) {
    const Shape& shape = array.shape();
    // Only batch-1 float16 arrays of rank 2 or 3 are accepted, and the new length must be
    // positive.
    if ((shape.size() != 2 && shape.size() != 3) || shape[0] != 1 ||
        array.dataType() != MLMultiArrayDataType::Float16 || length < 1)
        throw invalidInput("Invalid resize shape");
    Shape resized = shape;
    resized.back() = length;
    auto result = std::make_shared<MLMultiArray>(resized, MLMultiArrayDataType::Float16);
    auto* destination = static_cast<std::uint16_t*>(result->dataPointer());
    // Zero-filled first, so positions past the source length stay zero when the axis grows.
    std::fill_n(destination, result->count(), std::uint16_t{0});
    const auto* source = static_cast<const std::uint16_t*>(array.dataPointer());
    // Rank 2 counts as one channel; the source is read through its strides while the result is
    // written densely, channel after channel.
    const std::int64_t channels = shape.size() == 3 ? shape[1] : 1;
    const std::int64_t channelStride = shape.size() == 3 ? array.strides()[1] : 0;
    const std::int64_t lastStride = array.strides().back();
    // Copies min(length, old length) values per channel: [1, 80, 300] resized to 512 keeps 300
    // values and 212 zeros, resized to 200 drops the last 100.
    const std::int64_t kept = std::min(length, shape.back());
    for (std::int64_t c = 0; c < channels; ++c)
        for (std::int64_t k = 0; k < kept; ++k)
            destination[c * length + k] = source[c * channelStride + k * lastStride];
    return result;
}

const coreml::MLModel& KokoroAneV3Pipeline::model(const std::string& key) const {
    const auto it = models_.find(key);
    // An absent key and a null model pointer both raise missingModel(key).
    if (it == models_.end() || !it->second) throw KokoroAneV3Error::missingModel(key);
    return *it->second;
}

std::shared_ptr<coreml::MLDictionaryFeatureProvider> KokoroAneV3Pipeline::predict(
    const std::string& key, std::map<std::string, ArrayPtr> inputs, std::map<std::string, double>& timings) const {
    // inputs is a local copy, so conversions replace its entries without touching the caller's
    // arrays.
    const coreml::MLModel& stage = model(key);
    const auto start = platform::SuspendingClock::now();
    // Only multi-array inputs with a declared float16 or float32 type are converted; other inputs,
    // and names the model does not declare, pass through unchanged.
    for (const auto& description : stage.modelDescription().inputDescriptions()) {
        if (!description.multiArrayConstraint) continue;
        const auto it = inputs.find(description.name);
        if (it == inputs.end() || !it->second) continue;
        const auto declared = description.multiArrayConstraint->dataType;
        if (declared == MLMultiArrayDataType::Float16 && it->second->dataType() != MLMultiArrayDataType::Float16)
            it->second = halfCopy(*it->second);
        else if (declared == MLMultiArrayDataType::Float32 && it->second->dataType() != MLMultiArrayDataType::Float32)
            it->second = singleCopy(*it->second);
    }
    // Checked after the conversions and before the prediction, so a cancelled task stops between
    // stages.
    platform::Task<>::checkCancellation();
    auto outputs = SynthesisRuntime::predictTimed(stage, inputs).outputs;
    // The recorded time covers conversion and prediction; a key run twice keeps only the later
    // time.
    timings[key] = std::chrono::duration<double, std::milli>(platform::SuspendingClock::now() - start).count();
    return outputs;
}

KokoroAneV3Output KokoroAneV3Pipeline::synthesize(std::span<const std::int32_t> inputIds, std::span<const float> style,
                                                  float speed) {
    const bool validIds = inputIds.size() >= 2 && inputIds.size() <= static_cast<std::size_t>(maxTokens) &&
                          std::all_of(inputIds.begin(), inputIds.end(), [](std::int32_t id) {
                              // The unsigned cast turns negative ids into huge values, so one
                              // comparison rejects both negatives and ids above 177.
                              return static_cast<std::uint32_t>(id) <= static_cast<std::uint32_t>(maxTokenId);
                          });
    const bool validStyle = style.size() == 2 * styleHalf &&
                            std::all_of(style.begin(), style.end(), [](float v) { return std::isfinite(v); });
    const bool validSpeed = std::isfinite(speed) && speed > 0 && speed <= halfMax && speed >= halfMinPositive;
    if (!validIds || !validStyle || !validSpeed)
        throw invalidInput("Expected 2...512 valid tokens, finite 256-value style and positive speed");
    // Validation runs before the lock; the lock makes concurrent calls run their stages one at a
    // time.
    std::lock_guard guard(lock_);
    return runStages(inputIds, style, speed);
}

namespace {

// The predicted durations, each rounded to at least one frame, into `output` with their sum. Checked
// before any conversion: a float outside the integer range never reaches one.
void takeDurations(const std::vector<float>& rawDurations, std::int64_t tokenCount, KokoroAneV3Output& output) {
    if (static_cast<std::int64_t>(rawDurations.size()) != tokenCount)
        throw invalidInput("Invalid duration output size");
    for (const float d : rawDurations)
        if (!std::isfinite(d) || d < 0 || d > static_cast<float>(maxFrames))
            throw invalidInput("Invalid predicted durations");
    std::int64_t frames = 0;
    output.predictedDurations.reserve(rawDurations.size());
    for (const float d : rawDurations) {
        // std::round sends halves away from zero and every token gets at least one frame: raw
        // [0.2, 3.6, 1.5] become [1, 4, 2], 7 frames.
        const auto rounded = std::max<std::int32_t>(1, static_cast<std::int32_t>(std::round(d)));
        output.predictedDurations.push_back(rounded);
        frames += rounded;
    }
    // The sum can pass 2000 even with every duration in range, e.g. 512 tokens of 4 frames give
    // 2048.
    if (frames < 2 || frames > maxFrames) throw invalidInput("Audio exceeds 2000-frame limit");
    output.acousticFrames = frames;
}

}  // namespace

KokoroAneV3Output KokoroAneV3Pipeline::runStages(std::span<const std::int32_t> inputIds, std::span<const float> style,
                                                 float speed) {
    namespace ma = KokoroAneMultiArray;
    KokoroAneV3Output output;
    auto& timings = output.timings;
    const auto n = static_cast<std::int64_t>(inputIds.size());
    const Shape row{1, n};
    const auto ids = ma::plainInt32Array(row, inputIds);
    const auto attention = ma::plainInt32Array(row, std::vector<std::int32_t>(static_cast<std::size_t>(n), 1));
    // The second style half drives durations and prosody, the first half the vocoder's timbre.
    const auto styleS = ma::plainFloat16Array(Shape{1, styleHalf}, style.subspan(styleHalf, styleHalf));
    const auto styleTimbre = ma::plainFloat16Array(Shape{1, styleHalf}, style.subspan(0, styleHalf));
    const auto speedArray = ma::plainFloat16Array(Shape{1}, std::span<const float>(&speed, 1));

    const ArrayPtr bert = runAlbert(inputIds, ids, attention, timings);
    const auto post = predict("PostAlbert",
                              {{"bert_dur", bert},
                               {"input_ids", ids},
                               {"attention_mask", attention},
                               {"style_s", styleS},
                               {"speed", speedArray}},
                              timings);
    // Durations are taken before Alignment, which receives the rounded values as pred_dur.
    takeDurations(ma::floatValues(*requiredOutput(*post, "duration")), n, output);
    const std::int64_t frames = output.acousticFrames;

    const auto dHalf = halfCopy(*requiredOutput(*post, "d"));
    const auto tEnHalf = halfCopy(*requiredOutput(*post, "t_en"));
    const auto alignment = predict(
        "Alignment",
        {{"pred_dur", ma::plainInt32Array(row, output.predictedDurations)}, {"d", dHalf}, {"t_en", tEnHalf}}, timings);
    Curves curves;
    curves.asr = halfCopy(*requiredOutput(*alignment, "asr"));
    const auto en = halfCopy(*requiredOutput(*alignment, "en"));

    const auto prosody = predict("Prosody", {{"en", en}, {"style_s", styleS}}, timings);
    // F0 is kept in its own type for the native source and also copied to float16 for the
    // decoders.
    curves.f0 = requiredOutput(*prosody, "F0");
    const auto noiseCurve = requiredOutput(*prosody, "N");
    curves.f0Half = halfCopy(*curves.f0);
    curves.nHalf = halfCopy(*noiseCurve);

    // The smallest decoder bucket holding the frame count selects the fast path: buckets {256,
    // 512} with 300 frames use 512, while 600 frames fall back to the legacy vocoder.
    const auto bucket = bucketFor(decoderBuckets_, frames);
    const ArrayPtr xPre = bucket ? runFastVocoder(*bucket, curves, styleTimbre, style, output)
                                 : runLegacyVocoder(curves, styleTimbre, style, timings);
    // A null x_pre means the source generator returned finished audio, so Tail is skipped.
    if (xPre) {
        const auto tail = predict("Tail", {{"x_pre", singleCopy(*xPre)}}, timings);
        output.samples = ma::floatValues(*requiredOutput(*tail, "audio"));
    }

    // Both paths must yield exactly 600 finite samples per frame, e.g. 4200 for 7 frames.
    if (static_cast<std::int64_t>(output.samples.size()) != samplesPerFrame * frames ||
        !std::all_of(output.samples.begin(), output.samples.end(), [](float v) { return std::isfinite(v); }))
        throw invalidInput("Invalid audio output");
    return output;
}

// Albert: the smallest bucket that holds the ids, padded; else the flexible legacy encoder.
ArrayPtr KokoroAneV3Pipeline::runAlbert(std::span<const std::int32_t> inputIds, const ArrayPtr& ids,
                                        const ArrayPtr& attention, Timings& timings) const {
    namespace ma = KokoroAneMultiArray;
    const auto n = static_cast<std::int64_t>(inputIds.size());
    const auto bucket = bucketFor(albertBuckets_, n);
    if (!bucket) {
        const auto out = predict("Albert", {{"input_ids", ids}, {"attention_mask", attention}}, timings);
        return halfCopy(*requiredOutput(*out, "bert_dur"));
    }
    // Ids are padded with 0, and the mask marks only the first n positions as real.
    std::vector<std::int32_t> padded(static_cast<std::size_t>(*bucket), 0), mask(static_cast<std::size_t>(*bucket), 0);
    std::copy(inputIds.begin(), inputIds.end(), padded.begin());
    std::fill_n(mask.begin(), n, 1);
    const Shape bucketRow{1, *bucket};
    const std::string key = "Albert_" + std::to_string(*bucket);
    const auto out = predict(key,
                             {{"input_ids", ma::plainInt32Array(bucketRow, padded)},
                              {"attention_mask", ma::plainInt32Array(bucketRow, mask)}},
                             timings);
    auto values = ma::floatValues(*requiredOutput(*out, "bert_dur"));
    // The first n × 768 values become the [1, n, 768] input of PostAlbert; with n = 40 that is
    // 30,720 values of the bucket's output.
    if (static_cast<std::int64_t>(values.size()) < n * albertWidth) throw invalidInput("Invalid Albert output size");
    values.resize(static_cast<std::size_t>(n * albertWidth));
    return ma::plainFloat16Array(Shape{1, n, albertWidth}, values);
}

ArrayPtr KokoroAneV3Pipeline::runFastVocoder(std::int64_t bucket, const Curves& curves, const ArrayPtr& styleTimbre,
                                             std::span<const float> style, KokoroAneV3Output& output) {
    namespace ma = KokoroAneMultiArray;
    auto& timings = output.timings;
    output.usedFastVocoder = true;
    const std::int64_t B = bucket;
    const std::int64_t frames = output.acousticFrames;
    // With two F0 values per frame and 300 samples per value, 7 frames give 14 F0 values, 4200
    // samples and 4200 / 5 + 1 = 841 = 120 × 7 + 1 feature columns.
    const std::int64_t harLength = 120 * frames + 1;
    const auto sourceStart = platform::SuspendingClock::now();
    const auto harmonic = source_.harmonicSource(ma::floatValues(*curves.f0));
    const auto features = source_.spectralFeatures(harmonic);
    // Any F0 length other than two per frame changes the column count, which this check turns into
    // invalidInput.
    if (static_cast<std::int64_t>(features.size()) !=
        static_cast<std::int64_t>(KokoroAneV3NativeSource::featureRows) * harLength)
        throw invalidInput("Invalid harmonic source size");
    const auto har = ma::plainFloat32Array(
        Shape{1, static_cast<std::int64_t>(KokoroAneV3NativeSource::featureRows), harLength}, features);
    timings["NativeSource"] =
        std::chrono::duration<double, std::milli>(platform::SuspendingClock::now() - sourceStart).count();

    // Ones over the real frames and zeros over the padding up to the bucket size B.
    std::vector<float> mask(static_cast<std::size_t>(B), 0.0f);
    std::fill_n(mask.begin(), frames, 1.0f);
    // Inputs are zero-padded or cut to the bucket: asr to B, the F0 and noise curves to 2B.
    const auto decoded = predict("Decoder_" + std::to_string(B),
                                 {{"asr", resizedLastAxis(*curves.asr, B)},
                                  {"F0_curve", resizedLastAxis(*curves.f0Half, 2 * B)},
                                  {"N_pred", resizedLastAxis(*curves.nHalf, 2 * B)},
                                  {"style_timbre", styleTimbre},
                                  {"mask", ma::plainFloat16Array(Shape{1, 1, B}, mask)}},
                                 timings);
    // The decoder output is cut back to two values per real frame before the generator sees it.
    const auto decodedFeatures = resizedLastAxis(*requiredOutput(*decoded, "features"), 2 * frames);

    const auto& generator = model("SourceGenerator").modelDescription().inputDescriptionsByName();
    std::map<std::string, ArrayPtr> inputs;
    // The declared inputs pick the set. With ref_s, the generator gets the full style and all-ones
    // masks of 2f, 20f and 120f + 1 values; without it, only features, har and the timbre half.
    if (generator.contains("ref_s")) {
        inputs = {{"x_pre", decodedFeatures},
                  {"har", har},
                  {"ref_s", ma::plainFloat32Array(Shape{1, 2 * styleHalf}, style)},
                  {"mask", filledSingle({1, 1, 2 * frames}, 1.0f)},
                  {"mask_x10", filledSingle({1, 1, 20 * frames}, 1.0f)},
                  {"mask_x60", filledSingle({1, 1, harLength}, 1.0f)}};
    } else {
        inputs = {{"features", decodedFeatures}, {"har", har}, {"style_timbre", styleTimbre}};
    }
    if (const auto weights = generator.find("weights_x10"); weights != generator.end()) {
        const auto& declared = weights->second.multiArrayConstraint;
        // A declared second dimension of 1 lays the weights out as [1, 1, L], anything else as [1,
        // L, 1].
        const bool channelsFirst = declared && declared->shape.size() > 1 && declared->shape[1] == 1;
        inputs["weights_x10"] =
            filledHalf(channelsFirst ? Shape{1, 1, 20 * frames} : Shape{1, 20 * frames, 1}, generatorWeight);
        inputs["weights_x60"] =
            filledHalf(channelsFirst ? Shape{1, 1, harLength} : Shape{1, harLength, 1}, generatorWeight);
    }
    const auto generated = predict("SourceGenerator", std::move(inputs), timings);
    // Audio output, under either name, finishes synthesis here; returning null tells runStages to
    // skip Tail.
    ArrayPtr audio = SynthesisRuntime::outputArray(*generated, "audio");
    if (!audio) audio = SynthesisRuntime::outputArray(*generated, "waveform");
    if (audio) {
        output.samples = ma::floatValues(*audio);
        return nullptr;
    }
    ArrayPtr xPre = SynthesisRuntime::outputArray(*generated, "x_pre");
    // Without audio, the generator must supply x_pre for Tail.
    if (!xPre) throw KokoroAneV3Error::missingOutput("x_pre");
    return xPre;
}

ArrayPtr KokoroAneV3Pipeline::runLegacyVocoder(const Curves& curves, const ArrayPtr& styleTimbre,
                                               std::span<const float> style, Timings& timings) const {
    namespace ma = KokoroAneMultiArray;
    // Noise takes F0 and the timbre half as float32, while Vocoder takes the float16 curves and
    // both noise sources.
    const auto noise =
        predict("Noise",
                {{"F0_curve", singleCopy(*curves.f0)},
                 {"style_timbre", ma::plainFloat32Array(Shape{1, styleHalf}, style.subspan(0, styleHalf))}},
                timings);
    const auto source0 = halfCopy(*requiredOutput(*noise, "x_source_0"));
    const auto source1 = halfCopy(*requiredOutput(*noise, "x_source_1"));
    const auto vocoded = predict("Vocoder",
                                 {{"asr", curves.asr},
                                  {"F0_curve", curves.f0Half},
                                  {"N_pred", curves.nHalf},
                                  {"style_timbre", styleTimbre},
                                  {"x_source_0", source0},
                                  {"x_source_1", source1}},
                                 timings);
    // The legacy path always ends in x_pre, which runStages passes to Tail.
    return requiredOutput(*vocoded, "x_pre");
}

}  // namespace sonaric
