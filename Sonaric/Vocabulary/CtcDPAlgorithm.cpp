/*
 * Finds where a keyword's token ids occur in per-frame CTC log-probabilities, and scores them with
 * a best-path CTC recursion. The keyword is expanded into alternating blank and symbol states.
 * Recursion keeps two rows of scores, plus the start and end frame each best path carries, and
 * swaps the rows every frame. fillDPTable stores every row in a full table. findKeywordAlignments
 * reads only the last symbol's score per end row, keeps the local peaks, and can pass them through
 * mergeOverlappingAlignments.
 */
#include "Sonaric/Vocabulary/CtcDPAlgorithm.hpp"

#include <algorithm>
#include <cstddef>

#include "Sonaric/Vocabulary/ContextBiasingConstants.hpp"

namespace sonaric::CtcDPAlgorithm {

namespace {

// A wildcard state consumes a frame at zero cost, whatever that frame holds.
enum class Kind : std::uint8_t { token, blank, wildcard };

struct ExpandedSymbol {
    Kind kind = Kind::blank;
    std::int64_t tokenId = 0;
    // The state two to the left may be skipped over (the blank between them).
    bool skipAllowed = false;
};

// blank, x1, blank, x2, ..., blank, xN, blank.
std::vector<ExpandedSymbol> expandSymbols(std::span<const std::int64_t> keywordTokens) {
    std::vector<ExpandedSymbol> symbols;
    symbols.reserve(2 * keywordTokens.size() + 1);
    // State 0 is the leading blank. A default ExpandedSymbol is a blank with no skip, and blanks
    // never get one.
    symbols.push_back({});
    for (const auto id : keywordTokens) {
        if (id == ContextBiasingConstants::wildcardTokenId)
            symbols.push_back({Kind::wildcard, 0, false});
        else
            symbols.push_back({Kind::token, id, false});
        symbols.push_back({});
    }
    // States 0 and 1 have nothing two to the left. Example: tokens [5, 5] expand to b,5,b,5,b, and
    // state 3 may not skip, so the path passes a blank between the two 5s. With [5, 7], state 3
    // may come straight from state 1.
    for (std::size_t s = 2; s < symbols.size(); ++s) {
        const auto& here = symbols[s];
        const auto& before = symbols[s - 2];
        if (here.kind == Kind::token)
            // A repeated token needs the blank between its two occurrences.
            symbols[s].skipAllowed =
                before.kind == Kind::wildcard || (before.kind == Kind::token && before.tokenId != here.tokenId);
        else if (here.kind == Kind::wildcard)
            symbols[s].skipAllowed = before.kind != Kind::wildcard;
    }
    return symbols;
}

struct Cell {
    // Starts unreachable, so a Cell built without values reports no path.
    float score = unreachableScore;
    std::int64_t startFrame = 0;
    std::int64_t endFrame = 0;
};

// The recursion one row at a time: row t depends on row t-1 alone, and everything read out of row t
// (scores, start and end frames) is carried along in it.
class Recursion {
public:
    Recursion(std::span<const std::int64_t> keywordTokens, std::int64_t blankId)
        : symbols_(expandSymbols(keywordTokens)),
          blankId_(blankId),
          alpha_(symbols_.size(), unreachableScore),
          start_(symbols_.size(), 0),
          end_(symbols_.size(), 0),
          previousAlpha_(symbols_.size()),
          previousStart_(symbols_.size()),
          previousEnd_(symbols_.size()) {
        alpha_[0] = 0;  // the free start: the frames before the keyword cost nothing
    }

