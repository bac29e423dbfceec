/*
 * Maps nine G2P languages to their codes and Kokoro voice letters through one table, and runs the
 * byte-level encoder-decoder G2P networks. phonemize takes the object's mutex and loads both
 * networks on first use through loadLocked. decodeLocked then puts the language tag before the
 * word and feeds its bytes, shifted by byteOffset, to the encoder. It extends a decoder sequence
 * one greedy token at a time until the end token or maxDecodeSteps, and turns the ids back into
 * bytes split into grapheme clusters. A missing model file and failed predictions are thrown as
 * MultilingualG2PError values.
 */
#include "Sonaric/TTS/FrontEnd/MultilingualG2PModel.hpp"

#include <system_error>

#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/FrontEnd/FrontEndText.hpp"
#include "Sonaric/TTS/FrontEnd/G2PDecoding.hpp"
#include "Sonaric/TTS/FrontEnd/TtsCacheDirectory.hpp"

namespace sonaric {

namespace {

// One row per language: its enum value, the code written into the decoder prompt and returned by
// rawValue, and the first letter of a Kokoro voice name that selects it.
struct LanguageRow {
    MultilingualG2PLanguage language;
    std::string_view code;
    char voiceLetter;
};

// Every lookup below reads this table, and allCases copies its order, so its rows must follow the
// enum's declaration order and number exactly nine.
constexpr LanguageRow kLanguages[] = {
    {MultilingualG2PLanguage::americanEnglish, "eng-us", 'a'},
    {MultilingualG2PLanguage::britishEnglish, "eng-uk", 'b'},
    {MultilingualG2PLanguage::spanish, "spa", 'e'},
    {MultilingualG2PLanguage::french, "fra", 'f'},
    {MultilingualG2PLanguage::hindi, "hin", 'h'},
    {MultilingualG2PLanguage::italian, "ita", 'i'},
    {MultilingualG2PLanguage::japanese, "jpn", 'j'},
    {MultilingualG2PLanguage::brazilianPortuguese, "por-bz", 'p'},
    {MultilingualG2PLanguage::mandarinChinese, "cmn", 'z'},
};

}  // namespace

// ----- Languages -----

namespace MultilingualG2PLanguages {

// Built from the table's rows by index, so adding a row also means adding an index here and
// raising the array size.
const std::array<MultilingualG2PLanguage, 9>& allCases() noexcept {
    static constexpr std::array<MultilingualG2PLanguage, 9> cases = {
        kLanguages[0].language, kLanguages[1].language, kLanguages[2].language,
        kLanguages[3].language, kLanguages[4].language, kLanguages[5].language,
        kLanguages[6].language, kLanguages[7].language, kLanguages[8].language,
    };
    return cases;
}

// Linear search over the nine rows; an enum value with no row yields an empty view.
std::string_view rawValue(MultilingualG2PLanguage language) noexcept {
    for (const auto& row : kLanguages)
        if (row.language == language) return row.code;
    return {};
}

// For french, "<" + "fra" + ">: " gives "<fra>: ", which decodeLocked puts in front of the word.
std::string prefix(MultilingualG2PLanguage language) {
    return "<" + std::string(rawValue(language)) + ">: ";
}

// Exact, case-sensitive comparison: "FRA" or "fra " give nothing.
std::optional<MultilingualG2PLanguage> fromRawValue(std::string_view code) noexcept {
    for (const auto& row : kLanguages)
        if (row.code == code) return row.language;
    return std::nullopt;
}

std::optional<MultilingualG2PLanguage> fromKokoroVoice(std::string_view voice) {
    // The first two characters (grapheme clusters), each a single ASCII letter to match.
    const auto first = platform::Unicode::prefix(voice, 2);
    const auto characters = platform::Unicode::characters(first);
    // Fewer than two characters, as in "a" or an empty string, is no voice.
    if (characters.size() < 2) return std::nullopt;
    // A multi-byte character such as "é" can never equal an ASCII letter, so it is rejected before
    // the lookup.
    if (characters[0].size() != 1 || characters[1].size() != 1) return std::nullopt;
    // The second letter must be "f" or "m": "af_heart" passes, "ax_voice" fails.
    if (characters[1] != "f" && characters[1] != "m") return std::nullopt;
    for (const auto& row : kLanguages)
        if (characters[0][0] == row.voiceLetter) return row.language;
    return std::nullopt;
}

}  // namespace MultilingualG2PLanguages

// ----- Errors -----

const char* caseName(MultilingualG2PError::Case c) noexcept {
    // Indexed by the Case's underlying value; the static_assert keeps the list exactly as long as
    // the enum.
    static constexpr std::array names{"modelLoadFailed", "encoderPredictionFailed", "decoderPredictionFailed"};
    static_assert(names.size() == static_cast<std::size_t>(MultilingualG2PError::Case::decoderPredictionFailed) + 1);
    return nameOfCase(names, c);
}

MultilingualG2PError::MultilingualG2PError(Case c, std::string description, std::string message)
    : ErrorEnumeration(std::move(description)), case_(c), message_(std::move(message)) {}

MultilingualG2PError MultilingualG2PError::modelLoadFailed(std::string message) {
    // The raw message is stored apart from the full description, so describing() and equality see
    // only that text.
    return MultilingualG2PError(Case::modelLoadFailed, "Failed to load multilingual G2P CoreML model: " + message,
                                message);
}

MultilingualG2PError MultilingualG2PError::encoderPredictionFailed() {
    return MultilingualG2PError(Case::encoderPredictionFailed, "Multilingual G2P encoder prediction failed.", {});
}

MultilingualG2PError MultilingualG2PError::decoderPredictionFailed() {
    return MultilingualG2PError(Case::decoderPredictionFailed, "Multilingual G2P decoder prediction failed.", {});
}

std::string MultilingualG2PError::describing() const {
    // Only modelLoadFailed carries a payload; the other cases print as bare names.
    if (case_ == Case::modelLoadFailed) return describeCase(caseName(case_), {quotedPayload(message_)});
    return caseName(case_);
}

// ----- Model -----

MultilingualG2PModel& MultilingualG2PModel::shared() {
    // Function-local static: built on the first call with the default loader, and its
    // initialisation is serialised by the language.
    static MultilingualG2PModel instance;
    return instance;
}

MultilingualG2PModel::MultilingualG2PModel(ModelLoader loader) : loader_(g2p::loaderOrDefault(std::move(loader))) {}

void MultilingualG2PModel::ensureModelsAvailable() {
    // Takes the same mutex as phonemize, so a load never runs alongside a decode.
    std::lock_guard lock(mutex_);
    loadLocked();
}

void MultilingualG2PModel::loadLocked() {
    // Returns early only when both are set; if one loaded and the other threw on an earlier call,
    // both are loaded again.
    if (encoder_ && decoder_) return;
    const auto directory = TtsCacheDirectory::ensure() / "Models" / "kokoro";
    const auto encoderPath = directory / "MultilingualG2PEncoder.mlmodelc";
    const auto decoderPath = directory / "MultilingualG2PDecoder.mlmodelc";
    // Both files are checked before the loader runs, so a missing file throws before either
    // network is touched by this call.
    if (!g2p::fileExists(encoderPath))
        throw MultilingualG2PError::modelLoadFailed("MultilingualG2PEncoder.mlmodelc not found at " +
                                                    encoderPath.string());
    if (!g2p::fileExists(decoderPath))
        throw MultilingualG2PError::modelLoadFailed("MultilingualG2PDecoder.mlmodelc not found at " +
                                                    decoderPath.string());
    // If the decoder load throws, encoder_ keeps its new value while decoder_ stays empty.
    encoder_ = loader_(encoderPath, g2p::cpuOnly());
    decoder_ = loader_(decoderPath, g2p::cpuOnly());
    logger_.info("Loaded multilingual G2P CoreML models from " + directory.string());
}

std::optional<std::vector<std::string>> MultilingualG2PModel::phonemize(const std::string& word,
                                                                        MultilingualG2PLanguage language) {
    std::lock_guard lock(mutex_);
    try {
        loadLocked();
    } catch (...) {
        // Outside CI any load failure propagates to the caller; in CI it is logged and the word
        // gets no phonemes.
        if (!g2p::runningInCI()) throw;
        logger_.warning("Multilingual G2P unavailable in CI, returning nil for word: " + word);
        return std::nullopt;
    }
    return decodeLocked(word, language);
}

std::optional<std::vector<std::string>> MultilingualG2PModel::decodeLocked(const std::string& word,
                                                                           MultilingualG2PLanguage language) {
    // Reached only when the loader handed back a null model.
    if (!encoder_ || !decoder_) return std::nullopt;

    const std::string text = MultilingualG2PLanguages::prefix(language) + word;
    std::vector<std::int32_t> inputIds;
    inputIds.reserve(text.size());
    // Each UTF-8 byte becomes its own id: "a" (97) becomes 100, keeping ids 0 to 2 free for
    // pad/start, end and the one unused id.
    for (const unsigned char byte : text) inputIds.push_back(std::int32_t(byte) + byteOffset);
    const auto ids = g2p::int32Row(inputIds);
    // All-ones mask of the same length: every input id is attended to, and the decoder reuses the
    // mask for cross-attention.
    const auto mask = g2p::int32Row(std::vector<std::int32_t>(inputIds.size(), 1));

    const auto hidden =
        g2p::predictArray(*encoder_, {{"input_ids", ids}, {"attention_mask", mask}}, "last_hidden_state");
    if (!hidden) throw MultilingualG2PError::encoderPredictionFailed();

    std::vector<std::int32_t> sequence{padTokenId};  // the start id, then the decoded ids
    // Greedy decoding: each step reruns the decoder on the whole sequence so far and reads the
    // prediction at its last position, n - 1; at most 128 tokens are appended.
    for (int step = 0; step < maxDecodeSteps; ++step) {
        const auto n = static_cast<std::int64_t>(sequence.size());
        const auto next = g2p::nextToken(*decoder_,
                                         {
                                             {"decoder_input_ids", g2p::int32Row(sequence)},
                                             {"encoder_hidden_states", hidden},
                                             {"encoder_attention_mask", mask},
                                         },
                                         n - 1);
        if (!next) throw MultilingualG2PError::decoderPredictionFailed();
        // The end token stops decoding and is not stored.
        if (*next == eosTokenId) break;
        sequence.push_back(*next);
    }

    std::string bytes;
    // Starts at 1 to skip the start id; ids outside 3 to 258 map to no byte and are dropped.
    for (std::size_t i = 1; i < sequence.size(); ++i) {
        const auto byte = std::int64_t(sequence[i]) - byteOffset;
        if (byte >= 0 && byte <= 255) bytes.push_back(static_cast<char>(byte));
    }
    // Empty output, or bytes that are not valid UTF-8, mean no answer rather than an error.
    if (bytes.empty() || !platform::Unicode::isValidUTF8(bytes)) return std::nullopt;

    std::vector<std::string> characters;
    // Each grapheme cluster is one phoneme; clusters that trim to nothing, such as spaces, are
    // dropped.
    for (const auto character : platform::Unicode::characters(bytes))
        if (!FrontEndText::trimmingBlanks(character).empty()) characters.emplace_back(character);
    return characters;
}

}  // namespace sonaric
