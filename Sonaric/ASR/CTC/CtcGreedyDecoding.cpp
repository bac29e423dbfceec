/*
 * Greedy CTC decoding turns each frame into its highest-scoring id, collapses a run of one id to a
 * single occurrence, drops blanks, and joins the surviving ids into text through
 * decodeCtcTokenIds. The tensor paths first check rank and type with requireFrameTensor, derive a
 * FrameLayout for the first batch entry from the shape and strides, and ask bestOfFrame for each
 * frame's id. bestOfFrame scans contiguous Float32 frames in place and copies any other frame into
 * a scratch buffer that the caller owns and reuses. argmaxTokenIds uses the same per-frame path
 * but returns the raw ids, with blanks and repeats left in.
 */
#include "Sonaric/ASR/CTC/CtcGreedyDecoding.hpp"

#include <algorithm>
#include <limits>

#include "Platform/Foundation/CharacterSet.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/MultiArrayReading.hpp"
#include "Sonaric/Core/StringUtils.hpp"

namespace sonaric {

namespace {

// Runs before frameLayout, which indexes shape and strides at positions 1 and 2 and would read
// past a shorter shape. Float16 is allowed only when the caller passes halfAllowed.
void requireFrameTensor(const coreml::MLMultiArray& array, std::string_view function, bool halfAllowed) {
    const auto type = array.dataType();
    const bool typeOK =
        type == coreml::MLMultiArrayDataType::Float32 || (halfAllowed && type == coreml::MLMultiArrayDataType::Float16);
    if (array.shape().size() < 3 || !typeOK)
        throw ASRError::processingFailed(std::string(function) + " needs a [batch, T, V] " +
                                         (halfAllowed ? "Float32 or Float16" : "Float32") + " tensor, got " +
                                         array.description());
}

// Frame t of the first batch entry: `width` values `valueStride` apart from offset t × `frameStride`.
struct FrameLayout {
    std::int64_t frames = 0;
    std::int64_t width = 0;
    std::int64_t frameStride = 0;
    std::int64_t valueStride = 0;
    // False when some dimension is 0 (no element exists): every frame then gives id 0 unread.
    bool readable = true;
};

// The batch stride is never applied, so every offset starts at batch entry 0.
FrameLayout frameLayout(const coreml::MLMultiArray& array) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    return FrameLayout{shape[1], shape[2], strides[1], strides[2], array.count() > 0};
}

std::int64_t bestOfFrame(const coreml::MLMultiArray& array, const FrameLayout& layout, std::int64_t frame,
                         std::vector<float>& scratch) {
    if (!layout.readable) return 0;
    const std::int64_t offset = frame * layout.frameStride;
    // Only Float32 values with a value stride of 1 are scanned in place. Any other stride, and
    // every Float16 frame, is widened into scratch, which is resized to `width` and reused across
    // frames.
    if (layout.valueStride == 1 && array.dataType() == coreml::MLMultiArrayDataType::Float32)
        return argmaxFromNegativeInfinity(static_cast<const float*>(array.dataPointer()) + offset, layout.width);
    scratch.resize(static_cast<std::size_t>(layout.width));
    readFloats(array, offset, layout.valueStride, layout.width, scratch.data());
    return argmaxFromNegativeInfinity(scratch.data(), layout.width);
}

}  // namespace

std::int64_t argmaxFromNegativeInfinity(const float* values, std::int64_t count) noexcept {
    return argmaxAbove(values, count, -std::numeric_limits<float>::infinity());
}

