/*
 * Clusters PLDA features with variational-Bayes inference seeded from warm-start labels, and
 * re-clusters with k-means when the result breaks speaker-count bounds. cluster() checks and
 * flattens the feature rows and builds one-hot or uniform initial responsibilities from the
 * labels. It hands them to runVBx(), which repeats BLAS-backed updates of the speaker models, the
 * responsibilities (gamma) and the mixture weights (pi). These stop when the ELBO change falls
 * under the tolerance or the iteration limit is reached. cluster() then labels each frame with its
 * most likely speaker. enforceSpeakerCountBounds() is applied separately to a finished output.
 */
#include "Sonaric/Diarization/Offline/VBxClustering.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <set>

#include "Platform/Foundation/NumberText.hpp"
#include "Sonaric/Diarization/Offline/KMeansClustering.hpp"

namespace sonaric {

namespace {

// log(2π), the per-dimension constant of the standard normal log-density.
constexpr double kLog2Pi = 1.8378770664093453;
// Sizes are handed to BLAS as int, so values above this are rejected.
constexpr std::int64_t kInt32Max = 2147483647;

VBxOutput emptyOutput() {
    return VBxOutput{};
}

void checkRange(std::int64_t value, const char* what) {
    if (value < 0) throw VBxArgumentError(std::string(what) + " must not be negative");
    if (value > kInt32Max) throw VBxArgumentError(std::string(what) + " exceeds supported range");
}

// Turns each row into a distribution: divided by its sum when that is positive and finite, uniform otherwise.
void normaliseRow(double* row, std::size_t width) {
    double sum = 0.0;
    for (std::size_t s = 0; s < width; ++s) sum += row[s];
    // A zero, negative, NaN or infinite sum makes the row uniform, e.g. a width-4 row of zeros
    // becomes 0.25 in each place.
    const bool usable = sum > 0 && std::isfinite(sum);
    for (std::size_t s = 0; s < width; ++s) row[s] = usable ? row[s] / sum : 1.0 / static_cast<double>(width);
}

// Sum over frames of each column: gamma^T * ones.
void columnSums(const std::vector<double>& gamma, const std::vector<double>& ones, int frames, int speakers,
                std::vector<double>& out) {
    std::fill(out.begin(), out.end(), 0.0);
    // Empty shapes skip BLAS and leave the output at zero.
    if (frames == 0 || speakers == 0) return;
    // Transposed row-major gemv: out[s] = sum over t of gamma[t][s], the expected frame count of
    // each speaker.
    cblas_dgemv(CblasRowMajor, CblasTrans, frames, speakers, 1.0, gamma.data(), speakers, ones.data(), 1, 0.0,
                out.data(), 1);
}

const AppLogger& boundsLogger() {
    static const AppLogger logger("OfflineVBx");
    return logger;
}

}  // namespace

VBxClustering::CoreResult VBxClustering::runVBx(const std::vector<double>& features, std::int64_t frameCount,
                                                std::int64_t dimension, const std::vector<double>& psi,
                                                const std::vector<double>& initialGamma, std::int64_t speakerCount,
                                                std::int64_t maxIterations, double tolerance, double fa, double fb,
                                                double smoothing) {
    checkRange(frameCount, "VBx frame count");
    checkRange(speakerCount, "VBx speaker count");
    checkRange(dimension, "VBx feature dimension");
    const auto T = static_cast<std::size_t>(frameCount);
    const auto S = static_cast<std::size_t>(speakerCount);
    const auto D = static_cast<std::size_t>(dimension);
    // Arrays may be longer than the shapes need; only the leading T*D, D and T*S values are read.
    if (features.size() < T * D || psi.size() < D || initialGamma.size() < T * S)
        throw VBxArgumentError("VBx input sizes do not match the given dimensions");
    const int t32 = static_cast<int>(T), s32 = static_cast<int>(S), d32 = static_cast<int>(D);
    const double uniform = 1.0 / static_cast<double>(S);

    CoreResult result;
    result.gamma.assign(initialGamma.begin(), initialGamma.begin() + static_cast<std::ptrdiff_t>(T * S));
    std::vector<double>& gamma = result.gamma;

    // A non-negative smoothing replaces each row with a softmax of smoothing * gamma. With
    // cluster()'s 7.0, a one-hot row over 3 speakers becomes e^7/(e^7+2) ≈ 0.998 for the labelled
    // speaker and ≈ 0.0009 for each other one.
    if (smoothing >= 0) {
        for (std::size_t t = 0; t < T; ++t) {
            double* row = gamma.data() + t * S;
            double maximum = -std::numeric_limits<double>::infinity();
            for (std::size_t s = 0; s < S; ++s) {
                row[s] *= smoothing;
                maximum = std::max(maximum, row[s]);
            }
            double sum = 0.0;
            for (std::size_t s = 0; s < S; ++s) {
                // Subtracting the row maximum keeps exp from overflowing.
                row[s] = std::exp(row[s] - maximum);
                sum += row[s];
            }
            const bool usable = sum > 0 && std::isfinite(sum);
            for (std::size_t s = 0; s < S; ++s) row[s] = usable ? row[s] / sum : uniform;
        }
    }
    // Normalises again, so the rows are distributions even when a negative smoothing skipped the
    // softmax.
    for (std::size_t t = 0; t < T; ++t) normaliseRow(gamma.data() + t * S, S);
    // Mixture weights start uniform whatever the warm start says.
    result.pi.assign(S, uniform);
    std::vector<double>& pi = result.pi;

    std::vector<double> phi(D), rho(T * D), frameConstant(T);
    // psi is floored at 1e-12, so every phi is positive before its square root is taken.
    for (std::size_t d = 0; d < D; ++d) phi[d] = psi[d] <= 1e-12 ? 1e-12 : psi[d];
    for (std::size_t t = 0; t < T; ++t) {
        double squares = 0.0;
        for (std::size_t d = 0; d < D; ++d) {
            const double x = features[t * D + d];
            // Features are scaled by sqrt(phi) per dimension. The unscaled squares feed the
            // frame's constant -0.5 * (|x|^2 + D log 2π).
            rho[t * D + d] = x * std::sqrt(phi[d]);
            squares += x * x;
        }
        frameConstant[t] = -0.5 * (squares + static_cast<double>(D) * kLog2Pi);
    }

    // This ratio weights each speaker's frame count against its prior in the posterior precision
    // below.
    const double ratio = fa / fb;
    const std::vector<double> ones(T, 1.0);
    std::vector<double> counts(S), invL(S * D), alpha(S * D), weighted(S * D), projections(T * S), quadratic(S),
        logPrior(S), frameLikelihood(T), shifted(S);
    for (std::int64_t iteration = 0; iteration < maxIterations; ++iteration) {
        columnSums(gamma, ones, t32, s32, counts);
        for (std::size_t s = 0; s < S; ++s)
            for (std::size_t d = 0; d < D; ++d) {
                // Posterior variance of speaker s in dimension d is 1/(1 + Fa/Fb * N_s * phi_d);
                // e.g. ratio 0.5, N_s 10 and phi 2 give 1/11.
                const double denominator = 1.0 + ratio * counts[s] * phi[d];
                // A denominator at or below 1e-12 is not divided by; the variance is set to 1e12
                // instead.
                invL[s * D + d] = denominator <= 1e-12 ? 1e12 : 1.0 / denominator;
            }

        // Sum over frames of gamma_ts * rho_td: gamma^T (S x T) times rho (T x D).
        std::fill(weighted.begin(), weighted.end(), 0.0);
        if (T > 0 && S > 0 && D > 0)
            cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, s32, d32, t32, 1.0, gamma.data(), s32, rho.data(), d32,
                        0.0, weighted.data(), d32);
        // alpha is each speaker's posterior mean: (Fa/Fb) * invL * sum over t of gamma_ts rho_t.
        for (std::size_t i = 0; i < S * D; ++i) alpha[i] = ratio * invL[i] * weighted[i];

        // Sum over dimensions of rho_td * alpha_sd: rho (T x D) times alpha^T (D x S).
        std::fill(projections.begin(), projections.end(), 0.0);
        if (T > 0 && S > 0 && D > 0)
            cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, t32, s32, d32, 1.0, rho.data(), d32, alpha.data(), d32,
                        0.0, projections.data(), s32);
        for (std::size_t s = 0; s < S; ++s) {
            double sum = 0.0;
            for (std::size_t d = 0; d < D; ++d) {
                const double a = alpha[s * D + d];
                // Expected squared norm of the speaker model, weighted by phi, which enters every
                // frame's log-likelihood for that speaker.
                sum += (invL[s * D + d] + a * a) * phi[d];
            }
            quadratic[s] = sum;
            // pi is floored at 1e-8, so a speaker whose weight reached zero still gets a finite
            // log prior.
            logPrior[s] = std::log(std::max(pi[s], 1e-8));
        }

