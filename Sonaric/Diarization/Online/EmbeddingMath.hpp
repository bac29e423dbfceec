#pragma once
// The arithmetic shared by the speaker record, the assignment rules and the speaker database.
//
// The sums run in thirty-two fixed lanes that are added together in a fixed order at the end, so a
// result is the same on every processor whichever instruction set the dispatcher picks; the lanes
// only change the rounding against a plain left-to-right loop, as any vector library would.

#include <cstddef>
#include <optional>
#include <vector>

#include "Sonaric/Diarization/Online/RawEmbedding.hpp"
#include "Sonaric/Diarization/Online/VectorHelpers.hpp"

namespace sonaric::embedding_math {

struct DotSums {
    float dot = 0;
    float squaresA = 0;
    float squaresB = 0;
};

// The dot product of a and b and both sums of squares, in one pass.
DotSums dotSums(const float* a, const float* b, std::size_t count) noexcept;
// The same without the sum of squares of a (left 0), for a query compared with many vectors; each
// sum has the bits dotSums gives it.
DotSums dotAndSquaresB(const float* a, const float* b, std::size_t count) noexcept;
// The bits of dotSums' sums of squares.
float sumOfSquares(const float* values, std::size_t count) noexcept;

// An embedding whose sum of squares is at most 0.01 (a norm of at most 0.1), or NaN, counts as
// empty: the record and the database ignore it.
bool isNearZero(const std::vector<float>& embedding) noexcept;

// total[i] += values[i] for i < count, element by element (so the same bits as a plain loop).
void addInto(float* total, const float* values, std::size_t count) noexcept;

// The unit-length mean of the embeddings that have the first one's length (others are skipped);
// nothing when there are none or the first is empty.
template <class Items, class EmbeddingOf>
std::optional<std::vector<float>> unitMeanOfFirstLength(const Items& items, EmbeddingOf embeddingOf) {
    if (items.empty()) return std::nullopt;
    const std::size_t length = embeddingOf(*items.begin()).size();
    if (length == 0) return std::nullopt;
    std::vector<float> sum(length, 0.0f);
    std::size_t added = 0;
    for (const auto& item : items) {
        const std::vector<float>& embedding = embeddingOf(item);
        if (embedding.size() != length) continue;
        addInto(sum.data(), embedding.data(), length);
        ++added;
    }
    const float count = static_cast<float>(added);
    for (float& x : sum) x /= count;
    return l2Normalize(sum);
}

// unitMeanOfFirstLength over the embeddings of a history.
std::optional<std::vector<float>> unitMeanOfHistory(const std::vector<RawEmbedding>& history);

// When the history holds more than `capacity` entries: sorted newest first (equal timestamps keep
// their order) and cut to `capacity`. A shorter history keeps its order.
void keepNewest(std::vector<RawEmbedding>& history, std::size_t capacity);

}  // namespace sonaric::embedding_math