    // Computes row t from row t-1 and the frame t-1.
    void advance(const std::vector<float>& frame, std::int64_t t) {
        // Swapping avoids copying. Every entry of the new row is rewritten below (state 0 here,
        // the others in the loop), so no stale value survives.
        alpha_.swap(previousAlpha_);
        start_.swap(previousStart_);
        end_.swap(previousEnd_);
        // The free start. State 0 costs nothing in every row and takes no blank emission. A path
        // that leaves it for the first symbol while consuming frame t records t as its start
        // frame; before any frame, that start frame is 0.
        alpha_[0] = 0;
        start_[0] = t;
        end_[0] = 0;
        const auto columns = static_cast<std::int64_t>(frame.size());
        // The blank emission is read once per frame because every blank state shares it. A blank
        // id outside the row costs 0, while a token id outside it is unreachable.
        const float blankEmission = blankId_ >= 0 && blankId_ < columns ? frame[static_cast<std::size_t>(blankId_)] : 0;
        for (std::size_t s = 1; s < symbols_.size(); ++s) {
            const ExpandedSymbol& symbol = symbols_[s];
            const float stay = previousAlpha_[s];
            const float advanceOne = previousAlpha_[s - 1];
            const float skip = symbol.skipAllowed ? previousAlpha_[s - 2] : unreachableScore;
            // Ties prefer staying, then advancing by one, then skipping.
            std::size_t from;
            float chosen;
            // Example: stay -2, advance -1, skip -1 picks advance. Stay -1, advance -1 picks stay.
            if (stay < advanceOne) {
                if (advanceOne < skip) {
                    chosen = skip;
                    from = s - 2;
                } else {
                    chosen = advanceOne;
                    from = s - 1;
                }
            } else if (stay < skip) {
                chosen = skip;
                from = s - 2;
            } else {
                chosen = stay;
                from = s;
            }
            // Both unreachable and near-unreachable predecessors reset the cell to exactly
            // unreachableScore with zeroed frames, rather than having an emission added to the
            // sentinel.
            if (chosen <= unreachableThreshold) {
                alpha_[s] = unreachableScore;
                start_[s] = 0;
                end_[s] = 0;
                continue;
            }
            float emission;
            switch (symbol.kind) {
                case Kind::token:
                    emission = symbol.tokenId >= 0 && symbol.tokenId < columns
                                   ? frame[static_cast<std::size_t>(symbol.tokenId)]
                                   : unreachableScore;
                    break;
                case Kind::blank:
                    emission = blankEmission;
                    break;
                default:
                    // Wildcard: no cost in any frame.
                    emission = 0;
                    break;
            }
            alpha_[s] = emission + chosen;
            // The start frame is inherited along the path. A token or wildcard consuming frame t-1
            // sets the end to t (exclusive). A blank keeps the end of the last symbol frame, so
            // trailing blanks do not stretch the alignment.
            start_[s] = previousStart_[from];
            end_[s] = symbol.kind == Kind::blank ? previousEnd_[from] : t;
        }
    }

