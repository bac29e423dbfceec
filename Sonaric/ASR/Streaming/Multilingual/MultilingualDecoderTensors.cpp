/*
 * Builds the encoder's mel input from the previous chunk's mel cache and the current chunk's mel,
 * cuts the next cache from the chunk's last frames, and copies single frames or columns out of
 * model outputs for the step models. Every source goes through plane(), which refuses anything not
 * shaped [1, A, B] and then reads through the array's strides: a raw float pointer for float32
 * sources, a converting get() for any other type. New results are written by flat row-major index.
 * Copies into caller-owned arrays go through fill, which caps the count at the target's size.
 */
#include "Sonaric/ASR/Streaming/Multilingual/MultilingualDecoderTensors.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"

namespace sonaric::MultilingualDecoderTensors {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// The [1, A, B] view of a source: its two inner sizes and strides.
struct Plane {
    // Referenced, not owned: a Plane must not outlive the array it views, since at() falls back to
    // it for non-float32 elements.
    const MLMultiArray& array;
    std::int64_t rows = 0;
    std::int64_t columns = 0;
    std::int64_t rowStride = 0;
    std::int64_t columnStride = 0;
    const float* floats = nullptr;  // when the elements are float32

    float at(std::int64_t row, std::int64_t column) const {
        // The first dimension's stride is left out because plane() only ever views index 0 of it;
        // the strides count elements, so this reads the cell that get({0, row, column}) reads.
        const std::int64_t offset = row * rowStride + column * columnStride;
        if (floats) return floats[offset];
        const std::int64_t index[3] = {0, row, column};
        return array.get(std::span<const std::int64_t>(index, 3)).floatValue();
    }
};

Plane plane(const MLMultiArray& array, const char* what) {
    const auto& shape = array.shape();
    if (shape.size() != 3 || shape[0] < 1) {
        throw ASRError::processingFailed(std::string(what) + " must be a [1, A, B] tensor, got " + array.description());
    }
    Plane result{array, shape[1], shape[2], array.strides()[1], array.strides()[2]};
    if (array.dataType() == MLMultiArrayDataType::Float32)
        result.floats = static_cast<const float*>(array.dataPointer());
    return result;
}

Array floatArray(std::vector<std::int64_t> shape) {
    return std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::Float32);
}

// Writes `count` values as the first elements of `into` (row-major), at most as many as it holds.
template <class Value>
void fill(MLMultiArray& into, std::int64_t count, Value&& value) {
    // Surplus values are dropped and elements past n keep their old contents: 640 values into a
    // 512-element array write only values 0 to 511.
    const std::int64_t n = std::min(count, into.count());
    // The raw-pointer write is taken only for a contiguous float32 target; any other target gets
    // an element-wise set() with a flat index.
    if (into.dataType() == MLMultiArrayDataType::Float32 && into.isContiguous()) {
        auto* out = static_cast<float*>(into.dataPointer());
        for (std::int64_t i = 0; i < n; ++i) out[i] = value(i);
        return;
    }
    for (std::int64_t i = 0; i < n; ++i) into.set(i, coreml::Number(value(i)));
}

void checkFrame(std::int64_t t, std::int64_t frames, const char* what) {
    if (t < 0 || t >= frames) {
        throw ASRError::processingFailed(std::string(what) + " has no frame " + std::to_string(t) + " (it has " +
                                         std::to_string(frames) + ")");
    }
}

}  // namespace

