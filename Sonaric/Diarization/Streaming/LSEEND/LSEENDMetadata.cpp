/*
 * Turns the JSON text from a model's "config" metadata into an LSEENDMetadata and refuses values
 * no front end or state could be built from. decode rewrites every top-level key with
 * convertFromSnakeCase, reads the sixteen fields under their camel-case names, and ends with
 * validate, so decode never returns unchecked metadata. validate first bounds each field on its
 * own, then checks the model's derived sizes with overflow-checked products. nFFT and headDim,
 * used in those checks, are computed from fields that have already passed their single-field
 * bounds.
 */
#include "Sonaric/Diarization/Streaming/LSEEND/LSEENDMetadata.hpp"

#include <cctype>
#include <cmath>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/KeyedDecoding.hpp"
#include "Sonaric/Diarization/Streaming/LSEEND/LSEENDError.hpp"

namespace sonaric {

namespace {

// Far beyond any real model (the largest tensors hold a few hundred thousand values), far below what
// would exhaust memory.
constexpr std::int64_t maximumTensorElements = std::int64_t{1} << 28;
// Each single field is capped at 2^24 before any size is derived from it, so melFrames(),
// headDim() and nFFT() are computed from bounded values and cannot overflow.
constexpr std::int64_t maximumDimension = std::int64_t{1} << 24;

// The running product is multiplied in place; __builtin_mul_overflow reports overflow, and the
// product is then nullopt instead of a wrapped value. For example, {2^40, 2^30} gives nullopt, and
// an empty list gives 1.
std::optional<std::int64_t> product(std::initializer_list<std::int64_t> factors) {
    std::int64_t result = 1;
    for (std::int64_t factor : factors) {
        if (__builtin_mul_overflow(result, factor, &result)) return std::nullopt;
    }
    return result;
}

// Never returns: every refusal becomes an initializationFailed error whose message starts with
// "Unusable LS-EEND configuration: ".
[[noreturn]] void refuse(const std::string& what) {
    throw LSEENDError::initializationFailed("Unusable LS-EEND configuration: " + what);
}

}  // namespace

// Worked example: "__chunk_size_" has first = 2 and last = 11, so the loop emits "chunkSize"
// between the untouched "__" and "_", giving "__chunkSize_". A run of underscores such as "a__b"
// becomes "aB", and a digit after an underscore stays as it is ("max_2" becomes "max2").
std::string convertFromSnakeCase(std::string_view key) {
    const auto first = key.find_first_not_of('_');
    if (first == std::string_view::npos) return std::string(key);
    const auto last = key.find_last_not_of('_');
    std::string result(key.substr(0, first));
    bool upperNext = false;
    // The loop stops at `last`, so a trailing underscore never marks a following letter for upper
    // case; the key's tail is appended as it stands afterwards.
    for (std::size_t i = first; i <= last; ++i) {
        const char c = key[i];
        if (c == '_') {
            upperNext = true;
            continue;
        }
        result += upperNext ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upperNext = false;
    }
    result += key.substr(last + 1);
    return result;
}

// Doubles from 1 until reaching winLength, so winLength 400 gives 512 and winLength 1 gives 1. The
// bound on size keeps the doubling from overflowing.
std::int64_t LSEENDMetadata::nFFT() const noexcept {
    std::int64_t size = 1;
    while (size < winLength && size <= std::numeric_limits<std::int64_t>::max() / 2) size *= 2;
    return size;
}

LSEENDMetadata LSEENDMetadata::decode(std::string_view json) {
    using namespace platform::KeyedDecoding;
    const nlohmann::json raw = parse(json);
    requireObject(raw);
    nlohmann::json object = nlohmann::json::object();
    // nlohmann::json iterates object keys in sorted order, and '_' sorts after capital letters.
    // When both "chunk_size" and "chunkSize" are present, the snake-case value is written last and
    // wins.
    for (const auto& [key, value] : raw.items()) object[convertFromSnakeCase(key)] = value;

    LSEENDMetadata metadata;
    // Each decode call throws when its key is missing or has the wrong type, so all sixteen keys
    // are required.
    metadata.chunkSize = decodeInt64(object, "chunkSize");
    metadata.frameDurationSeconds = decodeFloat(object, "frameDurationSeconds");
    metadata.maxSpeakers = decodeInt64(object, "maxSpeakers");
    metadata.sampleRate = decodeInt64(object, "sampleRate");
    metadata.maxNspks = decodeInt64(object, "maxNspks");
    metadata.hopLength = decodeInt64(object, "hopLength");
    metadata.winLength = decodeInt64(object, "winLength");
    metadata.nMels = decodeInt64(object, "nMels");
    metadata.contextSize = decodeInt64(object, "contextSize");
    metadata.subsampling = decodeInt64(object, "subsampling");
    metadata.convDelay = decodeInt64(object, "convDelay");
    metadata.nUnits = decodeInt64(object, "nUnits");
    metadata.nHeads = decodeInt64(object, "nHeads");
    metadata.encNLayers = decodeInt64(object, "encNLayers");
    metadata.decNLayers = decodeInt64(object, "decNLayers");
    metadata.convKernelSize = decodeInt64(object, "convKernelSize");
    metadata.validate();
    return metadata;
}

void LSEENDMetadata::validate() const {
    const std::pair<const char*, std::int64_t> positive[] = {{"chunkSize", chunkSize},
                                                             {"maxSpeakers", maxSpeakers},
                                                             {"sampleRate", sampleRate},
                                                             {"maxNspks", maxNspks},
                                                             {"hopLength", hopLength},
                                                             {"winLength", winLength},
                                                             {"nMels", nMels},
                                                             {"subsampling", subsampling},
                                                             {"nUnits", nUnits},
                                                             {"nHeads", nHeads},
                                                             {"encNLayers", encNLayers},
                                                             {"decNLayers", decNLayers},
                                                             {"convKernelSize", convKernelSize}};
    // Each of these thirteen fields must lie in 1 ... 2^24; the message names the first field that
    // fails, with its value.
    for (const auto& [name, value] : positive) {
        if (value < 1 || value > maximumDimension) refuse(std::string(name) + " = " + std::to_string(value));
    }
    if (convDelay < 0 || convDelay > maximumDimension) refuse("convDelay = " + std::to_string(convDelay));
    if (contextSize < 0 || contextSize > maximumDimension) refuse("contextSize = " + std::to_string(contextSize));
    // The right context (contextSize - subsampling + 1) may be negative, as long as a chunk's window
    // still covers its core.
    if (2 * contextSize + 1 < subsampling) refuse("the chunk window is shorter than its core");
    // Written as a negation so that NaN, which fails every comparison, is refused along with
    // infinities, zero and negative values.
    if (!(std::isfinite(frameDurationSeconds) && frameDurationSeconds > 0.0f)) refuse("frameDurationSeconds");
    // headDim uses integer division, so nUnits 3 with nHeads 4 gives 0 and is refused. nUnits 10
    // with nHeads 4 gives 2 and is accepted.
    if (headDim() < 1) refuse("nUnits is smaller than nHeads");
    // For example, winLength 400 gives nFFT 512, whose half is 256: hopLength 160 passes and
    // hopLength 300 is refused.
    if (nFFT() / 2 < hopLength) refuse("hopLength is longer than half the transform");

    // These products are the element counts of the mel input, the five state tensors with a head
    // or unit dimension, the output probabilities, and two chunk lengths. The cnn_window count is
    // 0 when convDelay is 0, which passes.
    const std::optional<std::int64_t> sizes[] = {
        product({melFrames(), nMels}),
        product({encNLayers, nHeads, headDim(), headDim()}),
        product({encNLayers, convKernelSize, nUnits}),
        product({nUnits, 2, convDelay}),
        product({decNLayers, maxNspks, nHeads, headDim(), headDim()}),
        product({chunkSize, maxSpeakers}),
        product({hopLength, subsampling, chunkSize}),                 // samples per chunk
        product({hopLength, contextSize + convDelay * subsampling}),  // flush length
        product({convDelay + chunkSize}),
    };
    // Each count must be computed without overflow and be at most 2^28; one failing count refuses
    // the whole configuration.
    for (const auto& size : sizes) {
        if (!size || *size > maximumTensorElements)
            refuse("tensor sizes beyond " + std::to_string(maximumTensorElements));
    }
}

}  // namespace sonaric