std::int64_t argmaxAbove(const float* values, std::int64_t count, float floor) noexcept {
    // Two passes give the sequential scan's answer: the largest value first, in independent lanes the
    // compiler keeps in vector registers ("v > m ? v : m" skips NaN like the scan does), then the
    // first index holding it. Equal values (+0 and −0 included) compare equal in both passes, so the
    // first of them wins as in the scan.
    constexpr std::int64_t lanes = 16;
    float lane[lanes];
    std::fill_n(lane, lanes, floor);
    // Whole blocks of 16 are handled here. For count 37, indices 0 to 31 fill the lanes and the
    // tail loop below takes 32 to 36.
    std::int64_t v = 0;
    for (; v + lanes <= count; v += lanes)
        for (std::int64_t l = 0; l < lanes; ++l) lane[l] = values[v + l] > lane[l] ? values[v + l] : lane[l];
    float best = floor;
    for (std::int64_t l = 0; l < lanes; ++l) best = lane[l] > best ? lane[l] : best;
    for (; v < count; ++v) best = values[v] > best ? values[v] : best;
    // When nothing exceeds floor (count 0, all NaN, or all values at or below floor), index 0 is
    // returned and the second pass is skipped.
    if (!(best > floor)) return 0;
    // best came from the array, so this finds its first occurrence, which is the index the
    // sequential scan would stop on.
    for (std::int64_t i = 0; i < count; ++i)
        if (values[i] == best) return i;
    return 0;
}

std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs, const TokenVocabulary& vocabulary,
                            std::int64_t blankId) {
    std::vector<std::int64_t> ids;
    // Because -1 matches no id, the first non-blank frame is always kept. previous also moves on
    // blank frames, so a blank splits a repeat: frames a b b blank b give a b b.
    std::int64_t previous = -1;
    for (const auto& row : logProbs) {
        if (row.empty()) continue;
        std::int64_t best = 0;
        float bestValue = row[0];
        for (std::size_t v = 1; v < row.size(); ++v) {
            if (row[v] > bestValue) {
                bestValue = row[v];
                best = static_cast<std::int64_t>(v);
            }
        }
        if (best != blankId && best != previous) ids.push_back(best);
        previous = best;
    }
    return decodeCtcTokenIds(ids, vocabulary);
}

std::string ctcGreedyDecode(const coreml::MLMultiArray& logProbs, const TokenVocabulary& vocabulary,
                            std::int64_t blankId) {
    requireFrameTensor(logProbs, "ctcGreedyDecode", false);
    const FrameLayout layout = frameLayout(logProbs);
    std::vector<std::int64_t> ids;
    std::vector<float> scratch;
    std::int64_t previous = -1;
    for (std::int64_t t = 0; t < layout.frames; ++t) {
        const std::int64_t best = bestOfFrame(logProbs, layout, t, scratch);
        if (best != blankId && best != previous) ids.push_back(best);
        previous = best;
    }
    return decodeCtcTokenIds(ids, vocabulary);
}

std::string decodeCtcTokenIds(std::span<const std::int64_t> ids, const TokenVocabulary& vocabulary) {
    std::string joined;
    for (const auto id : ids) {
        const auto piece = vocabulary.find(id);
        if (piece != vocabulary.end()) joined += piece->second;
    }
    const std::string text = StringUtils::replacingWordMarkers(joined);
    return std::string(platform::trimming(text, platform::CharacterSet::whitespaces()));
}

std::vector<std::int64_t> argmaxTokenIds(const coreml::MLMultiArray& logits, std::int64_t frameCount) {
    requireFrameTensor(logits, "argmaxTokenIds", true);
    const FrameLayout layout = frameLayout(logits);
    // The frame count is checked against T before any frame is read, so no frame past the tensor
    // is addressed. A count of 0 returns an empty vector.
    if (frameCount < 0 || frameCount > logits.shape()[1])
        throw ASRError::processingFailed("argmaxTokenIds: " + std::to_string(frameCount) +
                                         " frames asked of a tensor of " + std::to_string(logits.shape()[1]));
    std::vector<std::int64_t> ids(static_cast<std::size_t>(frameCount), 0);
    std::vector<float> scratch;
    for (std::int64_t t = 0; t < frameCount; ++t)
        ids[static_cast<std::size_t>(t)] = bestOfFrame(logits, layout, t, scratch);
    return ids;
}

}  // namespace sonaric
