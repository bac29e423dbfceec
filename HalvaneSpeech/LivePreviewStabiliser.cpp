/*
 * Folds each window's recognised tokens into a PreviewState. committedText is frozen, pending is
 * the tentative tail, and recent keeps the newest 64 committed tokens for matching.
 * prepareLiveTokens shifts window-relative timings into recording time. stabilisePreview validates
 * the window, then does one of four things: commits pending tokens that slid out of the window,
 * takes a first window wholesale, aligns the window to the held tokens through findAnchor, or,
 * without an anchor, keeps only the fresh tokens that lie after what is committed. commitPending
 * appends text and tokens but leaves pending to its callers, which erase or replace it afterwards.
 */
#include "HalvaneSpeech/LivePreviewStabiliser.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "HalvaneSpeech/OfflineSpeechError.hpp"
#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/ASRShared/ASRResult.hpp"

namespace halvane::speech {

namespace {

constexpr std::string_view wordMarker = "\u2581";

// Each U+2581 becomes a space, so joined tokens read as separate words: U+2581 followed by "new"
// becomes " new". Text without a marker is copied unchanged.
std::string replaceWordMarkers(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t from = 0;;) {
        const auto at = text.find(wordMarker, from);
        result.append(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return result;
        result.push_back(' ');
        from = at + wordMarker.size();
    }
}

// The leading pending tokens that ended before the window: they can no longer be replaced.
std::ptrdiff_t slidOut(const PreviewState& state, double windowStart) {
    // Counting stops at the first pending token that still ends inside the window, so only a
    // leading run is ever committed.
    std::ptrdiff_t count = 0;
    while (count < static_cast<std::ptrdiff_t>(state.pending.size()) &&
           state.pending[static_cast<std::size_t>(count)].end <= windowStart)
        ++count;
    return count;
}

// pending is erased here because commitPending leaves it untouched.
void commitSlidOut(PreviewState& state, double windowStart) {
    const auto count = slidOut(state, windowStart);
    commitPending(count, state);
    state.pending.erase(state.pending.begin(), state.pending.begin() + count);
}

// Runs before stabilisePreview changes any state, so a rejected window leaves the PreviewState as
// it was.
void checkWindow(const std::vector<OfflineSpeechLiveToken>& tokens, double windowStart, double windowEnd) {
    if (!std::isfinite(windowStart) || !std::isfinite(windowEnd) || windowStart < 0 || windowStart > windowEnd)
        throw OfflineSpeechError::invalidAudio("the preview window from " +
                                               platform::NumberText::description(windowStart) + " to " +
                                               platform::NumberText::description(windowEnd) + " s is out of order");
    if (tokens.size() > PreviewLimits::maximumTokens)
        throw OfflineSpeechError::invalidAudio("the preview window holds " + std::to_string(tokens.size()) +
                                               " tokens, over the limit of " +
                                               std::to_string(PreviewLimits::maximumTokens));
    // Bytes are summed across tokens, and the check fails at the first token that pushes the total
    // over 32,768.
    std::size_t bytes = 0;
    for (const auto& token : tokens) {
        bytes += token.text.size();
        if (bytes > PreviewLimits::maximumTextBytes || token.text.empty() || !std::isfinite(token.start) ||
            !std::isfinite(token.end) || token.start < windowStart || token.start > token.end || token.end > windowEnd)
            // The words themselves stay out of the log.
            throw OfflineSpeechError::invalidAudio(
                "a token of the preview window from " + platform::NumberText::description(windowStart) + " to " +
                platform::NumberText::description(windowEnd) + " s breaks its rules (" +
                platform::NumberText::description(token.start) + " to " + platform::NumberText::description(token.end) +
                " s, " + std::to_string(token.text.size()) + " bytes, " + std::to_string(bytes) + " in the window)");
    }
}

}  // namespace

std::vector<OfflineSpeechLiveToken> prepareLiveTokens(const sonaric::ASRResult& result, double windowStart,
                                                      double windowEnd) {
    std::vector<OfflineSpeechLiveToken> tokens;
    if (!result.tokenTimings) return tokens;
    for (const auto& timing : *result.tokenTimings) {
        std::string text = replaceWordMarkers(timing.token);
        // Compared after marker replacement: a marker-only token, now a single space, is kept,
        // while "<blank>" and "<pad>" are dropped.
        if (text.empty() || text == "<blank>" || text == "<pad>" || !std::isfinite(timing.startTime) ||
            !std::isfinite(timing.endTime))
            continue;
        // Timings are relative to the window. With windowStart 10 and windowEnd 18, a token at
        // -0.2 to 0.3 becomes 10 to 10.3, and one at 7.5 to 9 becomes 17.5 to 18. end is never
        // before start.
        const double start = std::min(std::max(windowStart + timing.startTime, windowStart), windowEnd);
        const double end = std::min(std::max(windowStart + timing.endTime, start), windowEnd);
        tokens.push_back({std::move(text), start, end});
    }
    return tokens;
}

void commitPending(std::ptrdiff_t count, PreviewState& state) {
    // Counts of zero or less commit nothing, and a count over pending's size is cut down to that
    // size.
    if (count < 1) return;
    const auto c = std::min(static_cast<std::size_t>(count), state.pending.size());
    for (std::size_t i = 0; i < c; ++i) state.committedText += state.pending[i].text;
    // committedEnd only rises, so fresh tokens are always judged against the furthest point
    // committed.
    if (!state.pending.empty() && c > 0) state.committedEnd = std::max(state.committedEnd, state.pending[c - 1].end);
    state.recent.insert(state.recent.end(), state.pending.begin(),
                        state.pending.begin() + static_cast<std::ptrdiff_t>(c));
    if (state.recent.size() > PreviewLimits::recentTokens)
        state.recent.erase(state.recent.begin(),
                           state.recent.end() - static_cast<std::ptrdiff_t>(PreviewLimits::recentTokens));
}

std::optional<PreviewAnchor> findAnchor(const std::vector<OfflineSpeechLiveToken>& fresh,
                                        const std::vector<OfflineSpeechLiveToken>& pending,
                                        const std::vector<OfflineSpeechLiveToken>& recent, double target,
                                        double windowStart) {
    std::vector<const OfflineSpeechLiveToken*> known;
    known.reserve(recent.size() + pending.size());
    for (const auto& token : recent) known.push_back(&token);
    for (const auto& token : pending) known.push_back(&token);
    // Fewer than two tokens on either side cannot form the two-token run an anchor needs.
    if (known.size() < 2 || fresh.size() < 2) return std::nullopt;

    // Lower-cased once per window, not once per comparison.
    std::vector<std::string> knownLower, freshLower;
    for (const auto* token : known) knownLower.push_back(platform::Unicode::lowercased(token->text));
    for (const auto& token : fresh) freshLower.push_back(platform::Unicode::lowercased(token.text));

    // lastRecent is -1 when recent is empty, which lets an anchor fall anywhere in pending.
    const auto lastRecent = static_cast<std::ptrdiff_t>(recent.size()) - 1;
    std::optional<PreviewAnchor> best;
    double bestCost = 0;
    std::size_t steps = 0;
    for (std::size_t i = 0; i < known.size(); ++i) {
        for (std::size_t j = 0; j < fresh.size(); ++j) {
            // steps counts each (i, j) start and each matched token. Once past 65,536, the best
            // anchor found so far is returned.
            if (++steps > PreviewLimits::searchSteps) return best;
            for (std::size_t o = 0; o < PreviewLimits::maximumRun && i + o < known.size() && j + o < fresh.size();
                 ++o) {
                const auto& k = *known[i + o];
                const auto& n = fresh[j + o];
                if (knownLower[i + o] != freshLower[j + o] ||
                    std::abs(k.midpoint() - n.midpoint()) > PreviewLimits::matchTolerance)
                    break;
                if (steps == PreviewLimits::searchSteps) return best;
                const double mN = n.midpoint();
                // An anchor needs a run of at least two tokens and must lie no earlier than the
                // last recent token. Its fresh midpoint must also lie 0.5 to 4 s into the window.
                if (o >= 1 && static_cast<std::ptrdiff_t>(i + o) >= lastRecent &&
                    mN >= windowStart + PreviewLimits::anchorEarliest &&
                    mN <= windowStart + PreviewLimits::anchorLatest) {
                    // Timing drift weighs four times as much as distance from the target. With
                    // target 12, mN 11.8 and a known midpoint of 11.9, the cost is 0.2 + 0.4 =
                    // 0.6. On a tie, the earlier anchor is kept.
                    const double cost = std::abs(mN - target) + 4 * std::abs(k.midpoint() - mN);
                    if (!best || cost < bestCost) {
                        best = PreviewAnchor{i + o, j + o};
                        bestCost = cost;
                    }
                }
                ++steps;
            }
        }
    }
    return best;
}

std::string stabilisePreview(const std::vector<OfflineSpeechLiveToken>& tokens, double windowStart, double windowEnd,
                             PreviewState& state) {
    checkWindow(tokens, windowStart, windowEnd);
    if (tokens.empty()) {
        commitSlidOut(state, windowStart);
    } else if (windowStart == 0 && state.committedText.empty()) {
        state.pending = tokens;
    } else if (auto anchor = findAnchor(tokens, state.pending, state.recent,
                                        windowStart + PreviewLimits::anchorTargetOffset, windowStart)) {
        // Commits pending up to and including the anchor. With 3 recent tokens and anchor.known 5,
        // pending tokens 0 to 2 are committed; an anchor inside recent commits nothing.
        commitPending(static_cast<std::ptrdiff_t>(anchor->known + 1) - static_cast<std::ptrdiff_t>(state.recent.size()),
                      state);
        state.committedEnd = std::max(state.committedEnd, tokens[anchor->fresh].end);
        // Old pending tokens past the anchor are dropped, and the window's tokens after the anchor
        // become the new tentative tail.
        state.pending.assign(tokens.begin() + static_cast<std::ptrdiff_t>(anchor->fresh) + 1, tokens.end());
    } else {
        // Without an anchor, only tokens that left the window are committed. Fresh tokens centred
        // before committedEnd are dropped so that committed words do not appear twice.
        commitPending(slidOut(state, windowStart), state);
        std::vector<OfflineSpeechLiveToken> kept;
        for (const auto& token : tokens)
            if (token.midpoint() >= state.committedEnd) kept.push_back(token);
        state.pending = std::move(kept);
    }

    std::string preview = state.committedText;
    for (const auto& token : state.pending) preview += token.text;
    // Trimming removes the leading space that the first word marker leaves.
    std::string trimmed(platform::trimming(preview, platform::CharacterSet::whitespacesAndNewlines()));
    if (trimmed.size() > PreviewLimits::maximumTextBytes)
        throw OfflineSpeechError::limit("the preview of " + std::to_string(trimmed.size()) +
                                        " bytes is over the limit of " +
                                        std::to_string(PreviewLimits::maximumTextBytes) + " bytes");
    return trimmed;
}

}  // namespace halvane::speech
