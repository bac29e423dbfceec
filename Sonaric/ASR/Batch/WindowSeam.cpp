/*
 * Decides, at the seam of two overlapping windows, how many trailing tokens of the previous window
 * and how many leading tokens of the current one to drop. Tokens are grouped into words by their
 * pieces, and each word is compared by a normalised key and the frame of its first piece.
 * mergeWindowSeamWords first skips current words that repeat earlier previous words at nearby
 * frames. It then either replaces the previous window's last word or drops its repeat, and finally
 * drops current tokens still matched by kept previous ones.
 */
#include "Sonaric/ASR/Batch/WindowSeam.hpp"

#include <algorithm>
#include <cstdlib>
#include <span>
#include <string_view>

#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/ASR/Batch/AsrManager.hpp"
#include "Sonaric/ASRShared/ASRConstants.hpp"

namespace sonaric {

namespace {

using Pieces = std::span<const std::string>;
constexpr std::string_view kMark = ASRConstants::sentencePieceWordBoundary;

// A piece opens a word when it begins with the marker or a space.
bool isBoundary(std::string_view piece) {
    return piece.starts_with(kMark) || piece.starts_with(" ");
}

std::string stripped(std::string_view piece) {
    if (piece.starts_with(kMark)) piece.remove_prefix(kMark.size());
    return std::string(platform::trimming(piece, platform::CharacterSet::whitespaces()));
}

bool hasWordContent(std::string_view piece) {
    const std::string text = stripped(piece);
    // A piece that is empty once stripped counts as word content, so walkWord carries on through
    // it.
    return text.empty() || containsNonPunctuation(text);
}

bool isPunctuationOnly(std::string_view piece) {
    const std::string text = stripped(piece);
    return !text.empty() && platform::allScalars(text, platform::CharacterSet::punctuationCharacters());
}

bool isJoiner(std::string_view text) {
    return text == "'" || text == "\xE2\x80\x99" || text == "-";
}

std::string withoutMarks(std::string_view piece) {
    std::string out;
    for (std::size_t i = 0; i < piece.size();) {
        if (piece.substr(i).starts_with(kMark)) {
            i += kMark.size();
            continue;
        }
        out += piece[i++];
    }
    return std::string(platform::trimming(out, platform::CharacterSet::whitespaces()));
}

// A punctuation-only boundary piece opens a word only if it is a joiner followed by a non-boundary
// piece that is not punctuation only.
bool isWordStart(Pieces pieces, std::size_t i) {
    const std::string& piece = pieces[i];
    if (!isBoundary(piece)) return false;
    if (!isPunctuationOnly(piece)) return true;
    return isJoiner(withoutMarks(piece)) && i + 1 < pieces.size() && !isBoundary(pieces[i + 1]) &&
           !isPunctuationOnly(pieces[i + 1]);
}

// The exclusive end of the word walked from `i`.
std::size_t walkWord(Pieces pieces, std::size_t i) {
    while (i < pieces.size()) {
        const std::string& piece = pieces[i];
        if (isBoundary(piece)) break;
        if (hasWordContent(piece)) {
            ++i;
            continue;
        }
        // A joiner is taken with the next piece when that piece continues the word; a joiner with
        // nothing after it ends the walk before it.
        if (isJoiner(piece) && i + 1 < pieces.size() && !isBoundary(pieces[i + 1]) && hasWordContent(pieces[i + 1])) {
            i += 2;
            continue;
        }
        break;
    }
    return i;
}

std::size_t wordEndIndex(Pieces pieces, std::size_t start) {
    // Starting one past `start` keeps the boundary piece that opened the word inside it.
    return walkWord(pieces, start + 1);
}

std::string normalizedWordKey(Pieces pieces) {
    std::string joined;
    for (const std::string& piece : pieces) joined += piece;
    std::string replaced;
    for (std::size_t i = 0; i < joined.size();) {
        const std::string_view rest = std::string_view(joined).substr(i);
        if (rest.starts_with(kMark)) {
            replaced += ' ';
            i += kMark.size();
        } else if (rest.starts_with("\xE2\x80\x99")) {
            replaced += '\'';
            i += 3;
        } else {
            replaced += joined[i++];
        }
    }
    // Keys ignore case, unify the two apostrophe forms and trim outer whitespace and punctuation:
    // the marker before Hello followed by a comma gives hello.
    const std::string lower = platform::Unicode::lowercased(replaced);
    const auto trim = platform::CharacterSet::whitespaces().united(platform::CharacterSet::punctuationCharacters());
    return std::string(platform::trimming(lower, trim));
}

struct FramedWord {
    std::string key;
    std::int64_t frame = 0;
};

std::vector<FramedWord> wordsWithFrames(Pieces pieces, const std::vector<std::int64_t>& frames, std::size_t limit) {
    // Only pieces that also have a frame and lie under `limit` are walked.
    const std::size_t n = std::min({pieces.size(), frames.size(), limit});
    const Pieces bounded = pieces.first(n);
    std::vector<FramedWord> words;
    for (std::size_t i = 0; i < n;) {
        if (isWordStart(bounded, i)) {
            const std::size_t end = std::min(n, wordEndIndex(bounded, i));
            words.push_back({normalizedWordKey(bounded.subspan(i, end - i)), frames[i]});
            // Always advances at least one piece, even when the end is clamped back to n.
            i = std::max(end, i + 1);
        } else {
            ++i;
        }
    }
    return words;
}

Pieces firstWordPieces(Pieces pieces) {
    for (std::size_t i = 0; i < pieces.size(); ++i)
        if (isWordStart(pieces, i)) return pieces.subspan(i, wordEndIndex(pieces, i) - i);
    return {};
}

bool within(std::int64_t a, std::int64_t b, std::int64_t tolerance) {
    return std::llabs(a - b) <= tolerance;
}

}  // namespace

std::vector<TimedToken> timedTokens(const std::vector<std::int64_t>& tokens,
                                    const std::optional<std::vector<std::int64_t>>& timestamps) {
    std::vector<TimedToken> out;
    out.reserve(tokens.size());
    // Missing or mismatched timestamps give every token frame -1, which tokenFramesMatch treats as
    // matching any frame.
    const bool framed = timestamps && timestamps->size() == tokens.size();
    for (std::size_t i = 0; i < tokens.size(); ++i) out.push_back({tokens[i], framed ? (*timestamps)[i] : -1});
    return out;
}

bool tokenFramesMatch(const TimedToken& a, const TimedToken& b, std::int64_t tolerance) {
    return a.token == b.token && (a.frame < 0 || b.frame < 0 || within(a.frame, b.frame, tolerance));
}

std::optional<std::size_t> lastWordStartIndex(const std::vector<std::string>& texts) {
    for (std::size_t i = texts.size(); i-- > 0;) {
        // A last boundary at index 0 gives no index, since no word would be left before it.
        if (isBoundary(texts[i])) return i >= 1 ? std::optional(i) : std::nullopt;
    }
    return std::nullopt;
}

WindowSeamMerge mergeWindowSeamWords(const std::vector<std::int64_t>& P, const std::vector<std::int64_t>& PF,
                                     std::int64_t boundaryIndex, const std::vector<std::int64_t>& C,
                                     const std::vector<std::int64_t>& CF, const std::vector<std::string>& CPv,
                                     const std::vector<std::string>& PPv, const std::vector<std::string>& SPv,
                                     const std::vector<std::int64_t>& SF, std::int64_t margin, std::int64_t tol) {
    const auto k = boundaryIndex;
    // Inconsistent lengths, an empty current window or a boundary outside 1 to P.size() - 1 return
    // the default result.
    if (k < 1 || k >= static_cast<std::int64_t>(P.size()) || PF.size() != P.size() || CF.size() != C.size() ||
        CPv.size() != C.size() || C.empty() || PPv.size() != P.size())
        return {};
    const Pieces CP(CPv);
    const Pieces PP(PPv);
    const auto K = static_cast<std::size_t>(k);
    const std::int64_t boundaryFrame = PF[K];
    const std::int64_t lastPreviousFrame = PF.back();
    const std::int64_t maxCurrent = *std::max_element(CF.begin(), CF.end());

    // t0 counts the current pieces before the first boundary: the tail of a word cut by the window
    // start.
    const std::size_t t0 = walkWord(CP, 0);
    const auto previousWords = wordsWithFrames(PP, PF, K);
    std::size_t t = t0;
    // Current words are skipped while each repeats a previous word before the boundary (same key,
    // first frames within tol) and starts no later than boundaryFrame + margin; unattached
    // punctuation at or before the boundary frame goes too.
    while (t < C.size()) {
        if (isPunctuationOnly(CP[t]) && !isWordStart(CP, t)) {
            if (CF[t] <= boundaryFrame) {
                ++t;
                continue;
            }
            break;
        }
        if (!isWordStart(CP, t)) break;
        const std::size_t e = wordEndIndex(CP, t);
        const std::string key = normalizedWordKey(CP.subspan(t, e - t));
        if (CF[t] > boundaryFrame + margin || key.empty() || previousWords.empty()) break;
        const bool repeated = std::any_of(previousWords.begin(), previousWords.end(), [&](const FramedWord& w) {
            return w.key == key && within(w.frame, CF[t], tol);
        });
        if (!repeated) break;
        t = e;
    }
    const std::size_t t1 = t;

    const std::string tailKey = normalizedWordKey(PP.subspan(K));
    const std::string firstKey = normalizedWordKey(firstWordPieces(CP.subspan(std::min(t1, CP.size()))));
    const bool reachesPast = maxCurrent > lastPreviousFrame + margin;
    std::optional<std::size_t> f;
    for (std::size_t i = t1; i < C.size(); ++i) {
        if (isWordStart(CP, i)) {
            f = i;
            break;
        }
    }
    // Replaces the previous last word when the current window runs past it by more than margin,
    // its first remaining word starts within margin of the previous last frame, and the two keys
    // are non-empty and differ. One more must hold: the new key extends the old, the current
    // window has no leading fragment, or its first frame precedes the boundary frame.
    const bool replacing = f && reachesPast && CF[*f] <= lastPreviousFrame + margin && !firstKey.empty() &&
                           !tailKey.empty() && firstKey != tailKey &&
                           (firstKey.starts_with(tailKey) || t0 == 0 || CF[0] < boundaryFrame);
    WindowSeamMerge result;
    if (replacing) result.droppedPreviousCount = static_cast<std::int64_t>(P.size() - K);
    const std::size_t keptCount = replacing ? K : P.size();
    // K is at least 1, so at least one previous token is kept and this index is valid.
    const std::int64_t lastKeptFrame = PF[keptCount - 1];

    t = t1;
    if (!replacing) {
        bool heardAgain = false;
        // A previous last word heard again in SPv near the boundary frame is kept rather than
        // treated as a repeat.
        if (SPv.size() == SF.size()) {
            for (const auto& w : wordsWithFrames(Pieces(SPv), SF, SPv.size()))
                if (w.key == tailKey && within(w.frame, boundaryFrame, tol)) heardAgain = true;
        }
        // Otherwise a current first word with the same key near the boundary frame is dropped,
        // with the punctuation after it when the previous window already ends in punctuation.
        if (!heardAgain && firstKey == tailKey && f && within(CF[*f], boundaryFrame, tol)) {
            t = wordEndIndex(CP, *f);
            if (isPunctuationOnly(PP.back()))
                while (t < C.size() && isPunctuationOnly(CP[t]) && !isWordStart(CP, t)) ++t;
        }
    }
    // Then whole current words keep being dropped while each of their tokens matches a kept
    // previous token of the same id within tol frames, up to lastKeptFrame + margin.
    while (t < C.size()) {
        if (isPunctuationOnly(CP[t]) && !isWordStart(CP, t) && CF[t] <= boundaryFrame) {
            ++t;
            continue;
        }
        if (CF[t] > lastKeptFrame + margin) break;
        const std::size_t end = isWordStart(CP, t) ? wordEndIndex(CP, t) : t + 1;
        bool allKept = keptCount > 0;
        for (std::size_t u = t; allKept && u < end; ++u) {
            bool found = false;
            for (std::size_t q = 0; q < keptCount && !found; ++q) found = P[q] == C[u] && within(PF[q], CF[u], tol);
            allKept = found;
        }
        if (!allKept) break;
        t = end;
    }
    result.droppedCurrentCount = static_cast<std::int64_t>(t);
    return result;
}

}  // namespace sonaric
