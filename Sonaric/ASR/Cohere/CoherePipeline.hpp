#pragma once
// The Cohere recogniser: an encoder over 35 seconds of log-mel features and an autoregressive decoder
// whose key/value caches live outside the model and pass in and out at every step.
//
// The decoder first feeds the language's ten-token prompt, then, from the output of the prompt's last
// step on, takes the best token after the repetition penalty and the no-repeat n-gram ban and feeds
// it back, until the end token or the last of the caches' 108 positions. Longer recordings are cut
// into 35-second windows every 30 seconds, whose tokens are joined by the overlap merge.
//
// The pipeline holds only its front end, which is immutable; everything a transcription builds (the
// caches, masks, history and tokens) belongs to that call, so calls may run on several threads at once.
// The models come with each call, loaded once by `loadModels` from folders the caller names.
//
//   auto mel = std::make_shared<sonaric::CohereMelSpectrogram>(config);
//   sonaric::CoherePipeline pipeline(mel);
//   const auto models = sonaric::CoherePipeline::loadModels(dir, dir, dir, CoherePipeline::DecoderVariant::v2,
//                                                           coreml::MLComputeUnits::cpuOnly);
//   const auto result = pipeline.transcribeLong(samples, models, CohereAsrConfig::Language::english,
//                                               /*maxNewTokens*/ 96, /*repetitionPenalty*/ 1.1f,
//                                               /*noRepeatNgram*/ 3);

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/ASR/CTC/TokenVocabulary.hpp"
#include "Sonaric/ASR/Cohere/CohereAsrConfig.hpp"
#include "Sonaric/ASR/Cohere/CohereMelSpectrogram.hpp"

namespace sonaric {

class CoherePipeline {
public:
    // v2 takes a full-length self-attention mask, v1 one that grows by a position every step.
    enum class DecoderVariant { v2, v1 };

    struct LoadedModels {
        std::shared_ptr<coreml::MLModel> encoder;
        std::shared_ptr<coreml::MLModel> decoder;
        TokenVocabulary vocabulary;
        DecoderVariant decoderVariant = DecoderVariant::v2;
    };

    struct TranscriptionResult {
        std::string text;
        std::vector<std::int64_t> tokenIds;  // generated tokens, prompt and end token excluded
        double encoderSeconds = 0;
        double decoderSeconds = 0;
        double totalSeconds = 0;
    };

    struct EncoderResult {
        std::shared_ptr<coreml::MLMultiArray> hiddenStates;  // [1, T, ...], passed to the decoder as produced
        std::int64_t validFrames = 0;
    };

    // One long-audio window: samples [start, end).
    struct Window {
        std::int64_t start = 0;
        std::int64_t end = 0;
        friend bool operator==(const Window&, const Window&) = default;
    };

    static constexpr std::int64_t encoderMelFrames = 3500;  // the encoder's fixed input, 35 s
    static constexpr std::int64_t encoderFrames = 438;      // encoder states per 3500 mel frames

    explicit CoherePipeline(std::shared_ptr<const CohereMelSpectrogram> mel);

    // Loads "cohere_encoder.mlmodelc" from `encoderDir`, the variant's decoder from `decoderDir` and
    // "vocab.json" from `vocabDir` (compiled bundles only). Throws CohereAsrError.modelNotFound when the
    // decoder file is missing (nothing loaded yet), CohereAsrError.decodingFailed when the decoder has no
    // "k_cache_0" input, and the loader's and vocabulary reader's errors unchanged.
    static LoadedModels loadModels(const std::filesystem::path& encoderDir, const std::filesystem::path& decoderDir,
                                   const std::filesystem::path& vocabDir, DecoderVariant decoderVariant,
                                   coreml::MLComputeUnits computeUnits);

    // Up to 35 s of 16 kHz mono audio (anything beyond is dropped). `maxNewTokens` ≥ 0 bounds the
    // generated tokens to maxNewTokens + 1 (and never more than 99); a penalty of 1 and an n-gram size
    // below 1 turn those rules off. Throws CohereAsrError.invalidInput for a negative maxNewTokens, a
    // front end with fewer than 128 bands, audio holding a NaN or infinite sample (naming the value and
    // its index; all three before any prediction) or audio shorter than one hop;
    // encodingFailed / decodingFailed for model outputs that are missing or malformed; model errors
    // unchanged.
    TranscriptionResult transcribe(std::span<const float> audio, const LoadedModels& models,
                                   CohereAsrConfig::Language language, std::int64_t maxNewTokens,
                                   float repetitionPenalty, std::int64_t noRepeatNgram) const;

    // Any length: one pass up to 560,000 samples, else 35 s windows every 30 s decoded one after the
    // other and merged by token overlap (32 ids compared, runs of 4 or more dropped). The encoder and
    // decoder seconds are sums over the windows; the first failing window ends the call. A NaN or
    // infinite sample anywhere is refused as `transcribe` refuses it, before the first window.
    TranscriptionResult transcribeLong(std::span<const float> audio, const LoadedModels& models,
                                       CohereAsrConfig::Language language, std::int64_t maxNewTokens,
                                       float repetitionPenalty, std::int64_t noRepeatNgram) const;

    // The windows of `transcribeLong` for more than 560,000 samples: starts 0, 480,000, ...; the last
    // ends at the last sample. One window [0, n) otherwise.
    static std::vector<Window> longAudioWindows(std::int64_t sampleCount);

    // max(1, min(encoderSeqLen, ⌈featureLength × encoderFrames / melFrames⌉)), in double precision.
    static std::int64_t encoderValidFrames(std::int64_t featureLength, std::int64_t encoderSeqLen,
                                           std::int64_t melFrames, std::int64_t encoderFrames);

    // Bands 0-127 of the fitted features (3500 frames) through the encoder.
    static EncoderResult runEncoder(const std::vector<std::vector<float>>& features, std::int64_t featureLength,
                                    const coreml::MLModel& encoder);

    // The decoding loop; returns the generated token ids.
    static std::vector<std::int64_t> greedyDecode(const std::shared_ptr<coreml::MLMultiArray>& encoderHiddenStates,
                                                  std::int64_t encoderValidFrames, CohereAsrConfig::Language language,
                                                  std::int64_t maxNewTokens, std::int64_t noRepeatNgram,
                                                  const coreml::MLModel& decoder, bool usesStaticSelfMask,
                                                  float repetitionPenalty);

    const CohereMelSpectrogram& melExtractor() const noexcept { return *melExtractor_; }

private:
    // The pre-flight checks, then features fitted to 3500 frames.
    CohereMelSpectrogram::Fitted features(std::span<const float> audio) const;

    std::shared_ptr<const CohereMelSpectrogram> melExtractor_;
};

// "cohere_decoder_cache_external_v2.mlmodelc", "cohere_decoder_cache_external.mlmodelc".
std::string_view compiledFileName(CoherePipeline::DecoderVariant variant) noexcept;
// True for v2.
bool usesStaticSelfMask(CoherePipeline::DecoderVariant variant) noexcept;
// "v2", "v1".
std::string_view caseName(CoherePipeline::DecoderVariant variant) noexcept;

}  // namespace sonaric
