// Merging the token lists of neighbouring chunks, and the word-level clean-up after it.

#include "Sonaric/ASR/Batch/ChunkProcessor.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/ASR/Batch/ChunkProcessorDetail.hpp"
#include "Sonaric/ASR/Streaming/TokenSequenceAlignment.hpp"
#include "Sonaric/ASRShared/ASRConstants.hpp"

namespace sonaric {

using namespace chunk_detail;

bool ChunkProcessor::containsWordCharacter(std::string_view text) {
    const auto& punctuation = platform::CharacterSet::punctuationCharacters();
    const auto& symbols = platform::CharacterSet::symbols();
    for (const char32_t scalar : platform::Unicode::scalars(text))
        if (!punctuation.contains(scalar) && !symbols.contains(scalar)) return true;
    return false;
}

ChunkProcessor::WordStartIds ChunkProcessor::wordStartTokenIds(const TokenVocabulary& vocabulary) {
    if (vocabulary.empty()) return std::nullopt;
    // Gathered, sorted and put in the set in one pass: inserted one by one in the vocabulary's hash
    // order, each id cost a search of the set.
    std::vector<std::int64_t> ids;
    ids.reserve(vocabulary.size());
    for (const auto& [id, piece] : vocabulary)
        if (!piece.empty() && (ASRConstants::opensWord(piece) || !containsWordCharacter(piece))) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return std::set<std::int64_t>(ids.begin(), ids.end());
}

namespace {

// Longer pieces go through the platform's case mapping whatever they hold (and its checks with it).
constexpr std::size_t kLongPiece = 4096;

// A piece's lowercase form. Nearly every piece is ASCII behind the word-start marker, which has no
// case: those are lowercased here byte by byte, as the platform's mapping does (scalar by scalar,
// an ASCII capital to its small letter only), for a small share of its cost. Through the mapping,
// the tables of a vocabulary of thousands of pieces took longer than the chunks of a long
// recording decoded side by side. Anything else is the platform's.
std::string lowercasedPiece(std::string_view piece) {
    if (piece.size() > kLongPiece) return platform::Unicode::lowercased(piece);
    std::string out;
    out.reserve(piece.size());
    for (std::size_t i = 0; i < piece.size();) {
        const char c = piece[i];
        if (static_cast<unsigned char>(c) < 0x80) {
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
            ++i;
        } else if (piece.substr(i).starts_with(ASRConstants::sentencePieceWordBoundary)) {
            out += ASRConstants::sentencePieceWordBoundary;
            i += ASRConstants::sentencePieceWordBoundary.size();
        } else {
            return platform::Unicode::lowercased(piece);
        }
    }
    return out;
}

}  // namespace

ChunkProcessor::PieceGroups ChunkProcessor::caseInsensitivePieceGroups(const TokenVocabulary& vocabulary) {
    if (vocabulary.empty()) return std::nullopt;
    // Every piece's lowercase form, then the first piece met of each form by a hash of it: only the
    // forms met twice are gathered, sorted and grouped (a sorted map of forms made a node and a list
    // for each of thousands of pieces, nearly all alone in their form).
    std::vector<std::pair<std::string, std::int64_t>> forms;
    forms.reserve(vocabulary.size());
    for (const auto& [id, piece] : vocabulary) forms.emplace_back(lowercasedPiece(piece), id);
    std::unordered_map<std::string_view, std::size_t> firstOfForm;
    firstOfForm.reserve(forms.size());
    std::vector<std::size_t> shared;  // the pieces whose form another piece has
    std::vector<bool> counted(forms.size(), false);
    for (std::size_t k = 0; k < forms.size(); ++k) {
        const auto [at, inserted] = firstOfForm.try_emplace(forms[k].first, k);
        if (inserted) continue;
        if (!counted[at->second]) {
            counted[at->second] = true;
            shared.push_back(at->second);
        }
        shared.push_back(k);
    }
    if (shared.empty()) return std::nullopt;
    std::sort(shared.begin(), shared.end(), [&](std::size_t a, std::size_t b) { return forms[a] < forms[b]; });
    std::map<std::int64_t, std::int64_t> groups;
    for (std::size_t first = 0; first < shared.size();) {
        const std::string& key = forms[shared[first]].first;
        std::size_t end = first + 1;
        while (end < shared.size() && forms[shared[end]].first == key) ++end;
        // The piece that is its own lowercase form stands for the group, else the lowest id.
        std::int64_t representative = forms[shared[first]].second;
        for (std::size_t k = first; k < end; ++k) {
            if (vocabulary.at(forms[shared[k]].second) == key) {
                representative = forms[shared[k]].second;
                break;
            }
        }
        for (std::size_t k = first; k < end; ++k) groups.emplace(forms[shared[k]].second, representative);
        first = end;
    }
    return groups;
}

namespace {

// Tokens of the two sides match when their pieces are equivalent and they start less than this share of
// the overlap apart.
constexpr double kMatchToleranceShareOfOverlap = 0.5;
// With fewer overlapping tokens than this on either side there is nothing to align: the lists are cut at
// the middle of their overlap.
constexpr std::size_t kMinimumOverlapTokens = 2;
// A contiguous run of matches is trusted when it covers half of the left side's overlap, counted as at
// least this many tokens; a shorter run gives way to the longest common subsequence.
constexpr std::size_t kTrustedRunOverlapFloor = 3;

double tokenStartSeconds(const ChunkToken& token) {
    return static_cast<double>(token.timestamp) * kFrameSeconds;
}

std::vector<ChunkToken>::const_iterator tokenAt(const std::vector<ChunkToken>& list, std::size_t i) {
    return list.begin() + static_cast<std::ptrdiff_t>(i);
}

// Whether a token begins a word; without a word-start table no cut moves to a word boundary.
struct MergeWordStarts {
    const ChunkProcessor::WordStartIds& ids;
    bool known() const noexcept { return ids.has_value(); }
    bool operator()(const ChunkToken& token) const { return ids && ids->contains(token.token); }
};

bool samePieceGroup(std::int64_t a, std::int64_t b, const ChunkProcessor::PieceGroups& pieceGroups) {
    if (a == b) return true;
    if (!pieceGroups) return false;
    const auto ia = pieceGroups->find(a);
    const auto ib = pieceGroups->find(b);
    return ia != pieceGroups->end() && ib != pieceGroups->end() && ia->second == ib->second;
}

// The tokens of `list` whose start time `inOverlap` accepts, with their positions in `list`.
template <class InOverlap>
std::vector<ChunkProcessor::IndexedToken> overlappingTokens(const std::vector<ChunkToken>& list,
                                                            const InOverlap& inOverlap) {
    std::vector<ChunkProcessor::IndexedToken> found;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const double start = tokenStartSeconds(list[i]);
        if (inOverlap(start)) found.push_back({static_cast<std::int64_t>(i), list[i], start, start + kFrameSeconds});
    }
    return found;
}

// Both lists cut at `midpoint` (seconds); where word starts are known, the left cut moves forward to the
// next word start and the right cut to the next one it has.
std::vector<ChunkToken> cutAtMidpoint(const std::vector<ChunkToken>& left, const std::vector<ChunkToken>& right,
                                      double midpoint, const MergeWordStarts& isWordStart) {
    const auto firstFrom = [&](const std::vector<ChunkToken>& list) {
        std::size_t i = 0;
        while (i < list.size() && tokenStartSeconds(list[i]) < midpoint) ++i;
        return i;
    };
    std::size_t cutLeft = firstFrom(left);
    std::size_t cutRight = firstFrom(right);
    if (isWordStart.known()) {
        if (cutLeft > 0 && cutLeft < left.size()) {
            while (cutLeft < left.size() && !isWordStart(left[cutLeft])) ++cutLeft;
        }
        if (cutRight < right.size()) {
            std::size_t k = cutRight;
            while (k < right.size() && !isWordStart(right[k])) ++k;
            if (k < right.size()) cutRight = k;
        }
    }
    std::vector<ChunkToken> cut(left.begin(), tokenAt(left, cutLeft));
    cut.insert(cut.end(), tokenAt(right, cutRight), right.end());
    return cut;
}

// Matched positions in the two overlaps: the longest contiguous run of matches when it is long enough to
// trust, else the longest common subsequence; empty when nothing matches.
template <class Matches>
std::vector<std::pair<std::size_t, std::size_t>> alignedOverlapPairs(
    const std::vector<ChunkProcessor::IndexedToken>& leftOverlap,
    const std::vector<ChunkProcessor::IndexedToken>& rightOverlap, const Matches& matches) {
    std::size_t bestA = 0, bestB = 0, bestLength = 0;
    for (std::size_t a = 0; a < leftOverlap.size(); ++a) {
        for (std::size_t b = 0; b < rightOverlap.size(); ++b) {
            std::size_t k = 0;
            while (a + k < leftOverlap.size() && b + k < rightOverlap.size() &&
                   matches(leftOverlap[a + k], rightOverlap[b + k]))
                ++k;
            if (k > bestLength) {
                bestLength = k;
                bestA = a;
                bestB = b;
            }
        }
    }
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    const std::size_t trustedRun = std::max(leftOverlap.size(), kTrustedRunOverlapFloor) / 2;
    if (bestLength >= trustedRun && bestLength > 0) {
        for (std::size_t k = 0; k < bestLength; ++k) pairs.emplace_back(bestA + k, bestB + k);
        return pairs;
    }
    const auto found =
        longestCommonSubsequencePairs(std::span<const ChunkProcessor::IndexedToken>(leftOverlap),
                                      std::span<const ChunkProcessor::IndexedToken>(rightOverlap), matches);
    for (const SequenceMatch& m : found)
        pairs.emplace_back(static_cast<std::size_t>(m.leftStartIndex), static_cast<std::size_t>(m.rightStartIndex));
    return pairs;
}

// The left list up to its first matched token, then each matched token of the left side with, between
// two matches, whichever side's gap holds more tokens. `li` and `ri` are the matches' positions in the
// full lists.
std::vector<ChunkToken> stitchAlignedPairs(const std::vector<ChunkToken>& left, const std::vector<ChunkToken>& right,
                                           const std::vector<std::size_t>& li, const std::vector<std::size_t>& ri) {
    std::vector<ChunkToken> out(left.begin(), tokenAt(left, li.front()));
    for (std::size_t k = 0; k < li.size(); ++k) {
        out.push_back(left[li[k]]);
        if (k + 1 < li.size()) {
            const std::size_t leftGap = li[k + 1] - li[k] - 1;
            const std::size_t rightGap = ri[k + 1] - ri[k] - 1;
            if (rightGap > leftGap)
                out.insert(out.end(), tokenAt(right, ri[k] + 1), tokenAt(right, ri[k + 1]));
            else
                out.insert(out.end(), tokenAt(left, li[k] + 1), tokenAt(left, li[k + 1]));
        }
    }
    return out;
}

// Appends the right list after its last matched token (`lastRight`; `lastLeft` on the left side) so that
// no word is split across the seam: a word the right side starts before the seam replaces the merged
// list's last word, else the left side finishes its word and the right side goes on from its next word.
void appendRightTail(std::vector<ChunkToken>& out, const std::vector<ChunkToken>& left,
                     const std::vector<ChunkToken>& right, std::size_t lastLeft, std::size_t lastRight,
                     const MergeWordStarts& isWordStart) {
    const std::size_t s = lastRight + 1;
    if (s == right.size()) return;
    if (!isWordStart.known() || isWordStart(right[s])) {
        out.insert(out.end(), tokenAt(right, s), right.end());
        return;
    }
    std::optional<std::size_t> w;
    for (std::size_t k = lastRight + 1; k-- > 0;) {
        if (isWordStart(right[k])) {
            w = k;
            break;
        }
    }
    std::optional<std::size_t> lastStartInOut;
    for (std::size_t k = out.size(); k-- > 0;) {
        if (isWordStart(out[k])) {
            lastStartInOut = k;
            break;
        }
    }
    if (w && lastStartInOut) {
        out.erase(tokenAt(out, *lastStartInOut), out.end());
        out.insert(out.end(), tokenAt(right, *w), right.end());
        return;
    }
    for (std::size_t k = lastLeft + 1; k < left.size() && !isWordStart(left[k]); ++k) out.push_back(left[k]);
    std::size_t from = s;
    while (from < right.size() && !isWordStart(right[from])) ++from;
    if (from == right.size()) from = s;
    out.insert(out.end(), tokenAt(right, from), right.end());
}

}  // namespace