        for (std::size_t t = 0; t < T; ++t) {
            double* row = gamma.data() + t * S;
            double maximum = -std::numeric_limits<double>::infinity();
            for (std::size_t s = 0; s < S; ++s) {
                // Log-likelihood of frame t under speaker s scaled by Fa, plus the log prior; the
                // row then becomes a softmax over speakers.
                const double logLikelihood = fa * (projections[t * S + s] - 0.5 * quadratic[s] + frameConstant[t]);
                shifted[s] = logLikelihood + logPrior[s];
                maximum = std::max(maximum, shifted[s]);
            }
            double z = 0.0;
            for (std::size_t s = 0; s < S; ++s) {
                shifted[s] = std::exp(shifted[s] - maximum);
                z += shifted[s];
            }
            // When z is zero or not finite (e.g. all shifted values NaN), the row falls back to
            // uniform and the frame's log-likelihood is just the maximum.
            if (z > 0 && std::isfinite(z)) {
                for (std::size_t s = 0; s < S; ++s) row[s] = shifted[s] / z;
                frameLikelihood[t] = maximum + std::log(z);
            } else {
                for (std::size_t s = 0; s < S; ++s) row[s] = uniform;
                frameLikelihood[t] = maximum;
            }
        }

        // New pi: the per-speaker totals of gamma, normalised to sum to one.
        columnSums(gamma, ones, t32, s32, pi);
        normaliseRow(pi.data(), S);

