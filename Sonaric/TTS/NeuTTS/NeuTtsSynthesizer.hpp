#pragma once
// One NeuTTS synthesis over loaded models: the speaker's reference sample and the text form the
// prompt; one prefill call runs over it; its key/value cache moves into the stateful decode model,
// which then generates speech tokens one at a time with seeded top-k sampling until the stop token or
// the end of the context; the speech tokens become codec codes, which the codec decodes to 24 kHz
// audio. Each stage is timed.
//
// Every synthesis has its own decode state, generator and inputs; the models are only read, so
// concurrent syntheses over one model set share nothing that changes. Model outputs are untrusted:
// their types and sizes are checked before they are read. Cancellation of the calling task is tested
// before every decode step and ends the call with platform::CancellationError.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/CoreML/MLState.hpp"
#include "Sonaric/Core/Error.hpp"
#include "Sonaric/TTS/NeuTTS/NeuTtsModels.hpp"

namespace sonaric {

struct NeuTtsSynthesizer {
    struct Result {
        std::vector<float> samples;
        // Codec codes extracted from the generated tokens, before the codec's cap.
        std::int64_t codeCount = 0;
        double prefillSeconds = 0;
        double decodeSeconds = 0;
        // Sampled tokens, a sampled stop token included.
        std::int64_t generatedTokenCount = 0;
        double codecSeconds = 0;
    };

    class SynthesisError : public ErrorEnumeration<SynthesisError> {
    public:
        enum class Case { missingOutput, noSpeechGenerated, invalidTopK, noSamplableToken, tokenIdOutOfRange };

        // "Model output '<text>' missing or has unexpected type": a missing output, an output or
        // decode state array of the wrong type or size, or "unexpected dataType <raw value>".
        static SynthesisError missingOutput(std::string text);
        static SynthesisError noSpeechGenerated();
        // topK below 1 or above the number of scores.
        static SynthesisError invalidTopK(std::int64_t topK, std::int64_t scoreCount);
        // Every score is NaN or negative infinity (the suppressed token aside): no token can be drawn.
        static SynthesisError noSamplableToken();
        // A prompt or sampled id that the models' 32-bit token inputs cannot hold.
        static SynthesisError tokenIdOutOfRange(std::int64_t id);

        Case errorCase() const noexcept { return case_; }
        const std::string& text() const noexcept { return text_; }
        // invalidTopK: topK and the score count; tokenIdOutOfRange: the id (first).
        std::int64_t first() const noexcept { return first_; }
        std::int64_t second() const noexcept { return second_; }
        std::string describing() const override;
        // What equality compares besides the case.
        std::tuple<const std::string&, const std::int64_t&, const std::int64_t&> payload() const noexcept {
            return {text_, first_, second_};
        }

    private:
        SynthesisError(Case errorCase, std::string description, std::string text = {}, std::int64_t first = 0,
                       std::int64_t second = 0);
        Case case_;
        std::string text_;
        std::int64_t first_;
        std::int64_t second_;
    };

    NeuTtsModels models;

    // Errors in step order: NeuTtsPrompt::PromptError::unknownSpeaker (nothing read), the sample
    // file's read or decoding error, the prompt's errors, missingSpecialToken for the stop token,
    // tokenIdOutOfRange, the model layer's errors unchanged, missingOutput, invalidTopK,
    // noSamplableToken, missingSpecialToken for "<|speech_0|>", noSpeechGenerated. The models stay
    // usable after any of them.
    Result synthesize(std::string_view text, std::string_view speaker, std::string_view emotion, float temperature,
                      std::int64_t topK, std::uint64_t seed) const;

    // Seeded top-k sampling: the topK highest scores in unsorted slots (NaN never enters; the
    // suppressed token is skipped), softmax at the temperature (floored at 1e-6) in single precision,
    // one SplitMix64 draw walked through the slots. When the weights sum to no positive number the
    // first slot's token comes back without a draw. Throws invalidTopK and noSamplableToken.
    static std::int64_t sampleTopK(std::span<const float> logits, std::int64_t topK, float temperature,
                                   std::optional<std::int64_t> suppressedToken, std::uint64_t& rng);

    // Every element of a Float16 or Float32 array as floats; missingOutput("unexpected dataType <n>")
    // for any other type. The second form reuses the destination's storage.
    static std::vector<float> floatValues(const coreml::MLMultiArray& array);
    static void floatValues(const coreml::MLMultiArray& array, std::vector<float>& destination);

    // Layer i of "kv_k" and "kv_v" (contiguous Float32, layerCount blocks of layerCacheElements)
    // converted to half precision into the state arrays "kv_k_<i>" and "kv_v_<i>" (Float16,
    // layerCacheElements each). Everything is checked before the first write: missingOutput names the
    // cache output or the state array that is absent or of the wrong type or size.
    static void loadPrefillCache(const coreml::MLMultiArray& kvK, const coreml::MLMultiArray& kvV,
                                 coreml::MLState& state);

    // The first min(codes, maxCodecCodes) codes through the codec; its "audio" output whole.
    std::vector<float> decodeAudio(std::span<const std::int64_t> codes) const;
};

}  // namespace sonaric