std::vector<ChunkToken> ChunkProcessor::mergeChunkTokens(const std::vector<ChunkToken>& left,
                                                         const std::vector<ChunkToken>& right,
                                                         const WordStartIds& wordStartTokenIds,
                                                         const PieceGroups& pieceGroups) const {
    if (left.empty()) return right;
    if (right.empty()) return left;
    const double leftEnd = tokenStartSeconds(left.back()) + kFrameSeconds;
    const double rightStart = tokenStartSeconds(right.front());
    if (leftEnd <= rightStart) {
        std::vector<ChunkToken> out = left;
        out.insert(out.end(), right.begin(), right.end());
        return out;
    }
    const MergeWordStarts isWordStart{wordStartTokenIds};
    const double o = overlapSeconds;
    const auto leftOverlap =
        overlappingTokens(left, [&](double start) { return start + kFrameSeconds > rightStart - o; });
    const auto rightOverlap = overlappingTokens(right, [&](double start) { return start < leftEnd + o; });
    const double midpoint = (leftEnd + rightStart) * 0.5;
    if (leftOverlap.size() < kMinimumOverlapTokens || rightOverlap.size() < kMinimumOverlapTokens)
        return cutAtMidpoint(left, right, midpoint, isWordStart);

    const double tolerance = kMatchToleranceShareOfOverlap * o;
    const auto matches = [&](const IndexedToken& a, const IndexedToken& b) {
        return samePieceGroup(a.token.token, b.token.token, pieceGroups) && std::abs(a.start - b.start) < tolerance;
    };
    const auto pairs = alignedOverlapPairs(leftOverlap, rightOverlap, matches);
    if (pairs.empty()) return cutAtMidpoint(left, right, midpoint, isWordStart);

    std::vector<std::size_t> li, ri;
    for (const auto& [a, b] : pairs) {
        li.push_back(static_cast<std::size_t>(leftOverlap[a].index));
        ri.push_back(static_cast<std::size_t>(rightOverlap[b].index));
    }
    std::vector<ChunkToken> out = stitchAlignedPairs(left, right, li, ri);
    appendRightTail(out, left, right, li.back(), ri.back(), isWordStart);
    return out;
}