        double elbo = 0.0;
        for (double l : frameLikelihood) elbo += l;
        double regulariser = 0.0;
        // Each term of log invL - invL - alpha^2 + 1 is 0 when invL = 1 and alpha = 0 and negative
        // otherwise; the sum is weighted by Fb/2 and added to the total frame log-likelihood.
        for (std::size_t i = 0; i < S * D; ++i) regulariser += std::log(invL[i]) - invL[i] - alpha[i] * alpha[i] + 1.0;
        elbo += fb / 2.0 * regulariser;

        // The first iteration never stops the loop, so at least two run when maxIterations allows.
        // The last ELBO is recorded before breaking. With maxIterations at or below 0, gamma is
        // the smoothed start and elbos stays empty.
        const bool settled = !result.elbos.empty() && std::fabs(elbo - result.elbos.back()) < tolerance;
        result.elbos.push_back(elbo);
        if (settled) break;
    }
    return result;
}

VBxOutput VBxClustering::cluster(const std::vector<std::vector<double>>& features,
                                 const std::vector<std::int64_t>& warmStartLabels) const {
    const std::size_t T = features.size();
    // No frames gives the empty output without logging.
    if (T == 0) return emptyOutput();
    const std::size_t D = features[0].size();
    if (D == 0) {
        logger.error("VBx received empty feature vectors");
        return emptyOutput();
    }
    for (const auto& row : features) {
        if (row.size() != D) {
            logger.error("VBx received feature vectors of unequal length");
            return emptyOutput();
        }
    }

    // A psi of the wrong length is replaced by all ones rather than failing.
    std::vector<double> variances = psi;
    if (variances.size() != D) {
        logger.warning("PLDA psi dimension (" + std::to_string(psi.size()) + ") mismatches rho dimension (" +
                       std::to_string(D) + "); falling back to identity");
        variances.assign(D, 1.0);
    }

    // More labels than frames would be the caller's mistake; only one label per frame is used.
    const std::size_t labelCount = std::min(warmStartLabels.size(), T);
    std::map<std::int64_t, std::int64_t> histogram;
    for (std::size_t j = 0; j < labelCount; ++j) ++histogram[warmStartLabels[j]];
    // One cluster per distinct label among those used, and at least one: labels 0, 0, 2 give S =
    // 2.
    const std::size_t S = std::max<std::size_t>(1, histogram.size());
    std::string histogramText = "[";
    for (const auto& [label, count] : histogram) {
        if (histogramText.size() > 1) histogramText += ", ";
        histogramText += std::to_string(label) + ": " + std::to_string(count);
    }
    histogramText += histogram.empty() ? ":]" : "]";
    logger.debug("VBx warm start clusters: " + std::to_string(S) + " histogram: " + histogramText);

    std::vector<double> flat(T * D);
    for (std::size_t t = 0; t < T; ++t)
        std::copy(features[t].begin(), features[t].end(), flat.begin() + static_cast<std::ptrdiff_t>(t * D));

    // Labelled frames get one-hot rows. Frames beyond labelCount keep all-zero rows, which become
    // uniform in runVBx.
    std::vector<double> initial(T * S, 0.0);
    if (labelCount > 0) {
        for (std::size_t j = 0; j < labelCount; ++j) {
            const std::int64_t column =
                std::clamp<std::int64_t>(warmStartLabels[j], 0, static_cast<std::int64_t>(S) - 1);
            initial[j * S + static_cast<std::size_t>(column)] = 1.0;
        }
    } else {
        // Without labels S is 1, so every row holds the single value 1.
        std::fill(initial.begin(), initial.end(), 1.0 / static_cast<double>(S));
    }

    CoreResult core;
    try {
        core = runVBx(flat, static_cast<std::int64_t>(T), static_cast<std::int64_t>(D), variances, initial,
                      static_cast<std::int64_t>(S), config.vbx.maxIterations, config.vbx.convergenceTolerance,
                      config.clustering.warmStartFa, config.clustering.warmStartFb, 7.0);
    } catch (const std::exception& error) {
        logger.error(std::string("VBx failed to prepare BLAS arguments: ") + error.what());
        core.gamma = initial;
        core.pi.assign(S, 1.0 / static_cast<double>(S));
        core.elbos.clear();
    }

    VBxOutput output;
    output.gamma.reserve(T);
    std::vector<std::int64_t> hard(T, 0);
    for (std::size_t t = 0; t < T; ++t) {
        const auto begin = core.gamma.begin() + static_cast<std::ptrdiff_t>(t * S);
        output.gamma.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(S));
        const std::vector<double>& row = output.gamma.back();
        // Rows of a single speaker keep hard label 0. Ties go to the lowest index because only a
        // strictly larger value replaces best.
        if (row.size() < 2) continue;
        std::size_t best = 0;
        for (std::size_t s = 1; s < row.size(); ++s)
            if (row[s] > row[best]) best = s;
        hard[t] = static_cast<std::int64_t>(best);
    }
    output.pi = core.pi;
    // hardClusters holds one row of T labels.
    output.hardClusters = {hard};
    output.numClusters = static_cast<std::int64_t>(S);
    output.elbos = core.elbos;

    if (output.pi.empty()) {
        logger.debug("VBx mixture weights unavailable");
    } else {
        const auto [smallest, largest] = std::minmax_element(output.pi.begin(), output.pi.end());
        logger.debug("VBx mixture weights \u2013 min: " + platform::NumberText::description(*smallest) +
                     ", max: " + platform::NumberText::description(*largest) + ", count: " + std::to_string(S));
    }
    return output;
}

