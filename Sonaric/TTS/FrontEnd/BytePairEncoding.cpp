/*
 * Implements the shared byte-pair-encoding helpers: lookups that respect the normalisation form,
 * the heap-driven merge loop, the added-token splitter and byte-level encoding. Merges run over a
 * linked list of symbols laid out in one string, with a min-heap of candidate pairs. Stale
 * candidates are not removed from the heap; per-symbol version counters make them fail when they
 * surface. The splitter precomputes each token's key in its form, indexes the keys by first byte
 * and scans the text character by character. appendByteLevelIds joins byteToUnicodeTable,
 * applyMerges and find for one piece.
 */
#include "Sonaric/TTS/FrontEnd/BytePairEncoding.hpp"

#include <algorithm>
#include <cstring>
#include <queue>

#include "Platform/Foundation/Unicode.hpp"

namespace sonaric::BytePairEncoding {

namespace U = platform::Unicode;

std::string normalized(std::string_view text, KeyForm form) {
    return form == KeyForm::nfc ? U::nfc(text) : U::nfd(text);
}

bool isNormalized(std::string_view text, KeyForm form) {
    return form == KeyForm::nfc ? U::isNFC(text) : U::isNFD(text);
}

void assign(TokenTable& table, std::string_view key, std::int64_t value, KeyForm form) {
    // Normalising before insert_or_assign makes canonically equivalent spellings land on the same
    // key, so the later assignment overwrites the earlier one.
    table.insert_or_assign(normalized(key, form), value);
}

namespace {

struct Candidate {
    std::int64_t rank;
    std::size_t left;  // index of the left symbol; indices run left to right
    std::size_t right;
    std::uint32_t leftVersion;
    std::uint32_t rightVersion;
};

struct LaterFirst {
    bool operator()(const Candidate& a, const Candidate& b) const noexcept {
        // std::priority_queue puts the greatest element under the comparator on top, so this
        // ordering surfaces the lowest rank first and, among equal ranks, the lowest left index.
        // For example, (rank 5, left 1) comes out before (rank 5, left 3).
        return a.rank != b.rank ? a.rank > b.rank : a.left > b.left;
    }
};

}  // namespace

std::optional<std::int64_t> find(const TokenTable& table, std::string_view key, std::optional<KeyForm> lookupForm) {
    // The key is copied and normalised only when it is not already in the form. The recursive call
    // passes no form, so it is a plain hash probe.
    if (lookupForm && !isNormalized(key, *lookupForm)) return find(table, normalized(key, *lookupForm));
    const auto found = table.find(key);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

std::vector<std::size_t> applyMerges(std::string_view text, std::vector<std::size_t> boundaries,
                                     const TokenTable& ranks, std::optional<KeyForm> lookupForm) {
    // Zero to two boundaries mean at most one symbol, so there is nothing to merge and the
    // boundaries are returned unchanged.
    if (boundaries.size() < 3) return boundaries;  // fewer than two symbols
    const std::size_t count = boundaries.size() - 1;
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    // Symbol i spans from boundaries[i] to the start of the next living symbol. A symbol's version
    // changes whenever it grows or dies, which retires every candidate that names its old self.
    std::vector<std::size_t> next(count), previous(count);
    std::vector<std::uint32_t> version(count, 0);
    std::vector<bool> alive(count, true);
    for (std::size_t i = 0; i < count; ++i) {
        next[i] = i + 1 < count ? i + 1 : none;
        previous[i] = i > 0 ? i - 1 : none;
    }
    auto end = [&](std::size_t i) { return next[i] == none ? text.size() : boundaries[next[i]]; };

    std::priority_queue<Candidate, std::vector<Candidate>, LaterFirst> heap;
    std::string key;
    // A candidate records both symbols' versions at push time; key is a reused buffer holding
    // "left right".
    auto consider = [&](std::size_t left, std::size_t right) {
        if (left == none || right == none) return;
        key.assign(text.substr(boundaries[left], boundaries[right] - boundaries[left]));
        key.push_back(' ');
        key.append(text.substr(boundaries[right], end(right) - boundaries[right]));
        if (const auto rank = find(ranks, key, lookupForm))
            heap.push({*rank, left, right, version[left], version[right]});
    };
    for (std::size_t i = 0; i + 1 < count; ++i) consider(i, i + 1);

    while (!heap.empty()) {
        const Candidate best = heap.top();
        heap.pop();
        // A popped candidate counts only if both symbols still live, are still neighbours and have
        // not changed since the push. For example, after "a b" becomes "ab", a queued "b c" fails
        // because b is dead and its version moved.
        if (!alive[best.left] || !alive[best.right] || next[best.left] != best.right ||
            version[best.left] != best.leftVersion || version[best.right] != best.rightVersion)
            continue;
        // The right symbol joins the left one.
        alive[best.right] = false;
        ++version[best.right];
        // The left symbol has grown, so every queued pair naming its old, shorter self must be
        // retired as well.
        ++version[best.left];
        next[best.left] = next[best.right];
        if (next[best.left] != none) previous[next[best.left]] = best.left;
        // The merged symbol forms new pairs with both of its neighbours; end() now reaches past
        // the absorbed symbol.
        consider(previous[best.left], best.left);
        consider(best.left, next[best.left]);
    }

    std::vector<std::size_t> merged;
    // Symbol 0 is never the right side of a pair, so it survives and the walk along next from 0
    // visits every living symbol in order.
    for (std::size_t i = 0; i != none; i = next[i]) merged.push_back(boundaries[i]);
    merged.push_back(text.size());
    return merged;
}

std::vector<std::string> applyMerges(const std::vector<std::string>& symbols, const TokenTable& ranks,
                                     std::optional<KeyForm> lookupForm) {
    std::string text;
    std::vector<std::size_t> bounds;
    bounds.reserve(symbols.size() + 1);
    for (const auto& symbol : symbols) {
        bounds.push_back(text.size());
        text += symbol;
    }
    bounds.push_back(text.size());
    bounds = applyMerges(text, std::move(bounds), ranks, lookupForm);
    std::vector<std::string> merged;
    // bounds always ends with text.size(), so bounds.size() - 1 cannot underflow. An empty symbol
    // list yields {0} and no symbols.
    merged.reserve(bounds.size() - 1);
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k)
        merged.push_back(text.substr(bounds[k], bounds[k + 1] - bounds[k]));
    return merged;
}

void sortAddedTokens(std::vector<AddedToken>& tokens) {
    std::vector<std::pair<std::size_t, AddedToken>> counted;
    counted.reserve(tokens.size());
    for (auto& token : tokens) counted.emplace_back(U::characterCount(token.content), std::move(token));
    // Length counts characters, not bytes. Sorting in descending order with a stable sort makes a
    // longer token that shares a prefix with a shorter one win when tried first.
    std::stable_sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < tokens.size(); ++i) tokens[i] = std::move(counted[i].second);
}