    // The best of keyword symbol j (1-based) and the blank after it; ties go to the symbol.
    Cell readOut(std::size_t j) const {
        // For keyword symbol j, state 2j-1 is the symbol and 2j is the blank after it. Example: j
        // = 1 reads states 1 and 2.
        const std::size_t symbolState = 2 * j - 1;
        const std::size_t state = alpha_[symbolState + 1] > alpha_[symbolState] ? symbolState + 1 : symbolState;
        return {alpha_[state], start_[state], end_[state]};
    }

private:
    std::vector<ExpandedSymbol> symbols_;
    std::int64_t blankId_;
    std::vector<float> alpha_;
    std::vector<std::int64_t> start_, end_;
    std::vector<float> previousAlpha_;
    std::vector<std::int64_t> previousStart_, previousEnd_;
};

}  // namespace

std::int64_t nonWildcardTokenCount(std::span<const std::int64_t> keywordTokens) noexcept {
    return static_cast<std::int64_t>(std::count_if(keywordTokens.begin(), keywordTokens.end(), [](std::int64_t id) {
        return id != ContextBiasingConstants::wildcardTokenId;
    }));
}

std::vector<KeywordAlignment> mergeOverlappingAlignments(std::vector<KeywordAlignment> detections) {
    // Stable, so detections with equal start frames keep their input order, and that order decides
    // ties below.
    std::stable_sort(detections.begin(), detections.end(),
                     [](const KeywordAlignment& a, const KeywordAlignment& b) { return a.startFrame < b.startFrame; });
    std::vector<KeywordAlignment> merged;
    for (const auto& d : detections) {
        // Each detection merges only into the current last one: a single pass.
        if (!merged.empty() && merged.back().endFrame >= d.startFrame) {
            KeywordAlignment& last = merged.back();
            // Example: {-3,0,10} then {-2,8,15} becomes {-2,8,15}. A following {-4,12,20} then
            // gives {-2,8,20}, because -4 does not beat -2 and only the end moves.
            const bool laterWins = d.score > last.score;
            last = {laterWins ? d.score : last.score, laterWins ? d.startFrame : last.startFrame,
                    std::max(last.endFrame, d.endFrame)};
        } else {
            merged.push_back(d);
        }
    }
    return merged;
}

DPTable fillDPTable(LogProbs logProbs, std::span<const std::int64_t> keywordTokens, std::int64_t blankId) {
    // Row 0 is the state before any frame, so T frames give T + 1 rows.
    const std::size_t rows = logProbs.size() + 1;
    const std::size_t n = keywordTokens.size();
    DPTable table;
    table.scores.assign(rows, std::vector<float>(n + 1, unreachableScore));
    table.startFrames.assign(rows, std::vector<std::int64_t>(n + 1, 0));
    table.endFrames.assign(rows, std::vector<std::int64_t>(n + 1, 0));
    // Matching zero symbols costs nothing at any time, which also covers an empty keyword.
    for (auto& row : table.scores) row[0] = 0;
    if (n == 0) return table;
    Recursion recursion(keywordTokens, blankId);
    for (std::size_t t = 0; t < rows; ++t) {
        // Row 0 is read from the fresh recursion, where every keyword state is unreachable with
        // frames 0, matching the table's defaults.
        if (t > 0) recursion.advance(logProbs[t - 1], static_cast<std::int64_t>(t));
        for (std::size_t j = 1; j <= n; ++j) {
            const Cell cell = recursion.readOut(j);
            table.scores[t][j] = cell.score;
            table.startFrames[t][j] = cell.startFrame;
            table.endFrames[t][j] = cell.endFrame;
        }
    }
    return table;
}

std::vector<KeywordAlignment> findKeywordAlignments(LogProbs logProbs, std::span<const std::int64_t> keywordTokens,
                                                    bool mergeOverlapping, std::int64_t blankId, float minScore) {
    const std::size_t frames = logProbs.size();
    const std::size_t n = keywordTokens.size();
    // Every symbol state, wildcards included, consumes at least one frame, so fewer frames than
    // symbols leave no path.
    if (frames == 0 || n == 0 || frames < n) return {};
    const std::int64_t count = nonWildcardTokenCount(keywordTokens);
    // Scores are per non-wildcard token. A keyword made only of wildcards is divided by 1.
    const float divisor = count > 0 ? static_cast<float>(count) : 1.0f;

    // End rows N...T are read out in order; row i is judged once row i+1 is known, with e(N-1) and
    // e(T+1) taken as unreachable.
    std::vector<KeywordAlignment> detections;
    Recursion recursion(keywordTokens, blankId);
    // `before` is the score of the row preceding the pending one. It starts unreachable, which
    // stands for row N-1.
    float before = unreachableScore;
    KeywordAlignment pending;
    bool hasPending = false;
    // The fallback scans upward from the unreachable score; until some row beats it, the first end
    // row stands in.
    KeywordAlignment best;
    best.score = unreachableScore;
    bool bestRowSet = false;
    // A row is a local peak when it is at least its predecessor and strictly above its successor.
    // Example: scores -5, -3, -3, -4 report only the third row, so a plateau reports its last row.
    const auto judge = [&](const KeywordAlignment& row, float previous, float next) {
        if (previous <= row.score && next < row.score && row.score >= minScore) detections.push_back(row);
    };
    for (std::size_t t = 1; t <= frames; ++t) {
        recursion.advance(logProbs[t - 1], static_cast<std::int64_t>(t));
        // Rows before N cannot have matched the whole keyword.
        if (t < n) continue;
        const Cell cell = recursion.readOut(n);
        const KeywordAlignment row{cell.score / divisor, cell.startFrame, cell.endFrame};
        if (!bestRowSet) {
            // The first end row seeds the fallback's frames with an unreachable score. The strict
            // > below then keeps the earliest row among equal scores.
            best = {unreachableScore, row.startFrame, row.endFrame};
            bestRowSet = true;
        }
        if (row.score > best.score) best = row;
        if (hasPending) {
            judge(pending, before, row.score);
            before = pending.score;
        }
        pending = row;
        hasPending = true;
    }
    // The last row is judged against an unreachable successor, standing for row T+1. Since frames
    // >= n, a pending row always exists here.
    judge(pending, before, unreachableScore);
    // The best end row is added only when no peak qualified, and only if it still reaches minScore
    // itself.
    if (detections.empty() && best.score >= minScore) detections.push_back(best);
    if (!mergeOverlapping) return detections;
    return mergeOverlappingAlignments(std::move(detections));
}

}  // namespace sonaric::CtcDPAlgorithm
