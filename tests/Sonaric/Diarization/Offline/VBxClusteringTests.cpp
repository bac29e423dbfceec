/*
 * Tests VBxClustering: the `cluster` entry point, the static `runVBx` core and
 * `enforceSpeakerCountBounds`. The main check runs `cluster` on seeded random features and
 * compares it with `referenceVBx`, a loop-by-loop restatement of the same updates: warm-start
 * smoothing, per-speaker posteriors, responsibilities, priors and the ELBO. Other tests pin the
 * degenerate inputs, the log lines under the "OfflineVBx" tag, the range checks on the core's
 * sizes, and the k-means re-clustering used when the cluster count falls outside the requested
 * bounds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "LogCapture.hpp"
#include "Sonaric/Diarization/Offline/KMeansClustering.hpp"
#include "Sonaric/Diarization/Offline/VBxClustering.hpp"

using namespace sonaric;
using platform::logging::LogType;

namespace {

// Builds a clusterer from a default config with only the iteration cap changed; psi is the
// per-dimension variance vector passed through unchanged.
VBxClustering makeVBx(std::vector<double> psi, std::int64_t maxIterations = 20) {
    OfflineDiarizerConfig config;
    config.vbx.maxIterations = maxIterations;
    return VBxClustering{config, std::move(psi)};
}

// The same inference written with plain loops, straight from the update equations.
VBxClustering::CoreResult referenceVBx(const std::vector<double>& x, std::size_t T, std::size_t D,
                                       const std::vector<double>& psi, std::vector<double> gamma, std::size_t S,
                                       int maxIterations, double tolerance, double fa, double fb) {
    // Warm start: each row of the one-hot gamma goes through a softmax with factor 7, after
    // subtracting the row maximum so exp cannot overflow. For a row [1, 0] this gives 1/(1+e^-7) =
    // 0.99908895 and 0.00091105, the values the smoothing test expects.
    for (std::size_t t = 0; t < T; ++t) {
        double maximum = -INFINITY, sum = 0;
        for (std::size_t s = 0; s < S; ++s) maximum = std::max(maximum, 7.0 * gamma[t * S + s]);
        for (std::size_t s = 0; s < S; ++s) sum += std::exp(7.0 * gamma[t * S + s] - maximum);
        for (std::size_t s = 0; s < S; ++s) gamma[t * S + s] = std::exp(7.0 * gamma[t * S + s] - maximum) / sum;
    }
    std::vector<double> pi(S, 1.0 / static_cast<double>(S)), elbos;
    std::vector<double> phi(D), rho(T * D), G(T);
    // Variances are floored at 1e-12, so a psi entry of 1e-15 behaves as 1e-12 in both
    // implementations.
    for (std::size_t d = 0; d < D; ++d) phi[d] = std::max(psi[d], 1e-12);
    // rho scales each frame by the square root of the variances, and G[t] holds the frame's
    // Gaussian constant, -0.5 times (squared norm plus D log 2π). Neither changes across
    // iterations.
    for (std::size_t t = 0; t < T; ++t) {
        double sq = 0;
        for (std::size_t d = 0; d < D; ++d) {
            rho[t * D + d] = x[t * D + d] * std::sqrt(phi[d]);
            sq += x[t * D + d] * x[t * D + d];
        }
        G[t] = -0.5 * (sq + static_cast<double>(D) * std::log(2 * M_PI));
    }
    // Each iteration first builds every speaker's posterior precision inverse (invL) and mean
    // (alpha) from the soft counts N. It then recomputes responsibilities from them, then the
    // priors, and adds the regulariser to the ELBO.
    for (int it = 0; it < maxIterations; ++it) {
        std::vector<double> invL(S * D), alpha(S * D);
        for (std::size_t s = 0; s < S; ++s) {
            double N = 0;
            for (std::size_t t = 0; t < T; ++t) N += gamma[t * S + s];
            for (std::size_t d = 0; d < D; ++d) {
                // fa/fb scales the soft count; with N = 0 the inverse is 1 and alpha is 0, so an
                // empty speaker keeps its prior shape.
                invL[s * D + d] = 1.0 / (1.0 + fa / fb * N * phi[d]);
                double acc = 0;
                for (std::size_t t = 0; t < T; ++t) acc += gamma[t * S + s] * rho[t * D + d];
                alpha[s * D + d] = fa / fb * invL[s * D + d] * acc;
            }
        }
        double elbo = 0;
        for (std::size_t t = 0; t < T; ++t) {
            std::vector<double> a(S);
            double m = -INFINITY;
            for (std::size_t s = 0; s < S; ++s) {
                double dot = 0, quad = 0;
                for (std::size_t d = 0; d < D; ++d) {
                    dot += rho[t * D + d] * alpha[s * D + d];
                    quad += (invL[s * D + d] + alpha[s * D + d] * alpha[s * D + d]) * phi[d];
                }
                // The log prior is floored at 1e-8 so a speaker whose weight reached 0 adds a
                // large penalty instead of log 0 = -inf.
                a[s] = fa * (dot - 0.5 * quad + G[t]) + std::log(std::max(pi[s], 1e-8));
                m = std::max(m, a[s]);
            }
            double z = 0;
            for (std::size_t s = 0; s < S; ++s) z += std::exp(a[s] - m);
            for (std::size_t s = 0; s < S; ++s) gamma[t * S + s] = std::exp(a[s] - m) / z;
            // m + log z is the log-sum-exp of the frame's scores, done stably; summed over frames
            // it is the data part of the ELBO.
            elbo += m + std::log(z);
        }
        double total = 0;
        for (std::size_t s = 0; s < S; ++s) {
            pi[s] = 0;
            for (std::size_t t = 0; t < T; ++t) pi[s] += gamma[t * S + s];
            total += pi[s];
        }
        for (auto& p : pi) p /= total;
        double reg = 0;
        // Per speaker and dimension, this adds log invL - invL - alpha² + 1, which is 0 when invL
        // = 1 and alpha = 0; the sum is then weighted by fb/2.
        for (std::size_t i = 0; i < S * D; ++i) reg += std::log(invL[i]) - invL[i] - alpha[i] * alpha[i] + 1;
        elbo += fb / 2 * reg;
        // The ELBO is recorded before the stop test, so a run that settles ends with two values
        // closer than the tolerance, and the first iteration can never stop the loop.
        const bool settled = !elbos.empty() && std::fabs(elbo - elbos.back()) < tolerance;
        elbos.push_back(elbo);
        if (settled) break;
    }
    return {gamma, pi, elbos};
}

}  // namespace

TEST(VBxClustering, OneFrameOneLabel) {
    // With one frame and one column, the softmax row is exactly 1, so each iteration produces the
    // same ELBO and the loop stops after two. No bound was applied, so there are no centroids and
    // no adjustment.
    const VBxOutput output = makeVBx({2.0}).cluster({{0.3}}, {0});
    EXPECT_EQ(output.gamma, (std::vector<std::vector<double>>{{1.0}}));
    EXPECT_EQ(output.pi, (std::vector<double>{1.0}));
    EXPECT_EQ(output.hardClusters, (std::vector<std::vector<std::int64_t>>{{0}}));
    EXPECT_EQ(output.numClusters, 1);
    EXPECT_TRUE(output.centroids.empty());
    EXPECT_FALSE(output.wasAdjusted);
    EXPECT_FALSE(output.originalClusterCount.has_value());
    // The second iteration repeats the first exactly, which ends the loop.
    ASSERT_EQ(output.elbos.size(), 2u);
    EXPECT_EQ(output.elbos[0], output.elbos[1]);
}

TEST(VBxClustering, WarmStartIsSmoothedBeforeTheFirstIteration) {
    // Arguments after gamma are: S, maxIterations, tolerance, fa, fb and the smoothing factor.
    // With zero iterations only smoothing runs: pi stays uniform and no ELBO is recorded.
    const auto core =
        VBxClustering::runVBx({0.1, 0.2, 0.3}, 3, 1, {1.0}, {1, 0, 1, 0, 0, 1}, 2, 0, 1e-4, 0.07, 0.8, 7.0);
    ASSERT_EQ(core.gamma.size(), 6u);
    const double high = 0.99908895, low = 0.00091105;
    const double expected[] = {high, low, high, low, low, high};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(core.gamma[i], expected[i], 1e-8) << i;
    EXPECT_EQ(core.pi, (std::vector<double>{0.5, 0.5}));
    EXPECT_TRUE(core.elbos.empty());

    // A negative smoothing factor skips the softmax; rows are still normalised.
    const auto raw = VBxClustering::runVBx({0.1, 0.2}, 2, 1, {1.0}, {2, 2, 0, 0}, 2, 0, 1e-4, 0.07, 0.8, -1.0);
    EXPECT_EQ(raw.gamma, (std::vector<double>{0.5, 0.5, 0.5, 0.5}));
}

TEST(VBxClustering, WarmStartLabelsBecomeColumns) {
    // Two distinct values give two columns; label 5 is clamped into the last one.
    const VBxOutput twoValues = makeVBx({1.0, 1.0}, 1).cluster({{0.1, 0.2}, {0.3, -0.1}}, {0, 5});
    EXPECT_EQ(twoValues.numClusters, 2);
    ASSERT_EQ(twoValues.gamma.size(), 2u);
    EXPECT_EQ(twoValues.gamma[0].size(), 2u);

    // An empty label list gives one column, so every frame lands in cluster 0 with weight 1.
    const VBxOutput noLabels = makeVBx({1.0}).cluster({{0.1}, {0.5}, {-0.2}}, {});
    EXPECT_EQ(noLabels.numClusters, 1);
    EXPECT_EQ(noLabels.hardClusters, (std::vector<std::vector<std::int64_t>>{{0, 0, 0}}));
    for (const auto& row : noLabels.gamma) EXPECT_EQ(row, std::vector<double>{1.0});
}

TEST(VBxClustering, MatchesAPlainLoopReference) {
    // Frame t belongs to class t % 3, and its features are standard normal noise with 2 added on
    // dimension t % 3, so the warm-start labels match separated clusters.
    std::mt19937_64 rng(8);
    std::normal_distribution<double> normal(0.0, 1.0);
    const std::size_t T = 40, D = 6, S = 3;
    std::vector<std::vector<double>> features(T, std::vector<double>(D));
    std::vector<std::int64_t> labels(T);
    for (std::size_t t = 0; t < T; ++t) {
        labels[t] = static_cast<std::int64_t>(t % S);
        for (std::size_t d = 0; d < D; ++d) features[t][d] = normal(rng) + 2.0 * static_cast<double>((t % S) == d);
    }
    std::vector<double> psi = {3.0, 2.0, 1.5, 0.5, 1e-15, 0.8};  // one variance below the floor
    const VBxOutput output = makeVBx(psi, 15).cluster(features, labels);

    std::vector<double> flat, initial(T * S, 0.0);
    for (const auto& row : features) flat.insert(flat.end(), row.begin(), row.end());
    for (std::size_t t = 0; t < T; ++t) initial[t * S + static_cast<std::size_t>(labels[t])] = 1.0;
    // The reference takes the tolerance, fa and fb explicitly (1e-4, 0.07, 0.8), while `cluster`
    // takes them from the default config, so the match requires the defaults to act the same way.
    const auto reference = referenceVBx(flat, T, D, psi, initial, S, 15, 1e-4, 0.07, 0.8);

    ASSERT_EQ(output.elbos.size(), reference.elbos.size());
    // ELBOs are large sums, so they are compared with a relative bound of 1e-9 of the reference
    // value.
    for (std::size_t i = 0; i < reference.elbos.size(); ++i)
        EXPECT_NEAR(output.elbos[i], reference.elbos[i], 1e-9 * std::fabs(reference.elbos[i])) << i;
    for (std::size_t s = 0; s < S; ++s) EXPECT_NEAR(output.pi[s], reference.pi[s], 1e-12);
    for (std::size_t t = 0; t < T; ++t)
        for (std::size_t s = 0; s < S; ++s) EXPECT_NEAR(output.gamma[t][s], reference.gamma[t * S + s], 1e-9);
    // Variational updates should not lower the bound; a slack of 1e-6 absorbs rounding.
    for (std::size_t i = 1; i < output.elbos.size(); ++i) EXPECT_GE(output.elbos[i], output.elbos[i - 1] - 1e-6);
}

TEST(VBxClustering, DegenerateInputAndItsLogs) {
    testsupport::LogCapture logs;
    // No frames at all is a silent no-op, with no log line.
    const VBxOutput empty = makeVBx({}).cluster({}, {});
    EXPECT_TRUE(empty.gamma.empty() && empty.pi.empty() && empty.hardClusters.empty() && empty.elbos.empty());
    EXPECT_EQ(empty.numClusters, 0);
    EXPECT_TRUE(logs.messages("OfflineVBx").empty());

    // Frames with zero-length vectors give empty output and exactly one message.
    const VBxOutput noDimensions = makeVBx({}).cluster({{}, {}}, {0, 0});
    EXPECT_TRUE(noDimensions.gamma.empty());
    EXPECT_EQ(logs.messages("OfflineVBx"), (std::vector<std::string>{"VBx received empty feature vectors"}));

    logs.clear();
    const std::vector<std::vector<double>> features(3, std::vector<double>(128, 0.25));
    // psi of length 64 against 128-dimensional features is reported as an error. The run then
    // proceeds as if psi were all ones, which the comparison with an explicit ones vector checks
    // field by field.
    const VBxOutput fallback = makeVBx(std::vector<double>(64, 2.0)).cluster(features, {0, 0, 1});
    EXPECT_EQ(
        logs.messages("OfflineVBx", LogType::error),
        (std::vector<std::string>{"PLDA psi dimension (64) mismatches rho dimension (128); falling back to identity"}));
    const VBxOutput identity = makeVBx(std::vector<double>(128, 1.0)).cluster(features, {0, 0, 1});
    EXPECT_EQ(fallback.gamma, identity.gamma);
    EXPECT_EQ(fallback.elbos, identity.elbos);

    logs.clear();
    // One capped iteration gives exactly two debug lines: a warm-start histogram of label counts,
    // then a weights summary whose exact numbers are not checked.
    makeVBx({1.0}, 1).cluster({{0.1}, {0.2}, {0.3}}, {0, 0, 1});
    const auto debug = logs.messages("OfflineVBx", LogType::debug);
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_EQ(debug[0], "VBx warm start clusters: 2 histogram: [0: 2, 1: 1]");
    EXPECT_EQ(debug[1].rfind("VBx mixture weights \u2013 min: ", 0), 0u) << debug[1];
    EXPECT_NE(debug[1].find(", count: 2"), std::string::npos) << debug[1];

    logs.clear();
    makeVBx({1.0}).cluster({{0.1}}, {});
    // With no labels, the histogram prints as "[:]".
    EXPECT_EQ(logs.messages("OfflineVBx", LogType::debug).front(), "VBx warm start clusters: 1 histogram: [:]");

    // Rows of another length than the first are refused, not read past their end.
    logs.clear();
    // The first row sets the dimension (2), so the 1-element second row makes the whole call
    // return empty output and log one error.
    EXPECT_TRUE(makeVBx({1.0, 1.0}).cluster({{0.1, 0.2}, {0.3}}, {0, 1}).gamma.empty());
    EXPECT_EQ(logs.messages("OfflineVBx", LogType::error).size(), 1u);
}

TEST(VBxClustering, CoreRangeChecks) {
    struct Case {
        std::int64_t frames, speakers, dimension;
        const char* message;
    };
    // 2^31 is one past the int32 range. Frames are checked before speakers, and speakers before
    // dimension, so each case trips only its own check. The last case is in range but asks for 4
    // frames of x when only one value is given.
    const std::int64_t big = std::int64_t{1} << 31;
    const Case cases[] = {
        {big, big, big, "ASR processing failed: VBx frame count exceeds supported range"},
        {1, big, big, "ASR processing failed: VBx speaker count exceeds supported range"},
        {1, 1, big, "ASR processing failed: VBx feature dimension exceeds supported range"},
        {4, 1, 1, "ASR processing failed: VBx input sizes do not match the given dimensions"},
    };
    for (const Case& c : cases) {
        try {
            // If the call returns instead of throwing, the case's expected message is reported as
            // the failure.
            VBxClustering::runVBx({0.0}, c.frames, c.dimension, {1.0}, {1.0}, c.speakers, 5, 1e-4, 0.07, 0.8, 7.0);
            ADD_FAILURE() << c.message;
        } catch (const VBxArgumentError& error) {
            EXPECT_EQ(error.errorDescription(), c.message);
        }
    }
}

TEST(VBxSpeakerCountBounds, LeavesOutputsInsideTheBoundsAlone) {
    VBxOutput output;
    output.gamma = {{0.9, 0.1}, {0.2, 0.8}};
    output.pi = {0.5, 0.5};
    output.numClusters = 2;
    const std::vector<std::vector<double>> embeddings = {{1, 0}, {0, 1}};
    // With no constraints, or a count of 2 inside [1, 3], the output is returned untouched and not
    // marked as adjusted.
    const VBxOutput same = VBxClustering::enforceSpeakerCountBounds(output, embeddings, std::nullopt);
    EXPECT_EQ(same.gamma, output.gamma);
    EXPECT_FALSE(same.wasAdjusted);
    const VBxOutput inside =
        VBxClustering::enforceSpeakerCountBounds(output, embeddings, SpeakerCountConstraints{std::nullopt, 1, 3});
    EXPECT_FALSE(inside.wasAdjusted);
    EXPECT_EQ(inside.numClusters, 2);
}

TEST(VBxSpeakerCountBounds, ReclustersToTheNearestBound) {
    // Twelve noisy 3-d embeddings around the three unit axes, with one-hot gamma on the same three
    // classes, so the VBx result says 3 speakers.
    std::mt19937_64 rng(2);
    std::normal_distribution<double> noise(0.0, 0.05);
    std::vector<std::vector<double>> embeddings;
    for (int i = 0; i < 12; ++i) {
        std::vector<double> e = {0.0, 0.0, 0.0};
        e[static_cast<std::size_t>(i % 3)] = 1.0;
        for (double& x : e) x += noise(rng);
        embeddings.push_back(e);
    }
    VBxOutput output;
    for (int i = 0; i < 12; ++i) {
        std::vector<double> row(3, 0.0);
        row[static_cast<std::size_t>(i % 3)] = 1.0;
        output.gamma.push_back(row);
    }
    output.pi = {0.4, 0.3, 0.3};
    output.elbos = {-5.0, -4.0};
    output.numClusters = 3;

    testsupport::LogCapture logs;
    const VBxOutput adjusted =
        VBxClustering::enforceSpeakerCountBounds(output, embeddings, SpeakerCountConstraints{2, 2, 2});
    EXPECT_EQ(logs.messages("OfflineVBx"),
              (std::vector<std::string>{"Speaker count 3 outside bounds [2, 2]; re-clustering to 2"}));
    EXPECT_TRUE(adjusted.wasAdjusted);
    EXPECT_EQ(adjusted.originalClusterCount, 3);
    EXPECT_EQ(adjusted.numClusters, 2);
    // Only the hard clusters and centroids are replaced; gamma, pi and elbos are carried over from
    // the VBx output as they were.
    EXPECT_EQ(adjusted.gamma, output.gamma);
    EXPECT_EQ(adjusted.pi, output.pi);
    EXPECT_EQ(adjusted.elbos, output.elbos);
    ASSERT_EQ(adjusted.hardClusters.size(), 1u);
    ASSERT_EQ(adjusted.hardClusters[0].size(), 12u);
    ASSERT_EQ(adjusted.centroids.size(), 2u);

    // The kept run has the lowest inertia of the ten seeds, the first seed on ties.
    const auto unit = KMeansClustering::normalizedPoints(embeddings);
    double bestInertia = INFINITY;
    std::uint64_t bestSeed = 0;
    for (std::uint64_t seed = 0; seed < 10; ++seed) {
        const KMeansResult run = KMeansClustering::cluster(embeddings, 2, 100, seed);
        double inertia = 0;
        for (std::size_t i = 0; i < unit.size(); ++i)
            for (std::size_t d = 0; d < 3; ++d) {
                const double diff = unit[i][d] - run.centroids[static_cast<std::size_t>(run.labels[i])][d];
                inertia += diff * diff;
            }
        if (inertia < bestInertia) {
            bestInertia = inertia;
            bestSeed = seed;
        }
    }
    const KMeansResult best = KMeansClustering::cluster(embeddings, 2, 100, bestSeed);
    EXPECT_EQ(adjusted.hardClusters[0], best.labels);
    EXPECT_EQ(adjusted.centroids, best.centroids);

    // Two assigned clusters but five live priors: the priors' count is the one checked.
    VBxOutput wide;
    // The count compared with the bounds is taken from the five nonzero priors, not from the two
    // columns that carry weight in gamma, so 5 is cut to the upper bound 4.
    wide.gamma = {{0.9, 0.1, 0, 0, 0}, {0.1, 0.9, 0, 0, 0}};
    wide.pi = {0.3, 0.3, 0.2, 0.1, 0.1};
    wide.numClusters = 5;
    logs.clear();
    const VBxOutput capped =
        VBxClustering::enforceSpeakerCountBounds(wide, embeddings, SpeakerCountConstraints{std::nullopt, 1, 4});
    EXPECT_EQ(capped.originalClusterCount, 5);
    EXPECT_EQ(capped.numClusters, 4);
    EXPECT_EQ(logs.messages("OfflineVBx"),
              (std::vector<std::string>{"Speaker count 5 outside bounds [1, 4]; re-clustering to 4"}));

    // A target at least the number of embeddings: every embedding its own cluster.
    const VBxOutput each = VBxClustering::enforceSpeakerCountBounds(output, {{1.0, 0.0}, {0.0, 2.0}},
                                                                    SpeakerCountConstraints{std::nullopt, 4, 5});
    EXPECT_EQ(each.hardClusters, (std::vector<std::vector<std::int64_t>>{{0, 1}}));
    EXPECT_EQ(each.centroids, (std::vector<std::vector<double>>{{1.0, 0.0}, {0.0, 2.0}}));
    EXPECT_EQ(each.numClusters, 4);
}
