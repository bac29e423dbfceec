#pragma once
// The multilingual neural grapheme-to-phoneme model: a byte-level encoder-decoder network that turns
// one word of nine languages, behind a language tag ("<fra>: chat"), into phoneme characters,
// decoded greedily on the CPU. Its files lie in TtsCacheDirectory::ensure()/Models/kokoro:
// "MultilingualG2PEncoder.mlmodelc" and "MultilingualG2PDecoder.mlmodelc".
//
// A serial object: one load, or one word's whole encoding and decoding, runs at a time under the
// object's lock (the predictions are compute, not waits), so concurrent callers queue.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Error.hpp"
#include "Sonaric/TTS/FrontEnd/G2PDecoding.hpp"

namespace sonaric {

enum class MultilingualG2PLanguage {
    americanEnglish,
    britishEnglish,
    spanish,
    french,
    hindi,
    italian,
    japanese,
    brazilianPortuguese,
    mandarinChinese,
};

namespace MultilingualG2PLanguages {
// Every language, in declaration order.
const std::array<MultilingualG2PLanguage, 9>& allCases() noexcept;
// The language code: "eng-us", "eng-uk", "spa", "fra", "hin", "ita", "jpn", "por-bz", "cmn".
std::string_view rawValue(MultilingualG2PLanguage language) noexcept;
inline std::string_view charsiuCode(MultilingualG2PLanguage language) noexcept {
    return rawValue(language);
}
// "<" + code + ">: ", with one space after the colon.
std::string prefix(MultilingualG2PLanguage language);
// Exactly one of the nine codes (case-sensitive), else nothing.
std::optional<MultilingualG2PLanguage> fromRawValue(std::string_view code) noexcept;
// The language of a Kokoro voice identifier from its first two characters: the language letter
// ("a", "b", "e", "f", "h", "i", "j", "p", "z") and "f" or "m"; nothing otherwise ("af_heart" is
// American English, "zm_voice" Mandarin, "ax_voice" and "a" nothing).
std::optional<MultilingualG2PLanguage> fromKokoroVoice(std::string_view voice);
}  // namespace MultilingualG2PLanguages

class MultilingualG2PError : public ErrorEnumeration<MultilingualG2PError> {
public:
    enum class Case { modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };
    // "Failed to load multilingual G2P CoreML model: <message>"
    static MultilingualG2PError modelLoadFailed(std::string message);
    // "Multilingual G2P encoder prediction failed."
    static MultilingualG2PError encoderPredictionFailed();
    // "Multilingual G2P decoder prediction failed."
    static MultilingualG2PError decoderPredictionFailed();

    Case errorCase() const noexcept { return case_; }
    const std::string& message() const noexcept { return message_; }
    std::string describing() const override;
    // What equality compares besides the case.
    std::tuple<const std::string&> payload() const noexcept { return {message_}; }

private:
    MultilingualG2PError(Case c, std::string description, std::string message);
    Case case_;
    std::string message_;
};

const char* caseName(MultilingualG2PError::Case c) noexcept;

class MultilingualG2PModel {
public:
    // How a network is loaded: MLModel::load by default; tests hand in scripted models.
    using ModelLoader = g2p::ModelLoader;

    static constexpr std::int32_t padTokenId = 0;  // also the decoder start id
    static constexpr std::int32_t eosTokenId = 1;
    static constexpr std::int32_t byteOffset = 3;  // id of a byte = byte + 3
    static constexpr int maxDecodeSteps = 128;

    // The process-wide instance, made on first use.
    static MultilingualG2PModel& shared();

    explicit MultilingualG2PModel(ModelLoader loader = {});

    // Loads both networks unless both are loaded (a network that loaded stays even when the other
    // fails; the next call loads both again). Throws modelLoadFailed for a missing file and the
    // platform's error for a network that fails to load.
    void ensureModelsAvailable();

    // One phoneme character per element (grapheme clusters; spaces and tabs left out, line breaks
    // kept), possibly none; nothing when the decoded bytes are not UTF-8 or decode to nothing. A
    // failed load with "CI" in the environment logs a warning and gives nothing. Throws
    // encoderPredictionFailed / decoderPredictionFailed for failed predictions or unusable outputs.
    std::optional<std::vector<std::string>> phonemize(const std::string& word, MultilingualG2PLanguage language);

private:
    void loadLocked();
    std::optional<std::vector<std::string>> decodeLocked(const std::string& word, MultilingualG2PLanguage language);

    std::mutex mutex_;
    AppLogger logger_{"com.sonaric.tts", "MultilingualG2PModel"};
    ModelLoader loader_;
    std::shared_ptr<coreml::MLModel> encoder_;
    std::shared_ptr<coreml::MLModel> decoder_;
};

}  // namespace sonaric
