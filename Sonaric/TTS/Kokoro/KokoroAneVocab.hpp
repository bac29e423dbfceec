#pragma once
// The Kokoro phoneme vocabulary (phoneme symbol to model input id) and the voice packs (one style
// matrix per voice, a row per utterance length).

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sonaric {

struct KokoroAneVocab {
    // Keys are one user-perceived character each, stored in canonical composed form so that keys
    // compare by canonical equivalence.
    std::unordered_map<std::string, std::int32_t> map;

    // Reads vocab.json: members whose key is one character and whose value is an integer in the
    // 32-bit range; others are skipped. Throws KokoroAneError::vocabMissing when no file exists,
    // the platform's read and JSON errors, and vocabParseFailed when the top level is no object.
    static KokoroAneVocab load(const std::filesystem::path& url);

    // BOS, the id of each Unicode scalar found in the map (others skipped), EOS. Throws
    // KokoroAneError::phonemeSequenceTooLong when the string has more than 510 scalars.
    std::vector<std::int32_t> encode(std::string_view phonemes) const;

    // Number of Unicode scalars (what the 510 limit and the voice-pack row count).
    static std::size_t phonemeLength(std::string_view phonemes);
};

struct KokoroAneStyle {
    std::vector<float> styleS;       // prosody style, 128 values
    std::vector<float> styleTimbre;  // timbre style, 128 values
};

class KokoroAneVoicePack {
public:
    static constexpr std::size_t elementCount = 510 * 256;

    // Throws KokoroAneError::invalidVoicePack unless there are exactly 130560 values.
    explicit KokoroAneVoicePack(std::vector<float> storage);

    // A raw file: 130560 little-endian float32 values, no header. Throws voicePackMissing when no
    // file exists, the platform's read errors, and invalidVoicePack for a wrong size.
    static KokoroAneVoicePack load(const std::filesystem::path& url);
    // A JSON object with the rows "1"..."510", each an array of 256 numbers.
    static KokoroAneVoicePack loadJSON(std::string_view bytes);

    const std::vector<float>& storage() const noexcept { return storage_; }
    // The raw file format.
    std::string binaryData() const;
    // The style vectors for an utterance of `phonemeCount` phonemes (row clamped to 0...509).
    KokoroAneStyle slice(std::int64_t phonemeCount) const;

    bool operator==(const KokoroAneVoicePack&) const = default;

private:
    std::vector<float> storage_;
};

}  // namespace sonaric