namespace {

std::string_view pieceOf(const TokenVocabulary& vocabulary, std::int64_t id) {
    const auto found = vocabulary.find(id);
    return found == vocabulary.end() ? std::string_view{} : std::string_view(found->second);
}

ChunkProcessor::WordForms::Forms formsOf(const std::string& text) {
    static const platform::CharacterSet trim =
        platform::CharacterSet::punctuationCharacters().united(platform::CharacterSet::whitespacesAndNewlines());
    ChunkProcessor::WordForms::Forms forms;
    forms.core = std::string(platform::trimming(text, trim));
    forms.lower = platform::Unicode::lowercased(forms.core);
    return forms;
}

}  // namespace

const ChunkProcessor::WordForms::Forms& ChunkProcessor::WordForms::of(const std::string& text) {
    const auto found = forms_.find(text);
    if (found != forms_.end()) return found->second;
    return forms_.emplace(text, formsOf(text)).first->second;
}

std::size_t ChunkProcessor::WordForms::note(const std::vector<ChunkToken>& tokens, std::size_t from, std::size_t to,
                                            const TokenVocabulary& vocabulary) {
    to = std::min(to, tokens.size());
    const auto startsAt = [&](std::size_t i) { return ASRConstants::opensWord(pieceOf(vocabulary, tokens[i].token)); };
    while (from < to && !startsAt(from)) ++from;
    std::string text;
    std::size_t word = from;
    for (std::size_t i = from; i < to; ++i) {
        if (i > word && startsAt(i)) {
            (void)of(text);
            text.clear();
            word = i;
        }
        text += ASRConstants::withoutWordMark(pieceOf(vocabulary, tokens[i].token));
    }
    return word;
}

