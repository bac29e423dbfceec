/*
 * Loads the combined Sortformer Core ML model and runs one streaming step of it. The model comes
 * either from a local package, compiled then loaded, or from the hub. Both loaders pick compute
 * units, time the load and hand the model to the constructor. The constructor allocates every
 * input array once through the memory optimizer, with shapes taken from that configuration.
 * runMainModel reuses those member arrays on each call: it copies chunk, FIFO and speaker cache
 * in, writes the three lengths, predicts, then reads predictions, embeddings and the pre-encoder
 * length with fallbacks on output names. Overlapping calls on one object would write into the same
 * buffers.
 */
#include "Sonaric/Diarization/Streaming/SortformerModels.hpp"

#include <chrono>
#include <limits>
#include <map>
#include <string>
#include <string_view>

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLFeatureValue.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/Foundation/Clocks.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Platform/Foundation/ProcessInfo.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/ModelBundleLoading.hpp"
#include "Sonaric/Diarization/Online/ANEMemoryOptimizer.hpp"
#include "Sonaric/Diarization/Streaming/SortformerError.hpp"
#include "Sonaric/Diarization/Streaming/SortformerModelSupport.hpp"

namespace sonaric {

namespace {

using coreml::MLComputeUnits;
using coreml::MLMultiArrayDataType;

// A function-local static, built on first use and shared by every later call.
const AppLogger& sortformerModelsLogger() {
    static const AppLogger instance("SortformerModels");
    return instance;
}

// Gives the case name used in the low-memory warning of recommendedComputeUnits. The empty
// fallback is reached only for a value outside the enumerators.
std::string_view caseName(ModelNames::Sortformer::Variant variant) {
    using Variant = ModelNames::Sortformer::Variant;
    switch (variant) {
        case Variant::fastV2:
            return "fastV2";
        case Variant::fastV2_1:
            return "fastV2_1";
        case Variant::balancedV2:
            return "balancedV2";
        case Variant::balancedV2_1:
            return "balancedV2_1";
        case Variant::highContextV2:
            return "highContextV2";
        case Variant::highContextV2_1:
            return "highContextV2_1";
        case Variant::efficientV2_1:
            return "efficientV2_1";
    }
    return "";
}

// An optional sign and at least one ASCII digit, nothing else, within the integer range. Stricter than
// a library parse on purpose: "6 " or " 6" is no geometry.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A bare sign or empty text is refused, so "" and "-" both yield nothing.
    if (text.empty()) return std::nullopt;
    // Accumulate toward the negative end, which holds one more value than the positive one.
    std::int64_t value = 0;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Checks before multiplying. (lowest + digit) / 10 truncates toward zero, which makes it
        // the smallest value that can still take this digit without passing lowest.
        if (value < (lowest + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    // For example, "-42" accumulates 0, then −4, then −42, and is returned as is.
    if (negative) return value;
    // lowest has no positive counterpart. So "9223372036854775808" is refused while
    // "-9223372036854775808" is accepted.
    if (value == lowest) return std::nullopt;
    return -value;
}

// Range-checks a length before it is narrowed into an Int32 model input. A value outside that
// range throws inferenceFailed, and the message names what was out of range.
std::int32_t lengthValue(std::int64_t length, const char* what) {
    if (length < std::numeric_limits<std::int32_t>::min() || length > std::numeric_limits<std::int32_t>::max())
        throw SortformerError::inferenceFailed(std::string(what) + " does not fit in 32 bits");
    return static_cast<std::int32_t>(length);
}

// Writes element 0, which sits at the data pointer. The arrays it is given are the one-element
// Int32 arrays created in the constructor.
void writeLength(coreml::MLMultiArray& array, std::int32_t value) {
    *static_cast<std::int32_t*>(array.dataPointer()) = value;
}

}  // namespace

// compilationDuration is the load time in seconds that both loaders measure.
SortformerModels::SortformerModels(const SortformerConfig& config, std::shared_ptr<coreml::MLModel> main,
                                   double compilationDuration)
    : mainModel_(std::move(main)),
      compilationDuration_(compilationDuration),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
    constexpr auto D = SortformerConfig::preEncoderDims;
    // runMainModel ignores its configuration argument and reuses these buffers. Their shapes
    // therefore come only from the configuration given here.
    chunkArray_ = memoryOptimizer_->createAlignedArray({1, config.chunkMelFrames(), SortformerConfig::melFeatures},
                                                       MLMultiArrayDataType::Float32);
    fifoArray_ = memoryOptimizer_->createAlignedArray({1, config.fifoLen, D}, MLMultiArrayDataType::Float32);
    spkcacheArray_ = memoryOptimizer_->createAlignedArray({1, config.spkcacheLen, D}, MLMultiArrayDataType::Float32);
    // Each length input is a one-element Int32 array, filled by writeLength on every run.
    chunkLengthArray_ = memoryOptimizer_->createAlignedArray({1}, MLMultiArrayDataType::Int32);
    fifoLengthArray_ = memoryOptimizer_->createAlignedArray({1}, MLMultiArrayDataType::Int32);
    spkcacheLengthArray_ = memoryOptimizer_->createAlignedArray({1}, MLMultiArrayDataType::Int32);
}

SortformerModels SortformerModels::load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                        std::optional<MLComputeUnits> computeUnits) {
    sortformerModelsLogger().info("Loading Sortformer models from local paths (combined pipeline mode)");
    const auto start = std::chrono::steady_clock::now();
    sortformerModelsLogger().info("Compiling main model...");
    // Compiles the package at mainModelPath. compiled stays in scope until the model has been
    // loaded from its bundle.
    const CompiledPackage compiled(mainModelPath);
    // An explicit choice of compute units wins. Otherwise the memory-based recommendation below
    // applies.
    const MLComputeUnits units = computeUnits ? *computeUnits : recommendedComputeUnits(config);
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    auto model = coreml::MLModel::load(compiled.bundle(), configuration);
    sortformerModelsLogger().info(
        "Loaded main Sortformer model (computeUnits=" + std::to_string(coreml::rawValue(units)) + ")");
    // elapsed covers compilation and loading together, and it is stored in the object as its
    // compilation duration.
    const double elapsed = platform::secondsSince(start);
    sortformerModelsLogger().info("Models loaded in " + platform::NumberText::fixed(elapsed, 2) + "s");
    return SortformerModels(config, std::move(model), elapsed);
}