Array buildEncoderMelInput(const Array& melCache, const MLMultiArray& mel, std::int64_t totalMelFrames,
                           std::int64_t melFeatures, std::int64_t preEncodeCache) {
    const Plane chunk = plane(mel, "The chunk mel");
    const std::int64_t rows = std::max<std::int64_t>(melFeatures, 0);
    const std::int64_t columns = std::max<std::int64_t>(totalMelFrames, 0);
    auto result = floatArray({1, rows, columns});
    auto* out = static_cast<float*>(result->dataPointer());
    const std::int64_t readableRows = std::min(rows, chunk.rows);

    if (melCache) {
        const Plane cache = plane(*melCache, "The mel cache");
        const std::int64_t cacheRows = std::min(rows, cache.rows);
        const std::int64_t cacheColumns = std::min(columns, cache.columns);
        for (std::int64_t i = 0; i < cacheRows; ++i) {
            for (std::int64_t j = 0; j < cacheColumns; ++j) out[i * columns + j] = cache.at(i, j);
        }
    }
    // The chunk is written after the cache, so where a cache wider than preEncodeCache overlaps,
    // the chunk's frames win. With 10 columns, preEncodeCache 3 and an 8-frame chunk, start is 3
    // and copied is min(7, 8) = 7, so chunk frames 0 to 6 fill columns 3 to 9 and frame 7 is
    // dropped.
    const std::int64_t start = std::clamp<std::int64_t>(preEncodeCache, 0, columns);
    const std::int64_t copied = std::min(columns - start, chunk.columns);
    for (std::int64_t i = 0; i < readableRows; ++i) {
        for (std::int64_t j = 0; j < copied; ++j) out[i * columns + start + j] = chunk.at(i, j);
    }
    return result;
}

Array melCacheTail(const MLMultiArray& mel, std::int64_t melFeatures, std::int64_t preEncodeCache) {
    const Plane chunk = plane(mel, "The chunk mel");
    const std::int64_t rows = std::max<std::int64_t>(melFeatures, 0);
    // Clamped to the chunk's width: an 8-frame chunk with preEncodeCache 3 gives n = 3 and first =
    // 5, copying frames 5, 6 and 7; preEncodeCache 0 gives a [1, rows, 0] cache.
    const std::int64_t n = std::clamp<std::int64_t>(preEncodeCache, 0, chunk.columns);
    auto result = floatArray({1, rows, n});
    auto* out = static_cast<float*>(result->dataPointer());
    const std::int64_t first = chunk.columns - n;
    for (std::int64_t i = 0; i < std::min(rows, chunk.rows); ++i) {
        for (std::int64_t j = 0; j < n; ++j) out[i * n + j] = chunk.at(i, first + j);
    }
    return result;
}

void copyEncoderFrame(MLMultiArray& into, const MLMultiArray& encoded, std::int64_t t) {
    const Plane source = plane(encoded, "The encoder output");
    // The encoder output is [1, D, T], so t indexes the last dimension and the D rows make up the
    // frame.
    checkFrame(t, source.columns, "The encoder output");
    fill(into, source.rows, [&](std::int64_t i) { return source.at(i, t); });
}

Array makeEncoderFrame(const MLMultiArray& encoded, std::int64_t t) {
    const Plane source = plane(encoded, "The encoder output");
    checkFrame(t, source.columns, "The encoder output");
    auto frame = floatArray({1, source.rows, 1});
    fill(*frame, source.rows, [&](std::int64_t i) { return source.at(i, t); });
    return frame;
}

void copyProjectedFrame(MLMultiArray& into, const MLMultiArray& projected, std::int64_t t) {
    const Plane source = plane(projected, "The projected encoder output");
    // The projected output is [1, T, P], the other way round from the encoder's, so t is checked
    // against the rows and indexes them.
    checkFrame(t, source.rows, "The projected encoder output");
    fill(into, source.columns, [&](std::int64_t i) { return source.at(t, i); });
}

Array makeProjectedFrame(const MLMultiArray& projected, std::int64_t t) {
    const Plane source = plane(projected, "The projected encoder output");
    checkFrame(t, source.rows, "The projected encoder output");
    auto frame = floatArray({1, 1, source.columns});
    fill(*frame, source.columns, [&](std::int64_t i) { return source.at(t, i); });
    return frame;
}

Array relayoutDecoderOutput(const MLMultiArray& decoderOutput) {
    const Plane source = plane(decoderOutput, "The decoder output");
    // A decoder output with zero columns is refused before column 0 is read. The copy into a new
    // array stays valid after the decoder's own output backing is reused.
    if (source.columns < 1)
        throw ASRError::processingFailed("The decoder output has no column: " + decoderOutput.description());
    auto column = floatArray({1, source.rows, 1});
    fill(*column, source.rows, [&](std::int64_t i) { return source.at(i, 0); });
    return column;
}

}  // namespace sonaric::MultilingualDecoderTensors
