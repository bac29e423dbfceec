#include "Sonaric/Diarization/Online/EmbeddingMath.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace sonaric::embedding_math {

// Vectors of eight floats: one AVX register, or two SSE registers in the base build. Everything that
// handles them is inlined into the two builds of each kernel below, so none crosses a call in a register.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

constexpr std::size_t kLanes = 32;
typedef float Eight __attribute__((vector_size(8 * sizeof(float))));
typedef float Four __attribute__((vector_size(4 * sizeof(float))));

[[gnu::always_inline]] inline Eight load(const float* p) noexcept {
    Eight v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Thirty-two lane sums in four independent chains, so the additions of one vector do not wait for
// each other. At the end the lanes are added pairwise (lane i with lane i + 16, then i + 8, ...), so
// the order of the additions is fixed.
struct LaneSums {
    Eight lane[4] = {};

    [[gnu::always_inline]] inline void add(Eight x0, Eight x1, Eight x2, Eight x3) noexcept {
        lane[0] += x0;
        lane[1] += x1;
        lane[2] += x2;
        lane[3] += x3;
    }

    // The tail, if any, lands in lanes 0, 1, ... in order first.
    template <class Term>
    [[gnu::always_inline]] inline float finish(std::size_t from, std::size_t count, Term term) noexcept {
        if (from < count) {
            float v[kLanes];
            std::memcpy(v, lane, sizeof v);
            for (std::size_t i = from, k = 0; i < count; ++i, ++k) v[k] += term(i);
            std::memcpy(lane, v, sizeof v);
        }
        const Eight eight = (lane[0] + lane[2]) + (lane[1] + lane[3]);
        const Four four =
            __builtin_shufflevector(eight, eight, 0, 1, 2, 3) + __builtin_shufflevector(eight, eight, 4, 5, 6, 7);
        return (four[0] + four[2]) + (four[1] + four[3]);
    }
};

template <bool kSquaresA>
[[gnu::always_inline]] inline DotSums sums(const float* a, const float* b, std::size_t count) noexcept {
    LaneSums dot, squaresA, squaresB;
    std::size_t i = 0;
    for (; i + kLanes <= count; i += kLanes) {
        const Eight x0 = load(a + i), x1 = load(a + i + 8), x2 = load(a + i + 16), x3 = load(a + i + 24);
        const Eight y0 = load(b + i), y1 = load(b + i + 8), y2 = load(b + i + 16), y3 = load(b + i + 24);
        dot.add(x0 * y0, x1 * y1, x2 * y2, x3 * y3);
        if constexpr (kSquaresA) squaresA.add(x0 * x0, x1 * x1, x2 * x2, x3 * x3);
        squaresB.add(y0 * y0, y1 * y1, y2 * y2, y3 * y3);
    }
    DotSums result;
    result.dot = dot.finish(i, count, [&](std::size_t k) { return a[k] * b[k]; });
    if constexpr (kSquaresA) result.squaresA = squaresA.finish(i, count, [&](std::size_t k) { return a[k] * a[k]; });
    result.squaresB = squaresB.finish(i, count, [&](std::size_t k) { return b[k] * b[k]; });
    return result;
}

// Each kernel is built twice, for AVX2 and for the base instruction set, and the processor picks one
// on the first call. Not through target_clones: its resolver runs while the dynamic loader relocates
// the program, before a sanitizer's runtime is up, and an instrumented resolver (ThreadSanitizer's
// entry hook) crashes the program before main.
bool hasAvx2() noexcept {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

__attribute__((target("avx2"))) DotSums dotSumsAvx2(const float* a, const float* b, std::size_t count) noexcept {
    return sums<true>(a, b, count);
}
DotSums dotSumsBase(const float* a, const float* b, std::size_t count) noexcept {
    return sums<true>(a, b, count);
}

__attribute__((target("avx2"))) DotSums dotAndSquaresBAvx2(const float* a, const float* b, std::size_t count) noexcept {
    return sums<false>(a, b, count);
}
DotSums dotAndSquaresBBase(const float* a, const float* b, std::size_t count) noexcept {
    return sums<false>(a, b, count);
}

[[gnu::always_inline]] inline void addEights(float* total, const float* values, std::size_t count) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        Eight sum = load(total + i) + load(values + i);
        std::memcpy(total + i, &sum, sizeof sum);
    }
    for (; i < count; ++i) total[i] += values[i];
}

__attribute__((target("avx2"))) void addIntoAvx2(float* total, const float* values, std::size_t count) noexcept {
    addEights(total, values, count);
}
void addIntoBase(float* total, const float* values, std::size_t count) noexcept {
    addEights(total, values, count);
}

}  // namespace

DotSums dotSums(const float* a, const float* b, std::size_t count) noexcept {
    return hasAvx2() ? dotSumsAvx2(a, b, count) : dotSumsBase(a, b, count);
}

DotSums dotAndSquaresB(const float* a, const float* b, std::size_t count) noexcept {
    return hasAvx2() ? dotAndSquaresBAvx2(a, b, count) : dotAndSquaresBBase(a, b, count);
}

void addInto(float* total, const float* values, std::size_t count) noexcept {
    hasAvx2() ? addIntoAvx2(total, values, count) : addIntoBase(total, values, count);
}

float sumOfSquares(const float* values, std::size_t count) noexcept {
    return dotAndSquaresB(values, values, count).squaresB;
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
