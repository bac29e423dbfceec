#pragma once
// The fixed numbers of the Cohere encoder-decoder recogniser: the model's sizes, the front end it was
// trained with, the decoder's control tokens and the fourteen languages with their decoder prompts.
// Nothing here holds state.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sonaric {

struct CohereAsrConfig {
    CohereAsrConfig() = delete;

    static constexpr std::int64_t sampleRate = 16000;
    static constexpr float maxAudioSeconds = 35.0f;
    static constexpr std::int64_t maxSamples = 560000;  // one encoder pass
    static constexpr float chunkOverlapSeconds = 5.0f;
    static constexpr float chunkHopSeconds = 30.0f;  // window start to window start for long audio
    static constexpr std::int64_t vocabSize = 16384;
    static constexpr std::int64_t encoderHiddenSize = 1280;
    static constexpr std::int64_t decoderHiddenSize = 1024;
    static constexpr std::int64_t numEncoderLayers = 48;
    static constexpr std::int64_t numDecoderLayers = 8;  // key caches, and as many value caches
    static constexpr std::int64_t numDecoderHeads = 8;
    static constexpr std::int64_t headDim = 128;
    static constexpr std::int64_t maxSeqLen = 108;  // decoder positions per cache, prompt included
    static constexpr std::int64_t numMelBins = 128;

    // The front end the model was trained with; callers build a CohereMelSpectrogram::Config from it.
    struct MelSpec {
        MelSpec() = delete;
        static constexpr std::int64_t nFFT = 512;
        static constexpr std::int64_t hopLength = 160;
        static constexpr std::int64_t nMels = 128;
        static constexpr float fMin = 0.0f;
        static constexpr float fMax = 8000.0f;
        static constexpr float preemphasis = 0.97f;
    };

    // Ids 0 to 4 never reach the text; 3 ends decoding.
    struct SpecialTokens {
        SpecialTokens() = delete;
        static constexpr std::int64_t unkToken = 0;
        static constexpr std::int64_t noSpeechToken = 1;
        static constexpr std::int64_t padToken = 2;
        static constexpr std::int64_t eosToken = 3;
        static constexpr std::int64_t startToken = 4;
        static constexpr std::int64_t pnc = 5;
        static constexpr std::int64_t startOfContext = 7;
        static constexpr std::int64_t noitn = 9;
        static constexpr std::int64_t notimestamp = 11;
        static constexpr std::int64_t nodiarize = 13;
        static constexpr std::int64_t emoUndefined = 16;
        static constexpr std::int64_t wordBoundary = 13764;
    };

    enum class Language {
        english,
        french,
        german,
        spanish,
        italian,
        portuguese,
        dutch,
        polish,
        greek,
        arabic,
        japanese,
        chinese,
        vietnamese,
        korean,
    };

    // Declaration order.
    static constexpr std::array<Language, 14> languageAllCases{
        Language::english,    Language::french,  Language::german,     Language::spanish, Language::italian,
        Language::portuguese, Language::dutch,   Language::polish,     Language::greek,   Language::arabic,
        Language::japanese,   Language::chinese, Language::vietnamese, Language::korean};

    static constexpr std::size_t promptLength = 10;
};

// The two-letter code ("en", "fr", ...).
std::string_view rawValue(CohereAsrConfig::Language language) noexcept;
// "English", "French", ...
std::string_view englishName(CohereAsrConfig::Language language) noexcept;
// The decoder token that names the language.
std::int64_t tokenId(CohereAsrConfig::Language language) noexcept;
// The forced decoder prompt: word boundary, start of context, start, undefined emotion, the language
// token twice, then punctuation on, no inverse normalisation, no timestamps, no speaker labels.
std::array<std::int64_t, CohereAsrConfig::promptLength> promptSequence(CohereAsrConfig::Language language) noexcept;
// Exact, case-sensitive match against the two-letter codes.
std::optional<CohereAsrConfig::Language> cohereLanguageFromRawValue(std::string_view raw) noexcept;

}  // namespace sonaric
