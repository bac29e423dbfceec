/*
 * Loads the phoneme vocabulary and voice packs from disk, encodes phoneme strings to model ids,
 * and converts voice packs between the JSON, raw little-endian and in-memory forms. Both file
 * loaders first refuse a missing file, then read through a size-capped platform read before
 * parsing. A voice pack is one flat float array of 510 rows of 256 values. The constructor
 * enforces that element count, so every loader and slice can rely on it.
 */
#include "Sonaric/TTS/Kokoro/KokoroAneVocab.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneConstants.hpp"

namespace sonaric {

namespace {

// Far above any real asset (a vocabulary is a few kilobytes, a voice pack 510 KiB), low enough
// that a hostile file cannot exhaust memory.
constexpr std::size_t kMaximumAssetBytes = 64u << 20;

// Any error from the existence check counts as absent, so a path that cannot be inspected reports
// vocabMissing or voicePackMissing rather than a filesystem exception.
bool fileExists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// Little-endian float32 from four bytes, whatever the host order.
float readFloatLE(const unsigned char* bytes) noexcept {
    // Byte 0 becomes the least significant byte whatever the host order; for example, bytes 00 00
    // 80 3F give 0x3F800000, which is 1.0f.
    const std::uint32_t bits = std::uint32_t(bytes[0]) | (std::uint32_t(bytes[1]) << 8) |
                               (std::uint32_t(bytes[2]) << 16) | (std::uint32_t(bytes[3]) << 24);
    return std::bit_cast<float>(bits);
}

// Narrowing as the platform does: out-of-range values become infinities, never undefined.
float narrowToFloat(double value) noexcept {
    constexpr double maxFloat = std::numeric_limits<float>::max();
    if (value > maxFloat) {
        // Values that still round to the largest float stay finite.
        if (value < maxFloat + std::ldexp(1.0, 103)) return std::numeric_limits<float>::max();
        return std::numeric_limits<float>::infinity();
    }
    if (value < -maxFloat) {
        if (value > -maxFloat - std::ldexp(1.0, 103)) return -std::numeric_limits<float>::max();
        return -std::numeric_limits<float>::infinity();
    }
    // NaN fails both comparisons and reaches the cast, where it stays NaN.
    return static_cast<float>(value);
}

}  // namespace

KokoroAneVocab KokoroAneVocab::load(const std::filesystem::path& url) {
    if (!fileExists(url)) throw KokoroAneError::vocabMissing(url);
    const std::string bytes = platform::FileIO::readRegularFile(url, kMaximumAssetBytes);
    const nlohmann::ordered_json document = platform::JSON::parseOrdered(bytes);
    if (!document.is_object()) throw KokoroAneError::vocabParseFailed(url, "expected top-level JSON object");
    KokoroAneVocab vocab;
    for (const auto& [key, value] : document.items()) {
        // Only single-character keys are kept, since encode looks up one scalar at a time and
        // could never match a longer key.
        if (key.empty() || platform::Unicode::characterCount(key) != 1) continue;
        std::int64_t id = 0;
        if (value.is_number_integer()) {
            id = value.get<std::int64_t>();
        } else if (value.is_number_unsigned()) {
            const std::uint64_t unsignedId = value.get<std::uint64_t>();
            if (unsignedId > std::uint64_t(std::numeric_limits<std::int32_t>::max())) continue;
            id = std::int64_t(unsignedId);
        } else {
            continue;
        }
        // The map holds 32-bit ids only; a member beyond them cannot name a model input.
        if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max()) continue;
        // Keys are stored in NFC, so a later member whose key is equal after normalisation
        // overwrites the earlier one. The ordered document keeps file order, so the last such
        // member in the file wins.
        vocab.map.insert_or_assign(platform::Unicode::nfc(key), static_cast<std::int32_t>(id));
    }
    return vocab;
}

// Counts code points, not bytes or grapheme clusters: a decomposed "é" counts 2.
std::size_t KokoroAneVocab::phonemeLength(std::string_view phonemes) {
    return platform::Unicode::scalars(phonemes).size();
}

std::vector<std::int32_t> KokoroAneVocab::encode(std::string_view phonemes) const {
    const std::u32string scalars = platform::Unicode::scalars(phonemes);
    // The limit applies to every scalar, including those the map will skip. With BOS and EOS, 510
    // scalars give at most 512 ids.
    if (scalars.size() > std::size_t(KokoroAneConstants::maxPhonemeLength)) {
        throw KokoroAneError::phonemeSequenceTooLong(static_cast<std::int64_t>(scalars.size()));
    }
    std::vector<std::int32_t> ids;
    ids.reserve(scalars.size() + 2);
    ids.push_back(KokoroAneConstants::bosTokenId);
    std::string character;
    for (char32_t scalar : scalars) {
        character.clear();
        platform::Unicode::appendUTF8(character, scalar);
        // A lone scalar compares with the keys by canonical equivalence, as the keys are stored.
        auto found = map.find(character);
        // The NFC retry runs only when normalising could change the scalar; for an already
        // composed scalar it would repeat the same miss.
        if (found == map.end() && !platform::Unicode::isNFC(character))
            found = map.find(platform::Unicode::nfc(character));
        // Scalars that are not in the map are dropped without error, so the result can hold fewer
        // than the scalar count plus 2 ids.
        if (found != map.end()) ids.push_back(found->second);
    }
    ids.push_back(KokoroAneConstants::eosTokenId);
    return ids;
}

