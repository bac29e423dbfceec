/*
 * Builds, from custom vocabulary terms, the per-stream state that proposes boosted token ids for
 * each decode step. make turns each usable surface form into a piece-form entry, indexes the
 * vocabulary's normalised pieces both ways, builds a character trie over the entries and
 * precomputes the tokens that can start an entry. track appends each emitted token's piece to a
 * bounded tail and drops the cache. candidates then continues the entries the tail has begun and
 * merges those tokens with the fresh-start list. reset clears only that stream state.
 */
#include "Sonaric/ASR/Streaming/Multilingual/NemotronVocabularyBias.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/Foundation/Unicode.hpp"

namespace sonaric {

namespace unicode = platform::Unicode;

// The ranges are Hiragana and Katakana, CJK Extension A, the CJK Unified Ideographs, Hangul
// syllables and the CJK Compatibility Ideographs.
bool NemotronVocabularyBias::isCJKScalar(char32_t s) noexcept {
    return (s >= 0x3040 && s <= 0x30FF) || (s >= 0x3400 && s <= 0x4DBF) || (s >= 0x4E00 && s <= 0x9FFF) ||
           (s >= 0xAC00 && s <= 0xD7AF) || (s >= 0xF900 && s <= 0xFAFF);
}

bool NemotronVocabularyBias::containsCJKScalar(std::string_view text) {
    const auto scalars = unicode::scalars(text);
    return std::any_of(scalars.begin(), scalars.end(), isCJKScalar);
}

std::u32string NemotronVocabularyBias::normalized(std::string_view text) {
    return unicode::scalars(unicode::nfc(unicode::lowercased(text)));
}

NemotronVocabularyBias::SurfaceForms NemotronVocabularyBias::surfaceForms(const CustomVocabularyTerm& term,
                                                                          float defaultWeight) {
    SurfaceForms result;
    // A weight above the cap is a rescoring value, not a logit bonus; NaN is no weight at all.
    result.boost =
        term.weight && !std::isnan(*term.weight) && !(*term.weight > maximumWeight) ? *term.weight : defaultWeight;
    // The negated comparison makes a NaN defaultWeight also yield no forms. An explicit weight of
    // zero or below disables the term instead of falling back.
    if (!(result.boost > 0)) return result;
    std::vector<std::string_view> candidates{term.text};
    if (term.aliases) candidates.insert(candidates.end(), term.aliases->begin(), term.aliases->end());
    for (const auto form : candidates) {
        std::size_t visible = 0;
        for (const auto character : unicode::characters(form)) {
            if (!unicode::isWhitespace(character)) ++visible;
        }
        // "New York" has 7 visible characters and is kept; "東京" has 2 with a CJK scalar and is
        // kept; "ok" has 2 and is dropped.
        if (visible >= (containsCJKScalar(form) ? 2u : 3u)) result.forms.emplace_back(form);
    }
    return result;
}

std::u32string NemotronVocabularyBias::pieceForm(std::string_view surfaceForm) {
    const std::string text = unicode::nfc(unicode::lowercased(surfaceForm));
    const auto first = unicode::firstScalar(text);
    // Only the first scalar decides. "東京 tower" gets no markers and loses its space, while "tokyo
    // 東京" becomes "▁tokyo▁東京".
    const bool cjk = first && isCJKScalar(*first);
    std::u32string piece;
    bool wordStart = true;
    for (const auto character : unicode::characters(text)) {
        if (unicode::isWhitespace(character)) {
            wordStart = true;
            continue;
        }
        if (wordStart && !cjk) piece.push_back(wordMarker);
        wordStart = false;
        piece += unicode::scalars(character);
    }
    return piece;
}

std::optional<NemotronVocabularyBias> NemotronVocabularyBias::make(
    const std::vector<CustomVocabularyTerm>& terms, const std::map<std::int64_t, std::string>& vocabulary,
    float defaultWeight) {
    NemotronVocabularyBias bias;
    for (const auto& term : terms) {
        auto forms = surfaceForms(term, defaultWeight);
        for (const auto& form : forms.forms) {
            bias.entries_.push_back({pieceForm(form), forms.boost});
            bias.tailCap_ = std::max(bias.tailCap_, bias.entries_.back().pieceForm.size());
        }
    }
    if (bias.entries_.empty()) return std::nullopt;

    for (const auto& [id, piece] : vocabulary) {
        // Pieces in angle brackets, such as the language tags, are never indexed, so they never
        // become candidates and track ignores them.
        if (piece.starts_with('<') && piece.ends_with('>')) continue;
        auto normalizedPiece = normalized(piece);
        // Several ids can normalise to the same piece, for example ones differing only in case, so
        // each piece maps to a list.
        bias.idsByPiece_[normalizedPiece].push_back(id);
        bias.pieceById_[id] = std::move(normalizedPiece);
    }

    bias.nodes_.emplace_back();
    for (std::size_t k = 0; k < bias.entries_.size(); ++k) {
        std::size_t node = 0;
        for (const char32_t scalar : bias.entries_[k].pieceForm) {
            auto found = bias.nodes_[node].children.find(scalar);
            if (found == bias.nodes_[node].children.end()) {
                bias.nodes_.emplace_back();
                found = bias.nodes_[node].children.emplace(scalar, bias.nodes_.size() - 1).first;
            }
            node = found->second;
            // Every node on an entry's path records that entry, so a node's entryIndices are
            // exactly the entries that have the path to it as a prefix.
            bias.nodes_[node].entryIndices.push_back(k);
        }
    }

    CandidateMap fresh;
    for (const auto& entry : bias.entries_) addCandidates(entry.pieceForm, 0, bias.idsByPiece_, fresh, entry.boost);
    bias.freshStartCandidates_ = candidateList(fresh);
    return bias;
}

// Take the entry "▁new▁york" from start 0. The lone "▁" and the one-letter "▁n" are passed over,
// and "▁ne", "▁new", "▁new▁" and so on yield whichever ids have that piece. From start 4 the lone
// "▁" is still skipped, but "▁y" already counts.
void NemotronVocabularyBias::addCandidates(const std::u32string& pieceForm, std::size_t start,
                                           const PieceIndex& idsByPiece, CandidateMap& into, float boost) {
    if (start >= pieceForm.size()) return;
    const bool marked = pieceForm.front() == wordMarker;
    std::u32string prefix;
    std::size_t letters = 0;
    for (std::size_t q = start; q < pieceForm.size(); ++q) {
        prefix.push_back(pieceForm[q]);
        if (pieceForm[q] != wordMarker) ++letters;
        if (prefix.size() == 1 && prefix.front() == wordMarker) continue;
        const auto ids = idsByPiece.find(prefix);
        if (ids == idsByPiece.end()) continue;
        // A bare "▁n" would bias every word starting with that letter.
        if (start == 0 && marked && letters < 2) continue;
        for (const auto id : ids->second) {
            const auto [slot, inserted] = into.emplace(id, boost);
            if (!inserted && boost > slot->second) slot->second = boost;
        }
    }
}

std::vector<NemotronVocabularyBias::Candidate> NemotronVocabularyBias::candidateList(const CandidateMap& map) {
    std::vector<Candidate> list;
    list.reserve(map.size());
    for (const auto& [id, boost] : map) list.push_back({id, boost});
    return list;
}

void NemotronVocabularyBias::track(std::int64_t tokenId) {
    if (pieceById_.empty()) return;
    const auto piece = pieceById_.find(tokenId);
    if (piece == pieceById_.end()) return;
    tail_ += piece->second;
    // Dropping the oldest scalars keeps the last tailCap_, the longest entry's length; no longer
    // suffix could walk the trie.
    if (tail_.size() > tailCap_) tail_.erase(0, tail_.size() - tailCap_);
    cached_.reset();
}

const std::vector<NemotronVocabularyBias::Candidate>& NemotronVocabularyBias::candidates() {
    if (cached_) return *cached_;
    // The continuations of the entries the tail has begun; merged with the fresh-start list, which
    // is computed once, keeping the greatest boost of a token (the order of additions does not
    // matter for a maximum).
    CandidateMap continuing;
    const std::size_t n = tail_.size();
    const std::size_t m = std::min(tailCap_, n);
    // Each tail suffix of up to tailCap_ scalars is walked from the root. A suffix that walks
    // fully is a prefix of every entry recorded at its node, and those entries are continued from
    // offset n − i. With a tail ending in "▁new", the entry "▁new▁york" continues from 4. A suffix
    // covering a whole entry adds nothing.
    for (std::size_t i = n - m; i < n; ++i) {
        std::size_t node = 0;
        bool walked = true;
        for (std::size_t j = i; j < n; ++j) {
            const auto child = nodes_[node].children.find(tail_[j]);
            if (child == nodes_[node].children.end()) {
                walked = false;
                break;
            }
            node = child->second;
        }
        if (!walked) continue;
        for (const auto k : nodes_[node].entryIndices) {
            addCandidates(entries_[k].pieceForm, n - i, idsByPiece_, continuing, entries_[k].boost);
        }
    }
    if (continuing.empty()) {
        cached_ = freshStartCandidates_;
        return *cached_;
    }
    std::vector<Candidate> merged;
    merged.reserve(freshStartCandidates_.size() + continuing.size());
    auto fresh = freshStartCandidates_.begin();
    // Merges two id-ascending lists, so the result stays ascending; an id found in both takes the
    // larger boost.
    for (const auto& [id, boost] : continuing) {
        while (fresh != freshStartCandidates_.end() && fresh->tokenId < id) merged.push_back(*fresh++);
        if (fresh != freshStartCandidates_.end() && fresh->tokenId == id) {
            merged.push_back({id, std::max(fresh->boost, boost)});
            ++fresh;
        } else {
            merged.push_back({id, boost});
        }
    }
    merged.insert(merged.end(), fresh, freshStartCandidates_.end());
    cached_ = std::move(merged);
    return *cached_;
}

void NemotronVocabularyBias::reset() {
    tail_.clear();
    cached_.reset();
}

}  // namespace sonaric