AddedTokenSplitter::AddedTokenSplitter(std::vector<AddedToken> tokens, KeyForm form, Start start)
    : tokens_(std::move(tokens)), form_(form), start_(start) {
    keys_.reserve(tokens_.size());
    for (const auto& token : tokens_) {
        // Character by character, as characters are compared: each in the splitter's form.
        Key key;
        for (const auto character : U::characters(token.content)) {
            // Normalising each character on its own matches how the text view is built, so keys
            // and text compare byte for byte.
            key.bytes += normalized(character, form_);
            ++key.characters;
        }
        // A token with empty content gets no index entry and can never match.
        if (!key.bytes.empty()) byFirstByte_[static_cast<unsigned char>(key.bytes[0])].push_back(keys_.size());
        keys_.push_back(std::move(key));
    }
}

std::vector<Segment> AddedTokenSplitter::split(std::string_view text) const {
    std::vector<Segment> segments;
    forEachSegment(text, [&](const Segment& segment) { segments.push_back(segment); });
    return segments;
}

void AddedTokenSplitter::forEachSegment(std::string_view text, const std::function<void(const Segment&)>& visit) const {
    // With no tokens, a non-empty text is one ordinary segment and an empty text gives none.
    if (tokens_.empty()) {
        if (!text.empty()) visit({false, 0, text});
        return;
    }
    const std::vector<std::size_t> bounds = U::characterBoundaries(text);
    const std::size_t characters = bounds.size() - 1;

    // The text as the keys are kept: each character in the splitter's form, back to back, with
    // viewBounds[k] where character k starts. A text already in that form is its own view.
    std::string normalizedText;
    std::string_view view = text;
    std::vector<std::size_t> ownBounds;
    const std::vector<std::size_t>* viewBounds = &bounds;
    // A copy is built only when the text is not already in the splitter's form; otherwise the
    // original bytes and boundaries serve as the view.
    if (!isNormalized(text, form_)) {
        ownBounds.reserve(bounds.size());
        for (std::size_t k = 0; k < characters; ++k) {
            ownBounds.push_back(normalizedText.size());
            normalizedText += normalized(text.substr(bounds[k], bounds[k + 1] - bounds[k]), form_);
        }
        ownBounds.push_back(normalizedText.size());
        view = normalizedText;
        viewBounds = &ownBounds;
    }

    std::size_t pending = 0;  // byte offset where the current text segment began
    std::size_t k = 0;
    while (k < characters) {
        const std::size_t at = (*viewBounds)[k];
        // In bracket mode, a token may start only at a one-byte character "[" of the original
        // text.
        const bool mayStart =
            start_ == Start::anyCharacter || (bounds[k + 1] - bounds[k] == 1 && text[bounds[k]] == '[');
        std::size_t matched = tokens_.size();
        if (mayStart && at < view.size()) {
            for (const std::size_t t : byFirstByte_[static_cast<unsigned char>(view[at])]) {
                const Key& key = keys_[t];
                // A key with more characters than remain cannot fit; skipping it also keeps the
                // viewBounds index in range.
                if (key.characters > characters - k) continue;
                // The key must end exactly where a character of the text ends.
                if ((*viewBounds)[k + key.characters] - at != key.bytes.size()) continue;
                if (std::memcmp(view.data() + at, key.bytes.data(), key.bytes.size()) != 0) continue;
                matched = t;
                // The first match in trying order wins, which is the longest token when the list
                // was sorted with sortAddedTokens.
                break;
            }
        }
        if (matched == tokens_.size()) {
            ++k;
            continue;
        }
        // pending and bounds are offsets into the caller's text, so segments view the original
        // even when matching ran on the normalised copy.
        if (bounds[k] > pending) visit({false, 0, text.substr(pending, bounds[k] - pending)});
        visit({true, tokens_[matched].id, {}});
        k += keys_[matched].characters;
        pending = bounds[k];
    }
    // Text after the last token, or the whole text when nothing matched, becomes the final
    // segment.
    if (text.size() > pending) visit({false, 0, text.substr(pending)});
}

