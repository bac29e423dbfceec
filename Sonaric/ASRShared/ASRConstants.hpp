#pragma once
// The fixed numbers of the batch transducer recogniser: the model window, the encoder frame, the
// shortest accepted audio, the word marker and the punctuation tables every decode path leans on.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonaric::ASRConstants {

inline constexpr std::int64_t sampleRate = 16000;
inline constexpr double maxDurationSeconds = 15.0;
inline constexpr std::int64_t maxModelSamples = 240000;
inline constexpr double minimumAudioDurationSeconds = 0.3;
inline constexpr std::int64_t melHopSize = 160;
inline constexpr std::int64_t encoderSubsampling = 8;
inline constexpr std::int64_t encoderHiddenSize = 1024;
inline constexpr std::int64_t decoderHiddenSize = 640;
inline constexpr std::int64_t samplesPerEncoderFrame = 1280;
inline constexpr double secondsPerEncoderFrame = 0.08;
inline constexpr double highWERThreshold = 0.15;
// U+2581, the SentencePiece word-start marker.
inline constexpr std::string_view sentencePieceWordBoundary = "\xE2\x96\x81";
// Whether a vocabulary piece opens a word: it starts with the word-start marker or a space.
inline bool opensWord(std::string_view piece) {
    return piece.starts_with(sentencePieceWordBoundary) || piece.starts_with(' ');
}
// A piece as it reads within its word's text: without the word-start marker or leading space.
inline std::string_view withoutWordMark(std::string_view piece) {
    if (piece.starts_with(sentencePieceWordBoundary))
        piece.remove_prefix(sentencePieceWordBoundary.size());
    else if (piece.starts_with(' '))
        piece.remove_prefix(1);
    return piece;
}
inline constexpr std::int64_t standardOverlapFrames = 25;
inline constexpr std::int64_t duplicateFrameTolerance = 25;
inline constexpr float minConfidence = 0.1f;
inline constexpr float maxConfidence = 1.0f;

// The built-in punctuation ids (7883, 7956, 8020), used until a vocabulary is known.
const std::vector<std::int64_t>& punctuationTokens();
// ".", "?", "!", "。", "？", "！".
const std::set<std::string, std::less<>>& sentenceFinalPunctuation();

// Encoder frames covering `sampleCount` samples: the count / 1280 rounded up. Counts beyond what a
// double holds exactly are answered by integer arithmetic, which gives the same value wherever both apply.
std::int64_t calculateEncoderFrames(std::int64_t sampleCount) noexcept;
// rate x 0.3 in double precision, truncated toward zero (saturating at the Int range).
std::int64_t minimumRequiredSamples(std::int64_t sampleRate) noexcept;
// Ids whose piece, after dropping one leading "▁" or else one leading space, is sentence-final punctuation.
std::set<std::int64_t> punctuationTokenIds(const std::unordered_map<std::int64_t, std::string>& vocabulary);

}  // namespace sonaric::ASRConstants
