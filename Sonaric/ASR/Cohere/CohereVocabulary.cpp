/*
 * Implements the Cohere vocabulary reader, the two score rules and detokenisation.
 * `loadVocabulary` turns a JSON object of id keys into an id-to-piece map.
 * `applyRepetitionPenalty` and `applyNoRepeatNgram` edit one step's score span in place, judged
 * from the token history. `detokenize` maps ids back through that map, gathering byte pieces so
 * that a character spread over several ids is decoded as one sequence. The only state shared
 * between calls is the lazily created logger.
 */
#include "Sonaric/ASR/Cohere/CohereVocabulary.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/ASR/Cohere/CohereAsrConfig.hpp"
#include "Sonaric/ASR/Cohere/CohereAsrError.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/StringUtils.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"

namespace sonaric::cohere {

namespace {

// Size cap handed to the file reader: 256 << 20 = 268,435,456 bytes.
constexpr std::size_t maximumVocabularyBytes = std::size_t{256} << 20;
// Banned ids are overwritten with this score rather than removed, so the span keeps its length and
// every index still matches its token id.
constexpr float bannedScore = -1e9f;

// Returns −1 for a non-hexadecimal character, which lets `bytePiece` reject a piece such as
// "<0xG1>".
int hexDigit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte of a "<0xHH>" piece (either case of hexadecimal digit).
std::optional<char> bytePiece(const std::string& piece) noexcept {
    if (piece.size() != 6 || piece.compare(0, 3, "<0x") != 0 || piece[5] != '>') return std::nullopt;
    const int high = hexDigit(piece[3]), low = hexDigit(piece[4]);
    if (high < 0 || low < 0) return std::nullopt;
    // Example: "<0x4A>" gives 4 × 16 + 10 = 74.
    return static_cast<char>(high * 16 + low);
}

}  // namespace

const AppLogger& logger() {
    // Allocated once and never deleted, so the returned reference stays valid even while other
    // statics are being destroyed at exit.
    static const AppLogger* instance = new AppLogger("CoherePipeline");
    return *instance;
}

TokenVocabulary loadVocabulary(const std::filesystem::path& folder) {
    const std::string text =
        platform::FileIO::readRegularFile(folder / ModelNames::CohereTranscribe::vocab, maximumVocabularyBytes);
    // Keys in file order, so that the last of two keys naming one id wins whatever their spelling.
    const nlohmann::ordered_json document = platform::JSON::parseOrdered(text);
    // Checked before conversion because `get<std::string>` on a non-string value would throw the
    // JSON library's type error rather than CohereAsrError.
    const bool allStrings = document.is_object() &&
                            std::all_of(document.begin(), document.end(), [](const auto& v) { return v.is_string(); });
    if (!allStrings) throw CohereAsrError::modelNotFound("Invalid vocab.json format");
    TokenVocabulary vocabulary;
    vocabulary.reserve(document.size());
    // Keys that `parseInt` rejects are skipped silently. Assigning with `[]` lets a later key with
    // the same id overwrite an earlier one.
    for (const auto& [key, piece] : document.items())
        if (const auto id = platform::NumberText::parseInt(key)) vocabulary[*id] = piece.get<std::string>();
    logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens");
    return vocabulary;
}

void applyRepetitionPenalty(std::span<float> scores, std::span<const std::int64_t> history, float penalty) {
    if (penalty == 1.0f || history.empty()) return;
    // Sorting and deduplicating means an id that occurs three times is penalised once. Example
    // with penalty 1.1: a score of 2.2 becomes 2.0 and a score of −1.0 becomes −1.1, so both move
    // downward.
    std::vector<std::int64_t> distinct(history.begin(), history.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    const auto count = static_cast<std::int64_t>(scores.size());
    for (const auto id : distinct) {
        // Ids outside the score span, negative ones included, are ignored rather than used as
        // indices.
        if (id < 0 || id >= count) continue;
        float& score = scores[static_cast<std::size_t>(id)];
        score = score >= 0.0f ? score / penalty : score * penalty;
    }
}

void applyNoRepeatNgram(std::span<float> scores, std::span<const std::int64_t> history, std::int64_t ngramSize) {
    const std::int64_t n = ngramSize;
    const auto a = static_cast<std::int64_t>(history.size());
    // A history shorter than n − 1 cannot hold the key of last ids, so there is nothing to match.
    if (n < 1 || a < n - 1) return;
    const auto count = static_cast<std::int64_t>(scores.size());
    auto ban = [&](std::int64_t id) {
        if (id >= 0 && id < count) scores[static_cast<std::size_t>(id)] = bannedScore;
    };
    if (n == 1) {
        for (const auto id : history) ban(id);
        return;
    }
    // Example with n = 3 and history [5,7,9,5,7]: the key is [5,7]. The loop tries i = 0, 1, 2;
    // only i = 0 matches, so 9 is banned. The bound i + n ≤ a guarantees that an id follows each
    // tested window.
    const auto key = history.subspan(static_cast<std::size_t>(a - (n - 1)));
    for (std::int64_t i = 0; i + n <= a; ++i)
        if (std::equal(key.begin(), key.end(), history.begin() + i)) ban(history[static_cast<std::size_t>(i + n - 1)]);
}

std::string detokenize(std::span<const std::int64_t> ids, const TokenVocabulary& vocabulary) {
    if (ids.empty()) return {};
    std::string text;
    std::string bytes;
    // Pending bytes are decoded together, before each ordinary piece and once at the end, so
    // multi-byte characters come out whole and in order.
    auto flush = [&] {
        if (bytes.empty()) return;
        text += platform::Unicode::repairingUTF8(bytes);
        bytes.clear();
    };
    for (const auto id : ids) {
        if (id <= CohereAsrConfig::SpecialTokens::startToken) continue;
        const auto entry = vocabulary.find(id);
        if (entry == vocabulary.end()) continue;
        const std::string& piece = entry->second;
        // Skipped pieces do not flush, so byte pieces on either side of a control piece still join
        // into one sequence.
        if (piece.empty() || piece.starts_with("<|")) continue;
        if (const auto byte = bytePiece(piece)) {
            bytes.push_back(*byte);
            continue;
        }
        flush();
        text += piece;
    }
    flush();
    // Word markers are replaced only after joining, so they are turned into spaces in both
    // ordinary and byte-decoded text.
    const std::string spaced = StringUtils::replacingWordMarkers(text);
    return std::string(platform::trimming(spaced, platform::CharacterSet::whitespaces()));
}

}  // namespace sonaric::cohere