VBxOutput VBxClustering::enforceSpeakerCountBounds(const VBxOutput& output,
                                                   const std::vector<std::vector<double>>& embeddings,
                                                   const std::optional<SpeakerCountConstraints>& constraints) {
    if (!constraints) return output;
    const std::int64_t minimum = constraints->minSpeakers;
    const std::int64_t maximum = constraints->maxSpeakers;
    const std::int64_t assigned = output.assignedClusterCount();
    // Example: bounds [2, 4] with an assigned count of 5 check 5 and target 4. An assigned count
    // of 3 lies inside, so activeClusterCount() is checked instead.
    const std::int64_t checked = (assigned < minimum || assigned > maximum) ? assigned : output.activeClusterCount();
    if (checked >= minimum && checked <= maximum) return output;

    const std::int64_t target = checked < minimum ? minimum : maximum;
    boundsLogger().info("Speaker count " + std::to_string(checked) + " outside bounds [" + std::to_string(minimum) +
                        ", " + std::to_string(maximum) + "]; re-clustering to " + std::to_string(target));

    KMeansResult best;
    // When there are no more points than target clusters, a single seed-0 run is used; otherwise
    // the best of ten seeds by inertia wins.
    if (target < static_cast<std::int64_t>(embeddings.size())) {
        const std::vector<std::vector<double>> unit = KMeansClustering::normalizedPoints(embeddings);
        double bestInertia = std::numeric_limits<double>::infinity();
        bool kept = false;
        for (std::uint64_t seed = 0; seed < 10; ++seed) {
            KMeansResult run = KMeansClustering::cluster(embeddings, target, 100, seed);
            double inertia = 0.0;
            // Inertia is measured against the points from normalizedPoints. Out-of-range labels
            // are skipped, and a centroid of the wrong length adds the largest double.
            for (std::size_t i = 0; i < unit.size(); ++i) {
                const std::int64_t label = run.labels[i];
                if (label < 0 || label >= static_cast<std::int64_t>(run.centroids.size())) continue;
                const std::vector<double>& centroid = run.centroids[static_cast<std::size_t>(label)];
                if (centroid.size() != unit[i].size()) {
                    inertia += std::numeric_limits<double>::max();
                    continue;
                }
                for (std::size_t d = 0; d < centroid.size(); ++d) {
                    const double diff = unit[i][d] - centroid[d];
                    inertia += diff * diff;
                }
            }
            // Only a strictly smaller inertia wins, so ties keep the earlier seed. An infinite or
            // NaN inertia never wins, and if none wins, kept stays false.
            if (inertia < bestInertia) {
                best = std::move(run);
                bestInertia = inertia;
                kept = true;
            }
        }
        if (!kept) best = KMeansClustering::cluster(embeddings, target, 100, 0);
    } else {
        best = KMeansClustering::cluster(embeddings, target, 100, 0);
    }

    VBxOutput adjusted;
    // Soft assignments, weights and ELBOs come over from VBx unchanged, while the hard labels,
    // centroids and count come from k-means, so gamma and pi can have a different width from
    // numClusters.
    adjusted.gamma = output.gamma;
    adjusted.pi = output.pi;
    adjusted.elbos = output.elbos;
    adjusted.hardClusters = {best.labels};
    adjusted.centroids = best.centroids;
    adjusted.numClusters = target;
    adjusted.wasAdjusted = true;
    adjusted.originalClusterCount = checked;
    return adjusted;
}

}  // namespace sonaric
