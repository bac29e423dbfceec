#pragma once
// The cosine of two vectors at the vectors' own precision: dot(a, b) / (|a| |b|), and 0 for empty
// vectors, vectors of different lengths or a norm product that is not positive.

#include <cmath>
#include <vector>

namespace sonaric {

template <typename T>
T cosineOf(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.empty() || a.size() != b.size()) return T(0);
    T dot = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    const T denominator = std::sqrt(aa) * std::sqrt(bb);
    return denominator > 0 ? dot / denominator : T(0);
}

}  // namespace sonaric
