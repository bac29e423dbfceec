#pragma once
// The Supertonic-3 engine's shared vocabulary: its fixed numbers, the "tts.json" configuration, the
// estimator variants, the preset voices and the voice-style files.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonaric {

namespace Supertonic3Constants {
inline constexpr int sampleRate = 44100;
inline constexpr int baseChunkSize = 512;
inline constexpr int chunkCompressFactor = 6;
inline constexpr int latentDim = 24;
inline constexpr int ttlStyleTokens = 50;
inline constexpr int ttlStyleDim = 256;
inline constexpr int dpStyleTokens = 8;
inline constexpr int dpStyleDim = 16;
inline constexpr int textEmbDim = 256;
inline constexpr int textTFixed = 128;
inline constexpr int defaultTotalSteps = 8;
inline constexpr float defaultSpeed = 1.05f;
inline constexpr float defaultSilenceDuration = 0.05f;
inline constexpr int maxChunkLengthLatin = 70;
inline constexpr int maxChunkLengthCJK = 57;
// In this order: the unsupported-language message lists them so.
inline constexpr std::array<std::string_view, 32> availableLanguages{
    "en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et", "fi", "fr", "hi", "hr", "hu",
    "id", "it", "lt", "lv", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi", "na"};
inline constexpr std::array<std::string_view, 2> cjkLanguages{"ko", "ja"};
bool isAvailableLanguage(std::string_view code) noexcept;
bool isCJKLanguage(std::string_view code) noexcept;
}  // namespace Supertonic3Constants

// "tts.json": all six keys required when decoded, other keys ignored.
struct Supertonic3Config {
    struct AEConfig {
        std::int64_t sampleRate = Supertonic3Constants::sampleRate;
        std::int64_t baseChunkSize = Supertonic3Constants::baseChunkSize;
        friend bool operator==(const AEConfig&, const AEConfig&) = default;
    };
    struct TTLConfig {
        std::int64_t chunkCompressFactor = Supertonic3Constants::chunkCompressFactor;
        std::int64_t latentDim = Supertonic3Constants::latentDim;
        friend bool operator==(const TTLConfig&, const TTLConfig&) = default;
    };
    AEConfig ae;
    TTLConfig ttl;

    static Supertonic3Config defaults() { return {}; }
    // Throws the platform's DecodingError for a missing key or a value that is not an integer.
    static Supertonic3Config decode(std::string_view json);
    std::string encode() const;
    // Every size positive: a zero chunk size would divide by zero in synthesis.
    bool hasPositiveSizes() const noexcept;
    friend bool operator==(const Supertonic3Config&, const Supertonic3Config&) = default;
};

enum class Supertonic3Quantization { int8, int6, int4 };
inline constexpr std::array<Supertonic3Quantization, 3> supertonic3QuantizationAllCases{
    Supertonic3Quantization::int8, Supertonic3Quantization::int6, Supertonic3Quantization::int4};
std::string_view rawValue(Supertonic3Quantization q) noexcept;
// Exact and case-sensitive.
std::optional<Supertonic3Quantization> supertonic3Quantization(std::string_view raw) noexcept;

struct Supertonic3VectorEstimator {
    enum class Kind { dynamic, aneBucketed, fp16Dynamic };
    Kind kind = Kind::aneBucketed;
    // Meaningful for dynamic and aneBucketed only.
    Supertonic3Quantization quantization = Supertonic3Quantization::int4;

    static Supertonic3VectorEstimator dynamic(Supertonic3Quantization q) { return {Kind::dynamic, q}; }
    static Supertonic3VectorEstimator aneBucketed(Supertonic3Quantization q) { return {Kind::aneBucketed, q}; }
    static Supertonic3VectorEstimator fp16Dynamic() { return {Kind::fp16Dynamic, Supertonic3Quantization::int8}; }
    static Supertonic3VectorEstimator defaultOption() { return aneBucketed(Supertonic3Quantization::int4); }

    // "dyn-<q>", "ane-<q>", or nothing for fp16Dynamic.
    std::optional<std::string> veVariant() const;

    friend bool operator==(const Supertonic3VectorEstimator& a, const Supertonic3VectorEstimator& b) noexcept {
        return a.kind == b.kind && (a.kind == Kind::fp16Dynamic || a.quantization == b.quantization);
    }
};

enum class Supertonic3Voice { f1, f2, f3, f4, f5, m1, m2, m3, m4, m5 };
inline constexpr std::array<Supertonic3Voice, 10> supertonic3VoiceAllCases{
    Supertonic3Voice::f1, Supertonic3Voice::f2, Supertonic3Voice::f3, Supertonic3Voice::f4, Supertonic3Voice::f5,
    Supertonic3Voice::m1, Supertonic3Voice::m2, Supertonic3Voice::m3, Supertonic3Voice::m4, Supertonic3Voice::m5};
inline constexpr Supertonic3Voice supertonic3DefaultVoice = Supertonic3Voice::m1;
std::string_view rawValue(Supertonic3Voice voice) noexcept;
// Exact match of the raw value ("F1").
std::optional<Supertonic3Voice> supertonic3Voice(std::string_view raw) noexcept;
// Upper-cased first, so "m3" and "M3" both give m3.
std::optional<Supertonic3Voice> supertonic3VoiceNamed(std::string_view name);
// "voice_styles/<RAW>.json", relative to the model folder.
std::string fileName(Supertonic3Voice voice);

// The JSON form of a voice-style file; every key required.
struct Supertonic3VoiceStyleData {
    struct Component {
        std::vector<std::vector<std::vector<float>>> data;
        std::vector<std::int64_t> dims;
        std::string type;
    };
    Component styleTtl;
    Component styleDp;

    // Throws the platform's DecodingError.
    static Supertonic3VoiceStyleData decode(std::string_view json);
    std::string encode() const;
};

struct Supertonic3VoiceStyle {
    std::string name;
    std::vector<float> ttlValues;
    std::vector<std::int64_t> ttlDims;
    std::vector<float> dpValues;
    std::vector<std::int64_t> dpDims;

    // Reads a voice-style file (a regular file of bounded size). Throws voiceStyleLoadFailed or
    // voiceStyleShapeMismatch ("style_ttl" checked first). The value count is not compared with the
    // dims here; synthesis refuses a shortfall when it builds its tensors.
    static Supertonic3VoiceStyle load(const std::filesystem::path& file);
};

}  // namespace sonaric