std::vector<ChunkToken> ChunkProcessor::mergeChunkWords(const std::vector<ChunkToken>& tokens,
                                                        const TokenVocabulary& vocabulary, WordForms* forms) const {
    if (vocabulary.empty() || tokens.size() < 2) return tokens;
    const double window = std::round(overlapSeconds / kFrameSeconds);
    // A word is its stretch of `tokens` and its forms, which the cache keeps (no copies of either: the
    // words are many, and this runs between the last chunk and the result).
    struct Word {
        std::size_t first = 0;
        std::size_t end = 0;
        const WordForms::Forms* forms = nullptr;
        std::int64_t startTimestamp = 0;
        bool endsSentence = false;
    };
    WordForms own;
    WordForms& known = forms != nullptr ? *forms : own;
    std::vector<Word> words;
    std::string text;
    const auto closeWord = [&](std::size_t end) {
        Word& word = words.back();
        word.end = end;
        word.forms = &known.of(text);
        word.endsSentence = !text.empty() && std::string_view(".?!:").find(text.back()) != std::string_view::npos;
        text.clear();
    };
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string_view piece = pieceOf(vocabulary, tokens[i].token);
        if (words.empty() || ASRConstants::opensWord(piece)) {
            if (!words.empty()) closeWord(i);
            words.push_back({i, i, nullptr, tokens[i].timestamp, false});
        }
        text += ASRConstants::withoutWordMark(piece);
    }
    closeWord(tokens.size());
    std::vector<bool> kept(words.size(), true);
    std::optional<std::size_t> prev;
    const auto& letters = platform::CharacterSet::letters();
    for (std::size_t j = 0; j < words.size(); ++j) {
        if (prev) {
            const Word& a = words[*prev];
            const Word& b = words[j];
            const WordForms::Forms& af = *a.forms;
            const WordForms::Forms& bf = *b.forms;
            const auto startsWithLetter = [&] {
                const auto scalars = platform::Unicode::scalars(bf.core);
                return !scalars.empty() && letters.contains(scalars.front());
            };
            const bool duplicate =
                !af.core.empty() && !bf.core.empty() && af.core != bf.core && af.lower == bf.lower && !a.endsSentence &&
                static_cast<double>(b.startTimestamp - a.startTimestamp) <= window && startsWithLetter();
            if (duplicate) {
                const bool bLower = bf.core == bf.lower;
                const bool aLower = af.core == af.lower;
                if (bLower && !aLower) {
                    kept[*prev] = false;
                    prev = j;
                } else {
                    kept[j] = false;
                }
                continue;
            }
        }
        prev = j;
    }
    std::vector<ChunkToken> out;
    out.reserve(tokens.size());
    for (std::size_t j = 0; j < words.size(); ++j)
        if (kept[j])
            out.insert(out.end(), tokens.begin() + static_cast<std::ptrdiff_t>(words[j].first),
                       tokens.begin() + static_cast<std::ptrdiff_t>(words[j].end));
    return out;
}

std::vector<ChunkToken> ChunkProcessor::enforceMonotonicTimestamps(std::vector<ChunkToken> tokens) {
    for (std::size_t i = 1; i < tokens.size(); ++i)
        tokens[i].timestamp = std::max(tokens[i].timestamp, tokens[i - 1].timestamp);
    return tokens;
}

void sortChunkTokensInPlace(std::vector<ChunkToken>& tokens) {
    std::stable_sort(tokens.begin(), tokens.end(),
                     [](const ChunkToken& a, const ChunkToken& b) { return a.timestamp < b.timestamp; });
}

}  // namespace sonaric
