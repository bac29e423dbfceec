/*
 * Parses the polyphone text table into the catalogue the g2pW model reads. The constructor splits
 * the text into lines and collects each character's labels in file order. It then sorts the
 * distinct labels, so that a label's index is its id. Each character's label list then becomes a
 * list of ids, each appearing once, in first-seen order. candidates looks a character up in NFC,
 * bopomofo maps an id back to its label, and toneDigitForm turns a trailing tone mark into a
 * digit.
 */
#include "Sonaric/TTS/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"

#include <algorithm>
#include <set>

#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/Unicode.hpp"

namespace sonaric {

namespace {

// The real catalogue is well under a megabyte; a downloaded file is read whole, so its size is bounded.
constexpr std::size_t kMaximumPolyphoneCatalogBytes = 64u << 20;

// Lines are trimmed of tabs and Unicode space separators (Zs) at both ends, by scalar.
std::string_view trimmed(std::string_view text) {
    return platform::trimming(text, platform::CharacterSet::whitespaces());
}

}  // namespace

MandarinPolyphoneCatalog::LoadError::LoadError(std::string message)
    : ErrorEnumeration("POLYPHONIC_CHARS.txt parse error: " + message), message_(std::move(message)) {}

MandarinPolyphoneCatalog::LoadError MandarinPolyphoneCatalog::LoadError::malformed(std::string message) {
    return LoadError(std::move(message));
}

std::string MandarinPolyphoneCatalog::LoadError::describing() const {
    return describeCase("malformed", {quotedPayload(message_)});
}

MandarinPolyphoneCatalog::MandarinPolyphoneCatalog(std::string_view text) {
    std::vector<std::string> chars;
    std::set<std::string> labelSet;
    std::unordered_map<std::string, std::vector<std::string>> labelTexts;
    std::size_t at = 0;
    while (at < text.size()) {
        // When no line break remains, find_first_of returns npos and min clamps it to the text's
        // end. A "\r\n" pair ends the line at '\r', and the '\n' then gives an empty line, which
        // is skipped.
        const std::size_t end = std::min(text.find_first_of("\r\n", at), text.size());
        const std::string_view line = trimmed(text.substr(at, end - at));
        // Steps past the break character. After the last line this sets at to size + 1, which ends
        // the loop.
        at = end + 1;
        // A line is a comment only when '#' is its first character after trimming.
        if (line.empty() || line.front() == '#') continue;
        // The first tab or ASCII space splits the columns. Everything after it, trimmed, is the
        // label.
        const std::size_t separator = line.find_first_of("\t ");
        if (separator == std::string_view::npos)
            throw LoadError::malformed("expected '<hanzi><sep><bopomofo>', got '" + std::string(line) + "'");
        const std::string_view first = line.substr(0, separator);
        // Column one must be exactly one grapheme cluster: "行" passes and "行行" throws.
        if (platform::Unicode::characterCount(first) != 1)
            throw LoadError::malformed("expected single hanzi in column 1, got '" + std::string(first) + "'");
        // Characters and labels are kept in NFC so that canonically equal spellings meet.
        std::string character = MandarinText::nfcKey(first);
        std::string label = MandarinText::nfcKey(trimmed(line.substr(separator + 1)));
        // try_emplace reports only a character's first line as inserted, which gives chars its
        // order of first appearance.
        auto [texts, inserted] = labelTexts.try_emplace(character);
        if (inserted) chars.push_back(character);
        labelSet.insert(label);
        // Duplicate labels for a character are kept here and dropped when the ids are built.
        texts->second.push_back(std::move(label));
    }
    // std::string orders by bytes, and UTF-8 byte order is code-point order: the model's class order.
    labels_.assign(labelSet.begin(), labelSet.end());
    std::unordered_map<std::string, std::int64_t> labelIds;
    // With sorted labels {A, B, C}, label B gets id 1. This matches the position of its logit.
    for (std::size_t i = 0; i < labels_.size(); ++i) labelIds.emplace(labels_[i], static_cast<std::int64_t>(i));
    for (std::size_t i = 0; i < chars.size(); ++i) {
        std::vector<std::int64_t> ids;
        for (const auto& label : labelTexts.at(chars[i])) {
            const auto id = labelIds.at(label);
            // Two identical lines for 行 give its id once. The order of the first occurrences is
            // kept.
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        }
        candidatesByChar_.emplace(chars[i], std::move(ids));
        // A character's index is its position in chars_.
        charIndex_.emplace(chars[i], static_cast<std::int64_t>(i));
    }
    chars_ = std::move(chars);
}

MandarinPolyphoneCatalog MandarinPolyphoneCatalog::load(const std::filesystem::path& fileURL) {
    // The file is capped at kMaximumPolyphoneCatalogBytes before it is decoded and parsed.
    return MandarinPolyphoneCatalog(platform::FileIO::readUTF8File(fileURL, kMaximumPolyphoneCatalogBytes));
}

const std::vector<std::int64_t>* MandarinPolyphoneCatalog::candidates(std::string_view character) const {
    const auto found = MandarinText::findNFC(candidatesByChar_, character);
    return found == candidatesByChar_.end() ? nullptr : &found->second;
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofo(std::int64_t label) const {
    // Negative ids and ids at or past the label count give nullopt, so an out-of-range class index
    // cannot be used to index labels_.
    if (label < 0 || label >= static_cast<std::int64_t>(labels_.size())) return std::nullopt;
    return labels_[static_cast<std::size_t>(label)];
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofoDigitForm(std::int64_t label) const {
    auto text = bopomofo(label);
    if (!text) return std::nullopt;
    return toneDigitForm(*text);
}

std::string MandarinPolyphoneCatalog::toneDigitForm(std::string_view label) {
    if (label.empty()) return {};
    const auto characters = platform::Unicode::characters(label);
    const std::string_view last = characters.back();
    // body is the bytes before the last character. For "ㄒㄧㄥˊ", last is "ˊ" and body is "ㄒㄧㄥ",
    // which gives "ㄒㄧㄥ2".
    const std::string_view body = label.substr(0, label.size() - last.size());
    if (last == "\u02CA") return std::string(body) + "2";
    if (last == "\u02C7") return std::string(body) + "3";
    if (last == "\u02CB") return std::string(body) + "4";
    // The dot above marks the neutral tone, written as 5.
    if (last == "\u02D9") return std::string(body) + "5";
    // With no tone mark, nothing is removed: the whole label gets "1".
    return std::string(label) + "1";
}

}  // namespace sonaric
