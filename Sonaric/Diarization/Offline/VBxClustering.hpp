#pragma once
// Variational-Bayes refinement (VBx) of the agglomerative warm start over the PLDA features of the
// embeddings, and the speaker-count bounds check that re-clusters with k-means when VBx lands
// outside the configured bounds.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Error.hpp"
#include "Sonaric/Diarization/Offline/OfflineDiarizerConfig.hpp"
#include "Sonaric/Diarization/Offline/SpeakerCountConstraints.hpp"
#include "Sonaric/Diarization/Offline/VBxOutput.hpp"

namespace sonaric {

// What the inference core throws for sizes its 32-bit matrix routines cannot take, or for inputs
// shorter than the sizes they claim. Its text reads as the recognition errors' "processing failed".
class VBxArgumentError : public Error {
public:
    explicit VBxArgumentError(const std::string& message) : Error("ASR processing failed: " + message) {}
};

struct VBxClustering {
    OfflineDiarizerConfig config;  // Fa, Fb, iteration limit and tolerance
    std::vector<double> psi;       // the PLDA between-class variance of each feature dimension
    AppLogger logger{"OfflineVBx"};

    // Never throws: empty input gives the empty output, a failing core the warm start itself.
    VBxOutput cluster(const std::vector<std::vector<double>>& features,
                      const std::vector<std::int64_t>& warmStartLabels) const;

    struct CoreResult {
        std::vector<double> gamma;  // frameCount x speakerCount, row-major
        std::vector<double> pi;
        std::vector<double> elbos;
    };

    // The inference core over flat row-major arrays. Throws VBxArgumentError for sizes outside
    // the 32-bit range or arrays shorter than the sizes say.
    static CoreResult runVBx(const std::vector<double>& features, std::int64_t frameCount, std::int64_t dimension,
                             const std::vector<double>& psi, const std::vector<double>& initialGamma,
                             std::int64_t speakerCount, std::int64_t maxIterations, double tolerance, double fa,
                             double fb, double smoothing);

    // Unchanged without constraints or with a speaker count inside them; otherwise re-clustered by
    // k-means to the nearest bound (best of seeds 0 ... 9 by inertia) and marked as adjusted.
    static VBxOutput enforceSpeakerCountBounds(const VBxOutput& output,
                                               const std::vector<std::vector<double>>& embeddings,
                                               const std::optional<SpeakerCountConstraints>& constraints);
};

}  // namespace sonaric
