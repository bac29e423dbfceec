#pragma once
// A logit bias toward a custom vocabulary for the multilingual transducer decode. The terms' surface
// forms (text and aliases, lower-cased and NFC) are written in the vocabulary's piece form ("New
// York" becomes "▁new▁york"; a CJK form gets no word markers and loses its spaces); a decode step
// adds a term's boost to the tokens whose piece would start a term, or continue one whose beginning
// the recent output (the tail) just emitted, and takes the highest boosted logit.
//
// The candidate list is ordered by ascending token id, so that of two candidates reaching the same
// boosted logit the lower id wins, whatever order the terms came in.
//
// Threads: not synchronised; one manager's decode steps use it one at a time.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Sonaric/Vocabulary/CustomVocabulary.hpp"

namespace sonaric {

class NemotronVocabularyBias {
public:
    struct Entry {
        std::u32string pieceForm;
        float boost = 0;
        friend bool operator==(const Entry&, const Entry&) = default;
    };
    struct Candidate {
        std::int64_t tokenId = 0;
        float boost = 0;
        friend bool operator==(const Candidate&, const Candidate&) = default;
    };

    static constexpr char32_t wordMarker = U'\u2581';
    static constexpr float defaultBoost = 4.5f;
    static constexpr float maximumWeight = 6.0f;

    // Nothing when no term yields a usable surface form. `vocabulary` maps ids to pieces as stored.
    static std::optional<NemotronVocabularyBias> make(const std::vector<CustomVocabularyTerm>& terms,
                                                      const std::map<std::int64_t, std::string>& vocabulary,
                                                      float defaultWeight);

    // The term's usable surface forms (text, then aliases) and the boost they carry: the weight when
    // it is a number not above 6.0, else `defaultWeight`; no forms when that boost is not positive.
    // A form is usable with at least 3 characters other than white space (2 when it holds a CJK
    // scalar), counted as grapheme clusters.
    struct SurfaceForms {
        std::vector<std::string> forms;
        float boost = 0;
    };
    static SurfaceForms surfaceForms(const CustomVocabularyTerm& term, float defaultWeight);
    static std::u32string pieceForm(std::string_view surfaceForm);
    static bool containsCJKScalar(std::string_view text);
    static bool isCJKScalar(char32_t scalar) noexcept;
    // Lower-cased, then NFC.
    static std::u32string normalized(std::string_view text);

    // Feeds an emitted token (tags included); tokens without a piece (blank, pieces in angle
    // brackets) change nothing.
    void track(std::int64_t tokenId);
    // The candidates for the current tail, cached until the next tracked token.
    const std::vector<Candidate>& candidates();
    // The biased choice over `count` classes read through `value`: from the unbiased choice, the
    // first candidate (below `count`) whose boosted value is strictly greater than the best so far.
    // A candidate that only draws level keeps the earlier choice.
    template <class Value>
    std::int64_t choose(std::int64_t unbiased, std::int64_t count, Value&& value) {
        const auto& list = candidates();
        float best = value(unbiased);
        std::int64_t choice = unbiased;
        for (const auto& candidate : list) {
            if (candidate.tokenId < 0 || candidate.tokenId >= count) continue;
            const float boosted = value(candidate.tokenId) + candidate.boost;
            if (boosted > best) {
                best = boosted;
                choice = candidate.tokenId;
            }
        }
        return choice;
    }
    // A new stream: the tail and the cached list go; entries, trie and maps stay.
    void reset();

    const std::vector<Entry>& entries() const noexcept { return entries_; }
    std::size_t tailCap() const noexcept { return tailCap_; }
    const std::u32string& tail() const noexcept { return tail_; }

private:
    NemotronVocabularyBias() = default;
    using CandidateMap = std::map<std::int64_t, float>;
    using PieceIndex = std::unordered_map<std::u32string, std::vector<std::int64_t>>;

    // Adds the tokens whose piece equals a prefix of `pieceForm` from `start` on, keeping the
    // greatest boost per token. At the start of a marked entry a piece needs two letters.
    static void addCandidates(const std::u32string& pieceForm, std::size_t start, const PieceIndex& idsByPiece,
                              CandidateMap& into, float boost);
    static std::vector<Candidate> candidateList(const CandidateMap& map);

    struct TrieNode {
        std::map<char32_t, std::size_t> children;  // indices into nodes_
        std::vector<std::size_t> entryIndices;
    };

    std::vector<Entry> entries_;
    std::vector<TrieNode> nodes_;  // nodes_[0] is the root
    std::vector<Candidate> freshStartCandidates_;
    PieceIndex idsByPiece_;
    std::unordered_map<std::int64_t, std::u32string> pieceById_;
    std::u32string tail_;
    std::size_t tailCap_ = 0;
    std::optional<std::vector<Candidate>> cached_;
};

}  // namespace sonaric
