#pragma once
// The one error of Kokoro synthesis, also raised by the grapheme-to-phoneme front ends that Kokoro
// drives. Light on purpose: those front ends include it alone. Every description begins "KokoroAne ".

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "Sonaric/Core/Error.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneVariant.hpp"

namespace sonaric {

class KokoroAneError : public ErrorEnumeration<KokoroAneError> {
public:
    enum class Case {
        modelNotLoaded,
        downloadFailed,
        vocabMissing,
        vocabParseFailed,
        voicePackMissing,
        voiceNotFound,
        invalidVoicePack,
        phonemeSequenceTooLong,
        inputProcessingFailed,
        acousticFramesExceedCap,
        predictionFailed,
        unexpectedOutputShape,
        nonFiniteModelOutput,
        audioConversionFailed,
    };

    // "KokoroAne model '<name>' not loaded. Call initialize() first."
    static KokoroAneError modelNotLoaded(std::string name);
    // "KokoroAne download failed: <message>"
    static KokoroAneError downloadFailed(std::string message);
    // "KokoroAne vocab.json not found at <path>."
    static KokoroAneError vocabMissing(std::filesystem::path url);
    // "KokoroAne vocab.json at <path> is malformed: <detail>"
    static KokoroAneError vocabParseFailed(std::filesystem::path url, std::string detail);
    // "KokoroAne voice pack not found at <path>."
    static KokoroAneError voicePackMissing(std::filesystem::path url);
    // "KokoroAne voice '<voice>' is not available for the <variant> variant. Available: a, b"
    static KokoroAneError voiceNotFound(std::string voice, KokoroAneVariant variant,
                                        std::vector<std::string> available);
    // "KokoroAne voice pack is invalid: <message>"
    static KokoroAneError invalidVoicePack(std::string message);
    // "KokoroAne phoneme sequence has <count> characters (max 510)."
    static KokoroAneError phonemeSequenceTooLong(std::int64_t count);
    // "KokoroAne input processing failed: <message>"
    static KokoroAneError inputProcessingFailed(std::string message);
    // "KokoroAne PostAlbert produced T_a=<have> frames > MAX_FRAMES=<cap>. Chunk the input."
    static KokoroAneError acousticFramesExceedCap(std::int64_t have, std::int64_t cap);
    // "KokoroAne stage '<stage>' failed: <underlying description>"
    static KokoroAneError predictionFailed(std::string stage, std::exception_ptr underlying);
    // "KokoroAne stage '<stage>' returned unexpected shape (expected <expected>, got <got>)."
    static KokoroAneError unexpectedOutputShape(std::string stage, std::string expected, std::string got);
    // "KokoroAne stage '<stage>' returned non-finite values in '<output>'. The CoreML runtime ..."
    static KokoroAneError nonFiniteModelOutput(std::string stage, std::string output);
    // "KokoroAne audio conversion failed: <message>"
    static KokoroAneError audioConversionFailed(std::string message);

    Case errorCase() const noexcept { return case_; }
    // The payload texts in declaration order: the one string or path, or (vocabParseFailed) path and
    // detail, (voiceNotFound) voice, (predictionFailed) stage, (unexpectedOutputShape) stage,
    // expected, got, (nonFiniteModelOutput) stage, output. Paths as their file-system path.
    const std::vector<std::string>& texts() const noexcept { return texts_; }
    // phonemeSequenceTooLong: the count; acousticFramesExceedCap: have and cap.
    const std::vector<std::int64_t>& integers() const noexcept { return integers_; }
    // voiceNotFound only.
    KokoroAneVariant variant() const noexcept { return variant_; }
    const std::vector<std::string>& available() const noexcept { return available_; }
    // predictionFailed only.
    const std::exception_ptr& underlying() const noexcept { return underlying_; }

    // The case name with its payload, e.g. "phonemeSequenceTooLong(511)".
    std::string describing() const override;

    // What equality compares besides the case; underlying errors compare by their value text.
    std::tuple<const std::vector<std::string>&, const std::vector<std::int64_t>&, const KokoroAneVariant&,
               const std::vector<std::string>&, std::string>
    payload() const {
        return {texts_, integers_, variant_, available_, platform::describing(underlying_)};
    }

private:
    KokoroAneError(Case c, std::string description);

    Case case_;
    std::vector<std::string> texts_;
    std::vector<std::int64_t> integers_;
    KokoroAneVariant variant_ = KokoroAneVariant::english;
    std::vector<std::string> available_;
    std::exception_ptr underlying_;
};

const char* caseName(KokoroAneError::Case c) noexcept;

}  // namespace sonaric
