/*
 * Loads the grapheme-to-phoneme vocabulary and the encoder and decoder networks from the cache
 * directory, then decodes one word at a time into phoneme tokens. ensureModelsLoaded and phonemize
 * both take the object's mutex before calling loadLocked, so loading and decoding never overlap,
 * and decodeLocked relies on that lock being held. loadLocked checks the JSON vocabulary and turns
 * it into two maps and three special ids, stores them, and then loads both networks through the
 * injected loader. decodeLocked encodes the word's character ids once, then calls the decoder
 * repeatedly, feeding back the growing sequence with positions and a causal mask until the end id
 * appears or the step limit is reached.
 */
#include "Sonaric/TTS/FrontEnd/G2PModel.hpp"

#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/FrontEnd/FrontEndText.hpp"
#include "Sonaric/TTS/FrontEnd/G2PDecoding.hpp"
#include "Sonaric/TTS/FrontEnd/TtsCacheDirectory.hpp"

namespace sonaric {

namespace {

// A vocabulary is tens of kilobytes; the bound only stops a hostile file from exhausting memory.
constexpr std::size_t kMaximumVocabularyBytes = 64u << 20;

// Every structural check shares this throw, so all shape problems carry the same message.
[[noreturn]] void invalidStructure() {
    throw G2PModel::G2PModelError::vocabLoadFailed("invalid JSON structure");
}

// An integer of the document as a 32-bit id; anything else (a fraction, a string, an id beyond 32
// bits) is nothing.
std::optional<std::int32_t> id32(const nlohmann::json& value) {
    // The unsigned branch must come first because the parser stores non-negative integers as
    // unsigned. For example 3000000000 gives nothing, while 7 gives 7.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > std::uint64_t(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
        return static_cast<std::int32_t>(v);
    }
    // Only negative integers reach this branch, since the unsigned ones were handled above; -5
    // gives -5 and a fraction such as 1.5 falls to nothing.
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
            return std::nullopt;
        return static_cast<std::int32_t>(v);
    }
    return std::nullopt;
}

std::string canonicalCharacter(std::string_view character) {
    return platform::Unicode::nfc(character);
}

}  // namespace

// ----- Errors -----

const char* caseName(G2PModel::G2PModelError::Case c) noexcept {
    static constexpr std::array names{"vocabLoadFailed", "modelLoadFailed", "encoderPredictionFailed",
                                      "decoderPredictionFailed"};
    // Ties the array length to the last enum case, so a new case without a name fails to compile.
    static_assert(names.size() == static_cast<std::size_t>(G2PModel::G2PModelError::Case::decoderPredictionFailed) + 1);
    return nameOfCase(names, c);
}

// description becomes the human-readable text of the base class; message_ keeps the bare payload
// that equality and describing() use.
G2PModel::G2PModelError::G2PModelError(Case c, std::string description, std::string message)
    : ErrorEnumeration(std::move(description)), case_(c), message_(std::move(message)) {}

G2PModel::G2PModelError G2PModel::G2PModelError::vocabLoadFailed(std::string message) {
    return G2PModelError(Case::vocabLoadFailed, "Failed to load G2P g2p_vocab.json: " + message, message);
}

G2PModel::G2PModelError G2PModel::G2PModelError::modelLoadFailed(std::string message) {
    return G2PModelError(Case::modelLoadFailed, "Failed to load G2P CoreML model: " + message, message);
}

G2PModel::G2PModelError G2PModel::G2PModelError::encoderPredictionFailed() {
    return G2PModelError(Case::encoderPredictionFailed, "G2P encoder prediction failed.", {});
}

G2PModel::G2PModelError G2PModel::G2PModelError::decoderPredictionFailed() {
    return G2PModelError(Case::decoderPredictionFailed, "G2P decoder prediction failed.", {});
}

std::string G2PModel::G2PModelError::describing() const {
    if (case_ == Case::vocabLoadFailed || case_ == Case::modelLoadFailed)
        return describeCase(caseName(case_), {quotedPayload(message_)});
    return caseName(case_);
}

// ----- Model -----

