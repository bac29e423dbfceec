#include "Sonaric/Diarization/Online/EmbeddingMath.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace sonaric::embedding_math {

namespace {

// Sixteen lanes as four groups of four: vectors of the base instruction set, so no value crosses a
// function boundary in a register the caller may not have.
constexpr std::size_t kGroup = 4;
constexpr std::size_t kGroups = 4;
constexpr std::size_t kLanes = kGroup * kGroups;
typedef float Group __attribute__((vector_size(kGroup * sizeof(float))));

struct Lanes {
    Group group[kGroups] = {};
};

inline Group load(const float* p) noexcept {
    Group v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Pairwise, so the order of the additions is fixed.
inline float reduce(const Lanes& lanes) noexcept {
    float v[kLanes];
    std::memcpy(v, lanes.group, sizeof v);
    for (std::size_t width = kLanes / 2; width >= 1; width /= 2)
        for (std::size_t i = 0; i < width; ++i) v[i] = v[i] + v[i + width];
    return v[0];
}

inline void addTail(Lanes& lanes, std::size_t lane, float value) noexcept {
    lanes.group[lane / kGroup][lane % kGroup] += value;
}

}  // namespace

__attribute__((target_clones("avx2", "default"))) DotSums dotSums(const float* a, const float* b,
                                                                  std::size_t count) noexcept {
    Lanes dot, squaresA, squaresB;
    std::size_t i = 0;
    for (; i + kLanes <= count; i += kLanes)
        for (std::size_t g = 0; g < kGroups; ++g) {
            const Group x = load(a + i + g * kGroup), y = load(b + i + g * kGroup);
            dot.group[g] += x * y;
            squaresA.group[g] += x * x;
            squaresB.group[g] += y * y;
        }
    for (std::size_t lane = 0; i < count; ++i, ++lane) {
        addTail(dot, lane, a[i] * b[i]);
        addTail(squaresA, lane, a[i] * a[i]);
        addTail(squaresB, lane, b[i] * b[i]);
    }
    return {reduce(dot), reduce(squaresA), reduce(squaresB)};
}

__attribute__((target_clones("avx2", "default"))) float sumOfSquares(const float* values, std::size_t count) noexcept {
    Lanes squares;
    std::size_t i = 0;
    for (; i + kLanes <= count; i += kLanes)
        for (std::size_t g = 0; g < kGroups; ++g) {
            const Group x = load(values + i + g * kGroup);
            squares.group[g] += x * x;
        }
    for (std::size_t lane = 0; i < count; ++i, ++lane) addTail(squares, lane, values[i] * values[i]);
    return reduce(squares);
}

bool isNearZero(const std::vector<float>& embedding) noexcept {
    // Written so that a NaN sum counts as near zero.
    return !(sumOfSquares(embedding.data(), embedding.size()) > 0.01f);
}

std::optional<std::vector<float>> unitMeanOfHistory(const std::vector<RawEmbedding>& history) {
    return unitMeanOfFirstLength(history,
                                 [](const RawEmbedding& raw) -> const std::vector<float>& { return raw.embedding(); });
}

void keepNewest(std::vector<RawEmbedding>& history, std::size_t capacity) {
    if (history.size() <= capacity) return;
    // A NaN timestamp (only a caller can make one) sorts as the oldest, so the order stays a strict
    // weak ordering.
    const auto key = [](const RawEmbedding& raw) {
        const double t = raw.timestamp().timeIntervalSinceReferenceDate();
        return std::isnan(t) ? -std::numeric_limits<double>::infinity() : t;
    };
    std::stable_sort(history.begin(), history.end(),
                     [&](const RawEmbedding& a, const RawEmbedding& b) { return key(a) > key(b); });
    history.erase(history.begin() + static_cast<std::ptrdiff_t>(capacity), history.end());
}

}  // namespace sonaric::embedding_math