const std::array<std::string, 256>& byteToUnicodeTable() {
    static const std::array<std::string, 256> table = [] {
        std::array<std::string, 256> result;
        char32_t nextExtra = 256;
        for (int byte = 0; byte < 256; ++byte) {
            const bool printable = (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || byte >= 174;
            // Bytes outside the printable ranges take code points from 256 upward in byte order,
            // so each byte gets a distinct character.
            const char32_t scalar = printable ? static_cast<char32_t>(byte) : nextExtra++;
            U::appendUTF8(result[static_cast<std::size_t>(byte)], scalar);
        }
        return result;
    }();
    return table;
}

std::vector<std::string> byteLevelCharacters(std::string_view piece) {
    const auto& table = byteToUnicodeTable();
    std::vector<std::string> symbols;
    symbols.reserve(piece.size());
    // Each byte is mapped on its own, so a multi-byte UTF-8 character becomes several symbols.
    for (const char byte : piece) symbols.push_back(table[static_cast<unsigned char>(byte)]);
    return symbols;
}

void appendByteLevelIds(std::string_view piece, const TokenTable& vocab, const TokenTable& ranks,
                        std::vector<std::int64_t>& ids, std::string& symbols, std::vector<std::size_t>& bounds) {
    const auto& table = byteToUnicodeTable();
    // The scratch buffers are cleared for each piece, so nothing from the previous piece leaks
    // into this one.
    symbols.clear();
    bounds.clear();
    for (const char byte : piece) {
        bounds.push_back(symbols.size());
        symbols += table[static_cast<unsigned char>(byte)];
    }
    bounds.push_back(symbols.size());
    // No lookup form is passed: the table's characters are already composed, so keys are probed as
    // they stand.
    bounds = applyMerges(symbols, std::move(bounds), ranks);
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k)
        if (const auto id = find(vocab, std::string_view(symbols).substr(bounds[k], bounds[k + 1] - bounds[k])))
            ids.push_back(*id);
}

}  // namespace sonaric::BytePairEncoding