G2PModel& G2PModel::shared() {
    // A function-local static is built on the first call, with the default loader; the language
    // makes that initialization thread-safe.
    static G2PModel instance;
    return instance;
}

G2PModel::G2PModel(ModelLoader loader) : loader_(g2p::loaderOrDefault(std::move(loader))) {}

void G2PModel::ensureModelsLoaded() {
    std::lock_guard lock(mutex_);
    loadLocked();
}

void G2PModel::loadLocked() {
    // The early return needs all three members. idToPhoneme_ is always assigned together with
    // graphemeToId_, so checking graphemeToId_ covers both.
    if (graphemeToId_ && encoder_ && decoder_) return;
    const auto directory = TtsCacheDirectory::ensure() / "Models" / "kokoro";

    const auto vocabularyPath = directory / "g2p_vocab.json";
    // Checking existence first gives a specific message; read and parse failures still propagate
    // as the platform's own errors.
    if (!g2p::fileExists(vocabularyPath))
        throw G2PModelError::vocabLoadFailed("g2p_vocab.json not found at " + vocabularyPath.string());
    const auto document =
        platform::JSON::parse(platform::FileIO::readRegularFile(vocabularyPath, kMaximumVocabularyBytes));
    if (!document.is_object()) invalidStructure();
    const auto graphemes = document.find("grapheme_to_id");
    const auto phonemes = document.find("id_to_phoneme");
    if (graphemes == document.end() || !graphemes->is_object() || phonemes == document.end() || !phonemes->is_object())
        invalidStructure();

    std::unordered_map<std::string, std::int32_t> graphemeToId;
    for (const auto& [name, value] : graphemes->items()) {
        const auto id = id32(value);
        // A non-integer or out-of-range id rejects the whole file, even for a name the next line
        // would skip.
        if (!id) invalidStructure();
        // Only one-character names can match a character of a word; keys are stored composed so a
        // decomposed "é" in the file still finds a precomposed letter.
        if (platform::Unicode::characterCount(name) == 1) graphemeToId.try_emplace(canonicalCharacter(name), *id);
    }
    std::unordered_map<std::int32_t, std::string> idToPhoneme;
    for (const auto& [name, value] : phonemes->items()) {
        if (!value.is_string()) invalidStructure();
        const auto number = FrontEndText::readInteger(name);
        // Names that readInteger cannot read are skipped silently, but an integer name beyond 32
        // bits rejects the file.
        if (!number) continue;
        if (*number < std::numeric_limits<std::int32_t>::min() || *number > std::numeric_limits<std::int32_t>::max())
            invalidStructure();
        idToPhoneme.try_emplace(static_cast<std::int32_t>(*number), value.get<std::string>());
    }
    // Each special id replaces the current one when present as an integer.
    const auto special = [&](const char* key, std::int32_t current) {
        const auto member = document.find(key);
        // An absent or non-integer value, such as the string "1", keeps the current default. An
        // integer that does not fit 32 bits throws instead.
        if (member == document.end() || !member->is_number_integer()) return current;
        const auto id = id32(*member);
        if (!id) invalidStructure();
        return *id;
    };
    const auto bos = special("bos_token_id", bosTokenId_);
    const auto eos = special("eos_token_id", eosTokenId_);
    const auto unk = special("unk_token_id", unkTokenId_);
    // Members are assigned only after every check has passed, so a throw never leaves half a
    // vocabulary stored.
    graphemeToId_ = std::move(graphemeToId);
    idToPhoneme_ = std::move(idToPhoneme);
    bosTokenId_ = bos;
    eosTokenId_ = eos;
    unkTokenId_ = unk;
    logger_.info("Loaded G2P vocab (" + std::to_string(graphemeToId_->size()) + " graphemes, " +
                 std::to_string(idToPhoneme_->size()) + " phonemes)");

    const auto encoderPath = directory / "G2PEncoder.mlmodelc";
    const auto decoderPath = directory / "G2PDecoder.mlmodelc";
    if (!g2p::fileExists(encoderPath))
        throw G2PModelError::modelLoadFailed("G2PEncoder.mlmodelc not found at " + encoderPath.string());
    if (!g2p::fileExists(decoderPath))
        throw G2PModelError::modelLoadFailed("G2PDecoder.mlmodelc not found at " + decoderPath.string());
    // The loader's result is not checked here. A null network leaves the guard above false, so the
    // next call reloads, and decodeLocked returns nothing in the meantime.
    encoder_ = loader_(encoderPath, g2p::cpuOnly());
    decoder_ = loader_(decoderPath, g2p::cpuOnly());
    logger_.info("Loaded G2P CoreML models");
}

