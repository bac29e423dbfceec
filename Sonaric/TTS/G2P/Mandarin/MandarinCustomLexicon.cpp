/*
 * Builds a map from words to pronunciation tokens, either from a text file or from in-memory maps.
 * parse splits lines into fields, rejects duplicate words and hands the raw strings to a
 * constructor. That constructor NFC-normalizes words and tokens and turns each token into a
 * checked pinyin syllable or an '@'-prefixed bopomofo string. Every failure throws
 * inputProcessingFailed with a class-name prefix. Each constructor recomputes the longest key
 * length in characters, which bounds longestMatch; merged overlays another lexicon and rebuilds
 * through the same constructor.
 */
#include "Sonaric/TTS/G2P/Mandarin/MandarinCustomLexicon.hpp"

#include <algorithm>
#include <set>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/FrontEnd/FrontEndText.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinBopomofoMap.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinText.hpp"

namespace sonaric {

namespace {

// A lexicon is a hand-written text file; anything this large is not one.
constexpr std::size_t kMaximumCustomLexiconBytes = 64u << 20;

[[noreturn]] void fail(const std::string& message) {
    throw KokoroAneError::inputProcessingFailed("MandarinCustomLexicon: " + message);
}

// Built once from the initial and final symbols split into single characters, the digits 1 to 5
// and the passthrough punctuation. The transparent comparator lets lookups take a string_view
// without building a string.
const std::set<std::string, std::less<>>& allowedBopomofoCharacters() {
    static const std::set<std::string, std::less<>> set = [] {
        std::set<std::string, std::less<>> characters;
        auto addEach = [&](std::string_view text) {
            for (std::string_view character : platform::Unicode::characters(text)) characters.emplace(character);
        };
        for (const auto& [pinyin, symbol] : MandarinBopomofoMap::initialTable()) addEach(symbol);
        for (const auto& [pinyin, symbol] : MandarinBopomofoMap::finalTable()) addEach(symbol);
        addEach("12345");
        for (std::string_view punctuation : MandarinBopomofoMap::allowedPunctuation()) addEach(punctuation);
        return characters;
    }();
    return set;
}

// A token starting with '@' is raw bopomofo, validated character by character. Any other token
// must parse as digit-form pinyin and must also encode, with erhua off. A syllable parseDigitForm
// accepts but whose final is not in the table is therefore rejected here rather than at synthesis.
MandarinCustomLexicon::Token parseToken(const std::string& token, const std::string& word) {
    if (token.empty()) fail("'" + word + "' has an empty token");
    if (token[0] == '@') {
        const std::string rest = token.substr(1);
        if (rest.empty()) fail("'" + word + "' has a bare '@' token");
        for (std::string_view character : platform::Unicode::characters(rest))
            if (!isAllowedBopomofoCharacter(character))
                fail("'" + word + "' bopomofo token contains char '" + std::string(character) +
                     "' that is not in the v1.1-zh vocab");
        return MandarinCustomLexicon::Token::bopomofo(rest);
    }
    const auto syllable = MandarinPinyinNormalizer::parseDigitForm(token);
    if (!syllable)
        fail("'" + word + "' has invalid pinyin token '" + token + "' (expected base+tone-digit, e.g. 'zi4')");
    if (!MandarinBopomofoMap::encode(syllable->base, syllable->tone, false))
        fail("'" + word + "' token '" + token + "' parsed but MandarinBopomofoMap can't encode it");
    return MandarinCustomLexicon::Token::syllable(*syllable);
}

// Fields of a line split at runs of White_Space characters, empty fields dropped.
std::vector<std::string> fields(std::string_view line) {
    std::vector<std::string> out;
    std::string field;
    // Splitting by character rather than by byte lets a multi-byte white-space character act as a
    // separator.
    for (std::string_view character : platform::Unicode::characters(line)) {
        if (platform::Unicode::isWhitespace(character)) {
            if (!field.empty()) out.push_back(std::move(field));
            field.clear();
        } else {
            field.append(character);
        }
    }
    if (!field.empty()) out.push_back(std::move(field));
    return out;
}

}  // namespace

bool isAllowedBopomofoCharacter(std::string_view character) {
    const auto& set = allowedBopomofoCharacters();
    return set.find(character) != set.end();
}

// ----- Token -----

MandarinCustomLexicon::Token MandarinCustomLexicon::Token::syllable(MandarinPinyinNormalizer::Syllable value) {
    Token token;
    token.case_ = Case::syllable;
    token.syllable_ = std::move(value);
    return token;
}

MandarinCustomLexicon::Token MandarinCustomLexicon::Token::bopomofo(std::string text) {
    Token token;
    token.case_ = Case::bopomofo;
    token.text_ = std::move(text);
    return token;
}

// ----- Lexicon -----

MandarinCustomLexicon::MandarinCustomLexicon(Entries entries) {
    // Keys are normalized again here; two words with the same NFC form collapse to one, and the
    // later one in iteration order wins.
    for (auto& [word, tokens] : entries) entries_.insert_or_assign(MandarinText::nfcKey(word), std::move(tokens));
    computeMaxKeyCharCount();
}

// Tokens are normalized before parsing, so a decomposed bopomofo character still matches the
// allowed set. A word that is empty or has no tokens throws before anything is stored.
MandarinCustomLexicon::MandarinCustomLexicon(const std::map<std::string, std::vector<std::string>>& entries) {
    Entries parsed;
    for (const auto& [word, tokenTexts] : entries) {
        if (word.empty()) fail("empty word");
        if (tokenTexts.empty()) fail("'" + word + "' has no tokens");
        std::vector<Token> tokens;
        tokens.reserve(tokenTexts.size());
        for (const std::string& text : tokenTexts) tokens.push_back(parseToken(MandarinText::nfcKey(text), word));
        parsed.insert_or_assign(MandarinText::nfcKey(word), std::move(tokens));
    }
    entries_ = std::move(parsed);
    computeMaxKeyCharCount();
}

// Counts characters rather than bytes: "中国" counts 2, not 6. longestMatch steps by characters.
void MandarinCustomLexicon::computeMaxKeyCharCount() {
    maxKeyCharCount_ = 0;
    for (const auto& [word, tokens] : entries_)
        maxKeyCharCount_ =
            std::max(maxKeyCharCount_, static_cast<std::int64_t>(platform::Unicode::characterCount(word)));
}

// One instance, built on first call and returned by reference each time.
const MandarinCustomLexicon& MandarinCustomLexicon::empty() {
    static const MandarinCustomLexicon lexicon;
    return lexicon;
}

// Starts from a copy of this lexicon's entries and overwrites them with other's, so other wins on
// equal keys. The constructor then recomputes the longest key.
MandarinCustomLexicon MandarinCustomLexicon::merged(const MandarinCustomLexicon& other) const {
    Entries entries = entries_;
    for (const auto& [word, tokens] : other.entries_) entries.insert_or_assign(word, tokens);
    return MandarinCustomLexicon(std::move(entries));
}

// Files larger than 64 MiB, or not valid UTF-8, are rejected before parsing.
MandarinCustomLexicon MandarinCustomLexicon::load(const std::filesystem::path& url) {
    const std::string bytes = platform::FileIO::readRegularFile(url, kMaximumCustomLexiconBytes);
    if (!platform::Unicode::isValidUTF8(bytes)) fail("file is not valid UTF-8 at " + url.string());
    return parse(bytes);
}

MandarinCustomLexicon MandarinCustomLexicon::parse(std::string_view text) {
    std::map<std::string, std::vector<std::string>> entries;
    std::set<std::string, std::less<>> seen;
    std::size_t number = 0;
    std::size_t lineStart = 0;
    // The loop runs while lineStart is at most the size, so a last line without a newline is still
    // read. Setting lineStart to size + 1 ends the loop. For "a b\n" the lines are "a b" and "",
    // and the empty one is skipped.
    while (lineStart <= text.size()) {
        const std::size_t feed = text.find('\n', lineStart);
        const bool endsInFeed = feed != std::string_view::npos;
        std::string_view line = text.substr(lineStart, endsInFeed ? feed - lineStart : std::string_view::npos);
        lineStart = endsInFeed ? feed + 1 : text.size() + 1;
        ++number;
        // A carriage return is stripped only before a newline, which accepts CRLF files.
        if (endsInFeed && line.ends_with('\r')) line.remove_suffix(1);
        const std::string_view trimmed = FrontEndText::trimmingBlanks(line);
        // Blank and '#' lines are skipped but still counted, so reported line numbers match the
        // file.
        if (trimmed.empty() || trimmed.starts_with('#')) continue;
        std::vector<std::string> parts = fields(trimmed);
        if (parts.size() < 2) fail("line " + std::to_string(number) + " has no tokens: '" + std::string(trimmed) + "'");
        const std::string key = MandarinText::nfcKey(parts[0]);
        // Duplicates are detected on the NFC key, so two spellings of the same word collide even
        // though the map below is keyed by the raw text.
        if (!seen.insert(key).second) fail("duplicate word '" + parts[0] + "' on line " + std::to_string(number));
        entries.emplace(parts[0], std::vector<std::string>(std::make_move_iterator(parts.begin() + 1),
                                                           std::make_move_iterator(parts.end())));
    }
    return MandarinCustomLexicon(entries);
}

std::optional<MandarinCustomLexicon::Match> MandarinCustomLexicon::longestMatch(
    const std::vector<std::string_view>& characters, std::size_t position) const {
    if (entries_.empty() || position >= characters.size()) return std::nullopt;
    const std::size_t longest =
        std::min(characters.size() - position, static_cast<std::size_t>(std::max<std::int64_t>(maxKeyCharCount_, 0)));
    std::string candidate;
    // Tries lengths from the longest allowed down to 1 and returns the first hit, which is the
    // longest. With maxKeyCharCount_ 3 and 5 characters left, it tries 3, then 2, then 1. When
    // longest is 0 the loop body never runs. The returned pointer points into entries_ and stays
    // valid while the lexicon lives.
    for (std::size_t length = longest; length >= 1; --length) {
        candidate.clear();
        for (std::size_t k = position; k < position + length; ++k) candidate.append(characters[k]);
        const auto found = MandarinText::findNFC(entries_, candidate);
        if (found != entries_.end()) return Match{length, &found->second};
    }
    return std::nullopt;
}

}  // namespace sonaric