SortformerModels SortformerModels::loadFromHuggingFace(const SortformerConfig& config,
                                                       std::optional<std::filesystem::path> cacheDirectory,
                                                       std::optional<MLComputeUnits> computeUnits,
                                                       DownloadProgressHandler progressHandler) {
    sortformerModelsLogger().info("Loading Sortformer models from HuggingFace...");
    const auto start = std::chrono::steady_clock::now();
    // Without a model variant there is no bundle name to fetch, so the load fails before any
    // download starts.
    if (!config.modelVariant()) throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
    const std::filesystem::path directory = sortformer_detail::modelsRoot(cacheDirectory);
    // The bundle name is derived from the variant and the precision.
    const std::string name = ModelNames::Sortformer::fileName(*config.modelVariant(), config.precision);
    sortformerModelsLogger().info("Downloading Sortformer models from HuggingFace from bundle: " + name + "...");
    const MLComputeUnits units = computeUnits ? *computeUnits : recommendedComputeUnits(config);
    auto model = sortformer_detail::loadBundleFromHub(name, directory, units, progressHandler,
                                                      "Failed to load Sortformer models from HuggingFace");
    const double elapsed = platform::secondsSince(start);
    sortformerModelsLogger().info("Sortformer models loaded from HuggingFace in " +
                                  platform::NumberText::fixed(elapsed, 2) + "s");
    return SortformerModels(config, std::move(model), elapsed);
}

MLComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config) {
    // Delegates with the machine's physical memory, so the overload below can be called with any
    // byte count.
    return recommendedComputeUnits(config, platform::ProcessInfo::physicalMemory());
}

// Only fp16 highContextV2 and highContextV2_1 are restricted. Every other combination, including
// an absent variant, gets all. For example, 6442450944 bytes is 6.0 GiB, below the 8 GiB
// threshold, so a highContextV2 fp16 configuration gets cpuOnly and a warning.
MLComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config,
                                                         std::uint64_t physicalMemoryBytes) {
    using Variant = ModelNames::Sortformer::Variant;
    const auto& variant = config.modelVariant();
    const bool largeHead = variant && (*variant == Variant::highContextV2 || *variant == Variant::highContextV2_1);
    if (!largeHead || config.precision != ModelNames::Sortformer::ModelPrecision::fp16) return MLComputeUnits::all;
    // Divides by 2^30, so the 8.0 threshold is in binary gibibytes.
    const double gibibytes = static_cast<double>(physicalMemoryBytes) / 1073741824.0;
    if (gibibytes >= 8.0) return MLComputeUnits::all;
    sortformerModelsLogger().warning(
        "Loading large fp16 " + std::string(caseName(*variant)) + " head on a " +
        platform::NumberText::fixed(gibibytes, 1) +
        "GB device with .cpuOnly to avoid the multi-minute ANE compile hang. Use "
        "SortformerConfig.precision = .palettized for an ANE-friendly ~330MB build, or pass "
        "computeUnits explicitly to override.");
    return MLComputeUnits::cpuOnly;
}