std::optional<std::vector<std::string>> G2PModel::phonemize(const std::string& word) {
    // The lock is held through the whole load and decode, so a second word waits for the first.
    std::lock_guard lock(mutex_);
    try {
        loadLocked();
    } catch (...) {
        // Outside CI the original exception is rethrown unchanged.
        if (!g2p::runningInCI()) throw;
        logger_.warning("G2P unavailable in CI, returning nil for word: " + word);
        return std::nullopt;
    }
    return decodeLocked(word);
}

std::optional<std::vector<std::string>> G2PModel::decodeLocked(const std::string& word) {
    // Catches the case where a loader returned a null network.
    if (!graphemeToId_ || !idToPhoneme_ || !encoder_ || !decoder_) return std::nullopt;

    std::vector<std::int32_t> inputIds{bosTokenId_};
    for (const auto character : platform::Unicode::characters(word)) {
        const auto found = graphemeToId_->find(canonicalCharacter(character));
        // The input is bos, then one id per character, then eos; "cat" with every letter known
        // becomes five ids, and an unknown letter becomes unkTokenId_.
        inputIds.push_back(found == graphemeToId_->end() ? unkTokenId_ : found->second);
    }
    inputIds.push_back(eosTokenId_);

    const auto hidden = g2p::predictArray(*encoder_, {{"input_ids", g2p::int32Row(inputIds)}}, "encoder_hidden_states");
    if (!hidden) throw G2PModelError::encoderPredictionFailed();

    std::vector<std::int32_t> sequence{bosTokenId_};
    std::vector<std::int32_t> positions;
    // Each pass appends at most one id, so the sequence holds at most 65 ids, counting bos.
    for (int step = 0; step < maxDecodeSteps; ++step) {
        const auto n = static_cast<std::int64_t>(sequence.size());
        positions.resize(sequence.size());
        // Positions begin at 2; for a sequence of three ids they are [2, 3, 4].
        for (std::int64_t j = 0; j < n; ++j) positions[std::size_t(j)] = static_cast<std::int32_t>(j + 2);
        auto mask = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, n, n},
                                                           coreml::MLMultiArrayDataType::Float32);
        auto* maskValues = static_cast<float*>(mask->dataPointer());
        for (std::int64_t j = 0; j < n; ++j)
            for (std::int64_t k = j + 1; k < n; ++k) maskValues[j * n + k] = -10000.0f;

        const auto next = g2p::nextToken(*decoder_,
                                         {
                                             {"decoder_input_ids", g2p::int32Row(sequence)},
                                             {"encoder_hidden_states", hidden},
                                             {"position_ids", g2p::int32Row(positions)},
                                             {"causal_mask", mask},
                                         },
                                         n - 1);
        if (!next) throw G2PModelError::decoderPredictionFailed();
        // The end id stops decoding without being appended to the sequence.
        if (*next == eosTokenId_) break;
        sequence.push_back(*next);
    }

    std::vector<std::string> tokens;
    for (const auto id : sequence) {
        // Padding id 0 and the three special ids are dropped, as are ids the phoneme map lacks.
        if (id == 0 || id == bosTokenId_ || id == eosTokenId_ || id == unkTokenId_) continue;
        const auto found = idToPhoneme_->find(id);
        if (found != idToPhoneme_->end()) tokens.push_back(found->second);
    }
    // A decoder whose first choice is eos leaves only bos, which yields nothing here.
    if (tokens.empty()) return std::nullopt;
    return tokens;
}

}  // namespace sonaric
