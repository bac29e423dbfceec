#pragma once
// How a new sliding window fits the transcript accepted so far: which of the window's leading tokens
// repeat it, and whether the transcript's last (possibly cut) word is to be replaced by the window's
// version. Pure functions over sentence-piece texts and global encoder frames.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sonaric {

// A token id with its frame; -1 when the frame is unknown.
struct TimedToken {
    std::int64_t token = 0;
    std::int64_t frame = -1;
    friend bool operator==(const TimedToken&, const TimedToken&) = default;
};

// One timed token per id: its own timestamp when the counts agree, else -1 for every token.
std::vector<TimedToken> timedTokens(const std::vector<std::int64_t>& tokens,
                                    const std::optional<std::vector<std::int64_t>>& timestamps);
// Equal ids, and either frame unknown or the frames at most `tolerance` apart.
bool tokenFramesMatch(const TimedToken& a, const TimedToken& b, std::int64_t tolerance);
// The index (at least 1) of the last text that starts a word ("▁" or a space); none otherwise.
std::optional<std::size_t> lastWordStartIndex(const std::vector<std::string>& texts);

struct WindowSeamMerge {
    std::int64_t droppedPreviousCount = 0;
    std::int64_t droppedCurrentCount = 0;
    friend bool operator==(const WindowSeamMerge&, const WindowSeamMerge&) = default;
};

// `boundaryIndex` is the transcript's last word start; `suppressed*` are the tokens the decoder
// heard in the window's context region without emitting them.
WindowSeamMerge mergeWindowSeamWords(
    const std::vector<std::int64_t>& previousTokens, const std::vector<std::int64_t>& previousFrames,
    std::int64_t boundaryIndex, const std::vector<std::int64_t>& currentTokens,
    const std::vector<std::int64_t>& currentFrames, const std::vector<std::string>& currentPieces,
    const std::vector<std::string>& previousPieces, const std::vector<std::string>& suppressedPieces,
    const std::vector<std::int64_t>& suppressedFrames, std::int64_t frameMargin, std::int64_t frameTolerance);

}  // namespace sonaric
