/*
 * Numeric helpers over float and double vectors; each function is independent and returns a fresh
 * result without changing its input.
 */
#include "Sonaric/Diarization/Online/VectorHelpers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonaric {

std::vector<float> l2Normalize(const std::vector<float>& vector) {
    if (vector.empty()) return {};
    float squares = 0.0f;
    for (float x : vector) squares += x * x;
    float norm = std::sqrt(squares);
    // The floor keeps a zero vector from dividing by zero, so its entries stay zero instead of
    // becoming NaN.
    if (norm <= 1e-12f) norm = 1e-12f;
    const float scale = 1.0f / norm;
    std::vector<float> result(vector.size());
    for (std::size_t i = 0; i < vector.size(); ++i) result[i] = vector[i] * scale;
    return result;
}

float logSumExp(const std::vector<float>& values) {
    if (values.empty()) return -std::numeric_limits<float>::infinity();
    float maximum = values[0];
    for (std::size_t i = 1; i < values.size(); ++i)
        if (values[i] > maximum) maximum = values[i];
    float sum = 0.0f;
    // Subtracting the maximum keeps exp from overflowing: for {1000, 1000}, exp(0) twice sums to
    // 2, giving 1000 + ln 2, about 1000.69.
    for (float x : values) sum += std::exp(x - maximum);
    return maximum + std::log(sum);
}

std::vector<FrameRun> zeroVoteRuns(const std::vector<std::int64_t>& mask, const std::vector<std::vector<double>>& votes,
                                   double frameStep, double minDuration) {
    std::vector<FrameRun> runs;
    // Written as a negation so that a NaN step is rejected too.
    if (!(frameStep > 0)) return runs;
    const std::size_t n = std::min(mask.size(), votes.size());
    auto keep = [&](std::size_t start, std::size_t end) {
        // Written so that a NaN comparison keeps the run.
        if (!(minDuration > frameStep * static_cast<double>(end - start)))
            runs.push_back({static_cast<std::int64_t>(start), static_cast<std::int64_t>(end)});
    };
    std::size_t runStart = 0;
    bool open = false;
    for (std::size_t f = 0; f < n; ++f) {
        const bool zeroVote =
            mask[f] == 1 && std::all_of(votes[f].begin(), votes[f].end(), [](double v) { return v == 0.0; });
        if (zeroVote && !open) {
            runStart = f;
            open = true;
        } else if (!zeroVote && open) {
            keep(runStart, f);
            open = false;
        }
    }
    // A run still open after the last frame ends at n.
    if (open) keep(runStart, n);
    return runs;
}

std::optional<CosineMatch> bestCosineMatch(const std::vector<double>& vector,
                                           const std::vector<std::vector<double>>& candidates) {
    if (vector.empty() || candidates.empty()) return std::nullopt;
    if (!std::all_of(vector.begin(), vector.end(), [](double x) { return std::isfinite(x); })) return std::nullopt;
    double vectorSquares = 0.0;
    for (double x : vector) vectorSquares += x * x;
    CosineMatch match;
    match.similarities.reserve(candidates.size());
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        const std::vector<double>& candidate = candidates[c];
        // One candidate of the wrong length discards the whole result, including the similarities
        // already computed.
        if (candidate.size() != vector.size()) return std::nullopt;
        double dot = 0.0, squares = 0.0;
        for (std::size_t i = 0; i < vector.size(); ++i) {
            dot += vector[i] * candidate[i];
            squares += candidate[i] * candidate[i];
        }
        const double similarity = dot / std::sqrt(vectorSquares * squares);
        // A zero vector on either side makes the division 0/0, which arrives here as NaN.
        if (!std::isfinite(similarity)) return std::nullopt;
        match.similarities.push_back(similarity);
        // The strict comparison keeps the earliest candidate among ties.
        if (similarity > best) {
            best = similarity;
            match.index = static_cast<std::int64_t>(c);
        }
    }
    return match;
}

}  // namespace sonaric
