/*
 * Loads a JSON object of id text to piece, refusing any top level that is not an object and any
 * value that is not a string, and keeps it in vocab_ ordered by key text. buildIndex then maps
 * each key that parses as a 64-bit integer to its piece in idToToken_, settling keys that name the
 * same integer. piece and decode read only that index, so keys that are not integers are kept but
 * never decoded.
 */
#include "Sonaric/ASR/Streaming/Tokenizer.hpp"

#include <charconv>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Sonaric/Core/Error.hpp"
#include "Sonaric/Core/StringUtils.hpp"

namespace sonaric {

namespace {
// True only when the key is exactly the text std::to_string gives: for 7, "7" is canonical while
// "07" and "+7" are not, and "-0" is not canonical for 0.
bool isCanonical(std::string_view key, std::int64_t value) {
    return key == std::to_string(value);
}
}  // namespace

std::optional<std::int64_t> Tokenizer::parseId(std::string_view key) noexcept {
    if (key.empty()) return std::nullopt;
    bool negative = false;
    std::string_view digits = key;
    // std::from_chars accepts no leading '+', so the sign is stripped here and only a minus is put
    // back.
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // Parsed with the sign attached so that the most negative value does not overflow.
    std::string text = negative ? "-" + std::string(digits) : std::string(digits);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "9223372036854775808" reports result_out_of_range and gives no id, while
    // "-9223372036854775808" parses.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath) {
    std::error_code ec;
    // Queried with an error code, so a path whose status cannot be read skips these checks instead
    // of throwing here.
    auto status = std::filesystem::status(vocabPath, ec);
    if (!ec && std::filesystem::exists(status)) {
        if (!std::filesystem::is_regular_file(status))
            throw Error("Vocabulary " + vocabPath.string() + " is not a regular file");
        auto size = std::filesystem::file_size(vocabPath, ec);
        if (!ec && size > maximumFileBytes)
            throw Error("Vocabulary " + vocabPath.string() + " is too large (" + std::to_string(size) + " bytes)");
    }
    // Missing or unreadable files fail here with the file system's own error.
    const std::string bytes = platform::FileIO::readRegularFile(vocabPath, maximumFileBytes);
    const nlohmann::json document = platform::JSON::parse(bytes);
    if (!document.is_object())
        throw Error("Vocabulary " + vocabPath.string() + " is not a JSON object of token pieces");
    for (const auto& [key, value] : document.items()) {
        if (!value.is_string())
            throw Error("Vocabulary " + vocabPath.string() + ": the piece of \"" + key + "\" is not a string");
        vocab_.emplace(key, value.get<std::string>());
    }
    buildIndex();
}

Tokenizer::Tokenizer(std::map<std::string, std::string> vocab) : vocab_(std::move(vocab)) {
    buildIndex();
}

void Tokenizer::buildIndex() {
    std::unordered_map<std::int64_t, bool> canonicalSeen;
    // vocab_ is ordered by key text, so the first non-canonical spelling visited is the one that sorts first.
    for (const auto& [key, piece] : vocab_) {
        auto id = parseId(key);
        // Keys such as "abc" stay in vocab_ but get no index entry.
        if (!id) continue;
        const bool canonical = isCanonical(key, *id);
        auto seen = canonicalSeen.find(*id);
        // With keys "+7", "07" and "7", text order visits "+7" first and stores it as
        // non-canonical, skips "07" because the stored one is also non-canonical, then lets "7"
        // replace it; a stored canonical piece is never replaced.
        if (seen == canonicalSeen.end()) {
            idToToken_[*id] = piece;
            canonicalSeen[*id] = canonical;
        } else if (canonical && !seen->second) {
            idToToken_[*id] = piece;
            seen->second = true;
        }
    }
}

std::optional<std::string> Tokenizer::piece(std::int64_t id) const {
    auto it = idToToken_.find(id);
    if (it == idToToken_.end()) return std::nullopt;
    return it->second;
}

std::string Tokenizer::decode(std::span<const std::int64_t> ids) const {
    std::string joined;
    for (auto id : ids) {
        // Ids with no piece are skipped without error; word markers are replaced only after the
        // join, on the whole string.
        auto it = idToToken_.find(id);
        if (it != idToToken_.end()) joined += it->second;
    }
    const std::string text = StringUtils::replacingWordMarkers(joined);
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t begin = 0, end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

}  // namespace sonaric