// Returns nothing when there is no model or no creator-defined metadata. It also returns nothing
// when any of the five keys is missing or fails the strict integer parse, so a partial set never
// yields a result.
std::optional<SortformerModels::EmbeddedConfig> SortformerModels::embeddedConfig() const {
    if (!mainModel_) return std::nullopt;
    const auto& metadata = mainModel_->modelDescription().metadata().creatorDefined;
    if (!metadata) return std::nullopt;
    const auto value = [&](const char* key) -> std::optional<std::int64_t> {
        const auto found = metadata->find(key);
        if (found == metadata->end()) return std::nullopt;
        return parseInteger(found->second);
    };
    const auto chunkLen = value("chunk_len");
    const auto left = value("chunk_left_context");
    const auto right = value("chunk_right_context");
    const auto fifoLen = value("fifo_len");
    const auto spkcacheLen = value("spkcache_len");
    if (!chunkLen || !left || !right || !fifoLen || !spkcacheLen) return std::nullopt;
    return EmbeddedConfig{*chunkLen, *left, *right, *fifoLen, *spkcacheLen};
}

SortformerModels::MainModelOutput SortformerModels::runMainModel(std::span<const float> chunk, std::int64_t chunkLength,
                                                                 std::span<const float> spkcache,
                                                                 std::int64_t spkcacheLength,
                                                                 std::span<const float> fifo, std::int64_t fifoLength,
                                                                 const SortformerConfig&) {
    // Without a model, the call throws before any buffer is touched.
    if (!mainModel_) throw SortformerError::inferenceFailed("No model loaded");
    // All three lengths are range-checked before the copies, so a throw here leaves the input
    // arrays as the previous call left them.
    const std::int32_t chunkLength32 = lengthValue(chunkLength, "Chunk length");
    const std::int32_t fifoLength32 = lengthValue(fifoLength, "FIFO length");
    const std::int32_t spkcacheLength32 = lengthValue(spkcacheLength, "Speaker cache length");
    memoryOptimizer_->optimizedCopy(chunk, *chunkArray_, 0, true);
    memoryOptimizer_->optimizedCopy(fifo, *fifoArray_, 0, true);
    memoryOptimizer_->optimizedCopy(spkcache, *spkcacheArray_, 0, true);
    writeLength(*chunkLengthArray_, chunkLength32);
    writeLength(*fifoLengthArray_, fifoLength32);
    writeLength(*spkcacheLengthArray_, spkcacheLength32);

    // The map holds the member arrays themselves, keyed by the model's input names.
    const coreml::MLDictionaryFeatureProvider inputs(std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{
        {"chunk", chunkArray_},
        {"chunk_lengths", chunkLengthArray_},
        {"spkcache", spkcacheArray_},
        {"spkcache_lengths", spkcacheLengthArray_},
        {"fifo", fifoArray_},
        {"fifo_lengths", fifoLengthArray_},
    });
    const auto outputs = mainModel_->prediction(inputs);

    using sortformer_detail::readArray;
    // Each output is tried under its _out name first and its plain name second, and the first
    // Float32 multi-array found is used.
    auto predictions = readArray(*outputs, "speaker_preds_out", MLMultiArrayDataType::Float32);
    if (!predictions) predictions = readArray(*outputs, "speaker_preds", MLMultiArrayDataType::Float32);
    if (!predictions) throw SortformerError::inferenceFailed("Missing speaker_preds or speaker_preds_out");

    // Only element 0 of the length output is read, whatever the array's size.
    auto length = sortformer_detail::readFirstInt32(*outputs, "chunk_pre_encoder_lengths_out");
    if (!length) length = sortformer_detail::readFirstInt32(*outputs, "chunk_pre_encoder_lengths");
    if (!length)
        throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");

    auto embeddings = readArray(*outputs, "chunk_pre_encoder_embs_out", MLMultiArrayDataType::Float32);
    if (!embeddings) embeddings = readArray(*outputs, "chunk_pre_encoder_embs", MLMultiArrayDataType::Float32);
    // A Float16 embeddings output is accepted only under the _out name and only on OS 15 or later,
    // after both Float32 lookups have failed.
    if (!embeddings && platform::ProcessInfo::isOperatingSystemAtLeast(15))
        embeddings = readArray(*outputs, "chunk_pre_encoder_embs_out", MLMultiArrayDataType::Float16);
    if (!embeddings) throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");

    // The vectors are moved out of their optionals, and the pre-encoder length is returned as read
    // from element 0.
    return MainModelOutput{std::move(*predictions), std::move(*embeddings), *length};
}

}  // namespace sonaric