KokoroAneVoicePack::KokoroAneVoicePack(std::vector<float> storage) : storage_(std::move(storage)) {
    if (storage_.size() != elementCount) {
        throw KokoroAneError::invalidVoicePack("expected " + std::to_string(elementCount) + " fp32 elements, got " +
                                               std::to_string(storage_.size()));
    }
}

KokoroAneVoicePack KokoroAneVoicePack::load(const std::filesystem::path& url) {
    if (!fileExists(url)) throw KokoroAneError::voicePackMissing(url);
    const std::string bytes = platform::FileIO::readRegularFile(url, kMaximumAssetBytes);
    // A trailing partial float is reported as a size error here; the constructor then checks for
    // the exact count of 130560 values.
    if (bytes.size() % sizeof(float) != 0) {
        throw KokoroAneError::invalidVoicePack("file size " + std::to_string(bytes.size()) +
                                               " is not a multiple of sizeof(Float)=4");
    }
    std::vector<float> values(bytes.size() / sizeof(float));
    const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
    // On little-endian hosts the file bytes already have the in-memory layout and are copied in
    // one step. The emptiness check keeps memcpy from being handed the data pointer of an empty
    // vector.
    if constexpr (std::endian::native == std::endian::little) {
        if (!values.empty()) std::memcpy(values.data(), raw, bytes.size());
    } else {
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = readFloatLE(raw + i * 4);
    }
    return KokoroAneVoicePack(std::move(values));
}

KokoroAneVoicePack KokoroAneVoicePack::loadJSON(std::string_view bytes) {
    const nlohmann::json document = platform::JSON::parse(bytes);
    if (!document.is_object()) throw KokoroAneError::invalidVoicePack("JSON voice pack is not an object");
    constexpr std::size_t rows = KokoroAneConstants::voicePackRows;
    constexpr std::size_t cols = KokoroAneConstants::voicePackCols;
    std::vector<float> values;
    values.reserve(elementCount);
    // Rows are looked up by the keys "1" through "510", so the order of members in the file does
    // not matter and extra members are ignored.
    for (std::size_t n = 1; n <= rows; ++n) {
        const auto member = document.find(std::to_string(n));
        const bool valid = member != document.end() && member->is_array() && member->size() == cols &&
                           std::all_of(member->begin(), member->end(), [](const auto& v) { return v.is_number(); });
        if (!valid) {
            throw KokoroAneError::invalidVoicePack("JSON voice pack row " + std::to_string(n) + " missing or not " +
                                                   std::to_string(cols) + " numbers");
        }
        // Each number is read as a double and then narrowed to a float; for example, 1e39 becomes
        // infinity.
        for (const auto& number : *member) values.push_back(narrowToFloat(number.template get<double>()));
    }
    return KokoroAneVoicePack(std::move(values));
}

// Writes each float's bits least significant byte first, the same layout load reads, so load
// restores these values on either host order.
std::string KokoroAneVoicePack::binaryData() const {
    std::string bytes(storage_.size() * sizeof(float), '\0');
    for (std::size_t i = 0; i < storage_.size(); ++i) {
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(storage_[i]);
        for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
    }
    return bytes;
}

KokoroAneStyle KokoroAneVoicePack::slice(std::int64_t phonemeCount) const {
    constexpr std::int64_t lastRow = KokoroAneConstants::voicePackRows - 1;
    // The row is the phoneme count minus one: 1 phoneme uses row 0, 600 phonemes use row 509, and
    // 0 or a negative count uses row 0.
    const std::int64_t row = std::clamp<std::int64_t>(phonemeCount - 1, 0, lastRow);
    const float* begin = storage_.data() + row * KokoroAneConstants::voicePackCols;
    constexpr std::size_t half = KokoroAneConstants::voicePackCols / 2;
    // The second half of the row becomes styleS and the first half becomes styleTimbre: with 256
    // columns, values 128 to 255 go to styleS and 0 to 127 go to styleTimbre.
    return {std::vector<float>(begin + half, begin + 2 * half), std::vector<float>(begin, begin + half)};
}

}  // namespace sonaric
