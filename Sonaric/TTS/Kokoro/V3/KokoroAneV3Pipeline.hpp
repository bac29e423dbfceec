#pragma once
// Kokoro synthesis for a store of version v3: one chunk of token ids, a 256-value style row and a
// speed to 24 kHz mono samples. Fixed-shape Albert encoders (token buckets) and decoders (frame
// buckets) run where an utterance fits one; the harmonic source is computed on the CPU and a
// source-generator model replaces the legacy noise, vocoder and tail stages. Utterances beyond the
// largest bucket fall back to the legacy stage models, which are loaded too.
//
// Every model is loaded (packages compiled once and kept beside them) by the initialiser; nothing
// changes afterwards. synthesize() holds the pipeline's own lock for the whole chain, so one
// synthesis runs at a time. Cancellation of the calling task is checked before every prediction.
//
// Model outputs are untrusted: an output of the wrong size fails with
// KokoroAneV3Error::invalidInput instead of building a tensor from it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/TTS/Kokoro/V3/KokoroAneV3NativeSource.hpp"

namespace sonaric {

struct KokoroAneV3Output {
    std::vector<float> samples;  // exactly 600 per acoustic frame
    std::int64_t acousticFrames = 0;
    std::vector<std::int32_t> predictedDurations;
    // Milliseconds per stage key that ran ("Albert_64", "Decoder_200", ...), plus "NativeSource".
    std::map<std::string, double> timings;
    bool usedFastVocoder = false;
};

class KokoroAneV3Pipeline {
public:
    using Models = std::map<std::string, std::shared_ptr<coreml::MLModel>>;
    using ArrayPtr = std::shared_ptr<coreml::MLMultiArray>;

    // Loads "native-source.json" from the fast directory, finds the buckets, and loads the seven
    // legacy stages from `baseDirectory`, the Albert buckets and "KokoroSourceGenerator" from
    // `fastDirectory` and the decoder buckets from `decoderDirectory`. missingModel("Static
    // buckets") when either bucket list is empty; the first load failure passes through.
    KokoroAneV3Pipeline(const std::filesystem::path& baseDirectory, const std::filesystem::path& fastDirectory,
                        const std::filesystem::path& decoderDirectory);
    // Models already loaded under their stage keys (tests script them).
    KokoroAneV3Pipeline(Models models, std::vector<std::int64_t> albertBuckets,
                        std::vector<std::int64_t> decoderBuckets, KokoroAneV3NativeSource source);

    // invalidInput("Expected 2...512 valid tokens, finite 256-value style and positive speed") for
    // bad arguments; the stage chain's errors otherwise.
    KokoroAneV3Output synthesize(std::span<const std::int32_t> inputIds, std::span<const float> style, float speed);

    const std::vector<std::int64_t>& albertBuckets() const noexcept { return albertBuckets_; }
    const std::vector<std::int64_t>& decoderBuckets() const noexcept { return decoderBuckets_; }
    const Models& models() const noexcept { return models_; }

    // directory/name.mlmodelc, else directory/name.mlpackage compiled once into that bundle (staged
    // at a fresh path beside it and moved into place; a bundle another process placed first is
    // kept), else missingModel(name).
    static std::shared_ptr<coreml::MLModel> loadModel(const std::filesystem::path& directory, const std::string& name,
                                                      coreml::MLComputeUnits computeUnits,
                                                      bool allowLowPrecisionAccumulationOnGPU);
    // The distinct numbers after `prefix` of the ".mlpackage" and ".mlmodelc" entries, ascending.
    static std::vector<std::int64_t> bucketSizes(const std::filesystem::path& directory, const std::string& prefix);
    // A Float16 copy with the last axis cut or zero-padded to `length`, read through the source's
    // strides. invalidInput("Invalid resize shape") unless rank 2 or 3, dimension 0 is 1, the type
    // is Float16 and the length at least 1.
    static ArrayPtr resizedLastAxis(const coreml::MLMultiArray& array, std::int64_t length);

private:
    using Timings = std::map<std::string, double>;
    // What the alignment and prosody stages hand the decoders: the aligned features, the pitch curve
    // (single precision for the harmonic source) and the pitch and noise curves in half precision.
    struct Curves {
        ArrayPtr asr, f0, f0Half, nHalf;
    };

    KokoroAneV3Output runStages(std::span<const std::int32_t> inputIds, std::span<const float> style, float speed);
    ArrayPtr runAlbert(std::span<const std::int32_t> inputIds, const ArrayPtr& ids, const ArrayPtr& attention,
                       Timings& timings) const;
    // The bucketed decoder and the source generator: the audio into `output`, or the features the
    // legacy tail still has to render.
    ArrayPtr runFastVocoder(std::int64_t bucket, const Curves& curves, const ArrayPtr& styleTimbre,
                            std::span<const float> style, KokoroAneV3Output& output);
    // The legacy noise and vocoder stages: the features for the tail.
    ArrayPtr runLegacyVocoder(const Curves& curves, const ArrayPtr& styleTimbre, std::span<const float> style,
                              Timings& timings) const;
    std::shared_ptr<coreml::MLDictionaryFeatureProvider> predict(const std::string& key,
                                                                 std::map<std::string, ArrayPtr> inputs,
                                                                 std::map<std::string, double>& timings) const;
    const coreml::MLModel& model(const std::string& key) const;

    Models models_;
    std::vector<std::int64_t> albertBuckets_;
    std::vector<std::int64_t> decoderBuckets_;
    KokoroAneV3NativeSource source_;
    std::mutex lock_;
};

}  // namespace sonaric
